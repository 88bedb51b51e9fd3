#include "core/tasks/cloud_send.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/cloud/test_support.h"
#include "core/tasks/pending_transfer_journal.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A backend the send never reaches: every attempt fails while its items are gathered.
class UnusedBackend : public transfer::TransferBackend {
 public:
  asio::awaitable<Result<std::uint32_t>> initiate(transfer::TransferDescriptor) override {
    ADD_FAILURE() << "initiate";
    co_return 0u;
  }
  asio::awaitable<transfer::ChunkResult<void>> send_chunk(std::string, std::uint32_t,
                                                          transfer::SharedBytes,
                                                          std::string) override {
    co_return transfer::chunk_ok();
  }
  asio::awaitable<Result<std::string>> complete(std::string, std::string c) override {
    co_return c;
  }
  asio::awaitable<Result<std::string>> send_single(transfer::TransferDescriptor,
                                                   transfer::SharedBytes, std::string c) override {
    ADD_FAILURE() << "send_single";
    co_return c;
  }
  bool zstd_chunks_enabled() const override { return false; }
  bool has_sealing_key() const override { return false; }
  std::vector<transfer::ChunkRange> completed_ranges() const override { return {}; }
  std::shared_ptr<transfer::DataChannelSender> take_data_channel() override { return nullptr; }
  std::optional<transfer::ChunkKey> chunk_key() const override { return std::nullopt; }
  std::optional<transfer::NegotiatedParams> negotiated_params() const override {
    return std::nullopt;
  }
  bool supports_streaming_bulk() const override { return false; }
  bool supports_direct_pack() const override { return false; }
  std::string_view final_status() const override { return "completed"; }
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t r) const override { return r; }
  std::uint32_t default_chunk_size() const override { return 1; }
  bool is_relay() const override { return false; }
  bool streams_sealed() const override { return false; }
  std::string_view name() const override { return "p2p"; }
};

// A backend whose peer is never there: every attempt fails with a recoverable error.
class AbsentPeerBackend : public UnusedBackend {
 public:
  asio::awaitable<Result<std::uint32_t>> initiate(transfer::TransferDescriptor) override {
    co_return Error(Errc::kUnavailable, "connection reset by peer");
  }
  asio::awaitable<Result<std::string>> send_single(transfer::TransferDescriptor,
                                                   transfer::SharedBytes, std::string) override {
    co_return Error(Errc::kUnavailable, "connection reset by peer");
  }
};

// A backend whose first attempt fails with |error| and whose later ones fail for good (so that
// the send ends at its second attempt).
class FailsThenEndsBackend : public UnusedBackend {
 public:
  explicit FailsThenEndsBackend(std::string error) : error_(std::move(error)) {}
  asio::awaitable<Result<std::uint32_t>> initiate(transfer::TransferDescriptor) override {
    co_return Error(Errc::kUnavailable, next());
  }
  asio::awaitable<Result<std::string>> send_single(transfer::TransferDescriptor,
                                                   transfer::SharedBytes, std::string) override {
    co_return Error(Errc::kUnavailable, next());
  }
  int attempts = 0;

 private:
  std::string next() { return attempts++ == 0 ? error_ : "[disk_full] no space left"; }
  std::string error_;
};

// The target's link as the node sees it: connected until its connections are closed, and
// connected again by a dial.
class RecordingPeerLink : public PeerLink {
 public:
  bool connected = true;
  int closes = 0;
  int dials = 0;
  asio::awaitable<bool> is_connected(std::string) override { co_return connected; }
  asio::awaitable<void> close_connections(std::string) override {
    ++closes;
    connected = false;
    co_return;
  }
  asio::awaitable<Result<void>> connect_peer(std::string, std::string,
                                             std::vector<std::string>) override {
    ++dials;
    connected = true;
    co_return ok();
  }
};

asio::awaitable<void> step_clock(testkit::ManualClock* clock, std::vector<std::int64_t>* waits,
                                 std::chrono::seconds d) {
  clock->advance(d);
  waits->push_back(d.count());
  co_return;
}

class CloudSendTest : public cloud::testing::StandInTest {
 protected:
  CloudSendContext context() {
    cloud::ApiClient client = cloud::new_api_client(cloud().base_url());
    return CloudSendContext{
        .client = client,
        .config_dir = dir_.path() / "config",
        .active = active_,
        .progress = nullptr,
        .shared_progress = nullptr,
        .data_channel_launcher = nullptr,
        .pool = std::make_shared<BlockingPool>(1, 16),
        .peers = peers_,
        .clock = &clock_,
        .sleep = [this](std::chrono::seconds d) { return step_clock(&clock_, &waits_, d); },
    };
  }
  cloud::TransferTask task(std::string source, bool folder) {
    cloud::TransferTask t;
    t.transfer_id = "cs-1";
    t.role = "sender";
    t.file_name = "x";
    t.source_path = std::move(source);
    t.is_folder = folder;
    return t;
  }
  // Runs the send to its end.
  void run(cloud::TransferTask t,
           std::shared_ptr<transfer::TransferBackend> backend = std::make_shared<UnusedBackend>()) {
    ASSERT_TRUE(write_pending_transfer_entry(dir_.path() / "config", t));
    fs::create_directories(dir_.path() / "share");
    ASSERT_TRUE(
        send_items_with_retries(io_.get_executor(), backend, t, dir_.path() / "share", context()));
    // A second send of the same transfer is refused while the first runs.
    EXPECT_FALSE(
        send_items_with_retries(io_.get_executor(), backend, t, dir_.path() / "share", context()));
    io_.run();
    EXPECT_FALSE(transfer_is_active(*active_, t.transfer_id));
    EXPECT_FALSE(fs::exists(
        journal_file_path(pending_transfers_dir(dir_.path() / "config"), t.transfer_id)));
  }
  // The bodies of the status requests of cs-1, in order.
  std::vector<nlohmann::json> status_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& e : requests()) {
      if (e.value("path", "") == "/api/transfers/cs-1/status") {
        out.push_back(nlohmann::json::parse(e.value("body", "{}")));
      }
    }
    return out;
  }

  testkit::TempDir dir_;
  testkit::ManualClock clock_;
  std::vector<std::int64_t> waits_;
  asio::io_context io_;
  std::shared_ptr<ActiveTransfers> active_ = std::make_shared<ActiveTransfers>();
  std::shared_ptr<PeerLink> peers_;
};

TEST_F(CloudSendTest, APathLeavingTheShareFailsAtOnceWithoutRetries) {
  run(task("../outside.bin", false));
  EXPECT_TRUE(waits_.empty());
  const auto bodies = status_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["status"], "failed");
  EXPECT_EQ(bodies[0]["failurePhase"], "send_items");
  EXPECT_EQ(bodies[0]["attempts"], 0);
  EXPECT_EQ(bodies[0]["side"], "sender");
  EXPECT_EQ(bodies[0]["transport"], "p2p");
  EXPECT_EQ(bodies[0]["errorMessage"], "source path ../outside.bin leaves the share");
}

// A task delivered again while its send runs is skipped, and says so at debug level only.
TEST_F(CloudSendTest, ASecondSendOfARunningTransferIsSkippedAtDebugLevel) {
  testkit::LogCapture logs("tarnbeck=debug");
  run(task("../outside.bin", false));
  const auto skipped = logs.matching("[Signaling] Skipping already-active transfer: cs-1");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("DEBUG"), std::string::npos) << skipped[0];
}

// A peer that is never there fails every attempt with a recoverable error: the send waits 10,
// 20, 40, then 60 s between attempts, reports "connecting" before each wait, and ends at the
// first failure 1800 s or more after its start.
TEST_F(CloudSendTest, RecoverableFailuresRetryUntilTheStallWindowEnds) {
  fs::create_directories(dir_.path() / "share");
  std::ofstream(dir_.path() / "share" / "x.bin") << "x";
  run(task("/x.bin", false), std::make_shared<AbsentPeerBackend>());
  ASSERT_GE(waits_.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(waits_.begin(), waits_.begin() + 4),
            (std::vector<std::int64_t>{10, 20, 40, 60}));
  std::int64_t total = 0;
  for (auto w : waits_) total += w;
  EXPECT_GE(total, 1800);
  EXPECT_LT(total - waits_.back(), 1800);
  const auto bodies = status_bodies();
  ASSERT_EQ(bodies.size(), waits_.size() + 1);
  for (std::size_t i = 0; i + 1 < bodies.size(); ++i) EXPECT_EQ(bodies[i]["status"], "connecting");
  const auto& last = bodies.back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["attempts"], waits_.size());
  EXPECT_TRUE(last["errorMessage"].get<std::string>().starts_with(
      "no transfer progress for 30m - last error: "))
      << last;
  EXPECT_EQ(last["recoverable"], true);
}

// Sources that waiting cannot bring: no retries, the reason reported at once. A file that is
// not there is still tried once (a receiver holding the whole transfer would answer it).
TEST_F(CloudSendTest, SourcesThatAreNotThereFailAtOnce) {
  const struct {
    std::string source;
    bool folder;
    std::string message;
  } cases[] = {
      {"/gone.bin", false, "Source not found: /gone.bin ("},
      {"/missing-folder", true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    waits_.clear();
    io_.restart();
    const std::size_t before = status_bodies().size();
    run(task(c.source, c.folder), std::make_shared<AbsentPeerBackend>());
    EXPECT_TRUE(waits_.empty()) << c.source;
    const auto bodies = status_bodies();
    ASSERT_EQ(bodies.size(), before + 1) << c.source;
    EXPECT_EQ(bodies.back()["status"], "failed");
    EXPECT_EQ(bodies.back()["attempts"], 0);
    EXPECT_NE(bodies.back()["errorMessage"].get<std::string>().find(c.message), std::string::npos)
        << bodies.back();
  }
}

// An attempt that timed out or lost its connection while the target still counts as connected
// (its agent killed and started again on new ports, the old connection dead): the connection is
// closed and the target dialled again before the next attempt. Another recoverable failure
// leaves a connected link alone.
TEST_F(CloudSendTest, AnAttemptThatLostItsLinkRedialsTheTargetBeforeTheNext) {
  const struct {
    std::string error;
    int closes;
    int dials;
  } cases[] = {
      {"Transfer request failed: Timeout", 1, 1},
      {"Bulk transfer failed: ConnectionClosed", 1, 1},
      {"Transfer request failed: Io(read: Connection reset by peer)", 1, 1},
      {"receiver is busy", 0, 0},
  };
  fs::create_directories(dir_.path() / "share");
  std::ofstream(dir_.path() / "share" / "x.bin") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto link = std::make_shared<RecordingPeerLink>();
    peers_ = link;
    waits_.clear();
    io_.restart();
    cloud::TransferTask t = task("/x.bin", false);
    t.target_peer.peer_id = "12D3KooWtarget";
    t.target_peer.endpoint_id = "ep-b";
    auto backend = std::make_shared<FailsThenEndsBackend>(c.error);
    run(t, backend);
    EXPECT_EQ(backend->attempts, 2);
    EXPECT_EQ(link->closes, c.closes);
    EXPECT_EQ(link->dials, c.dials);
  }
}

// A started send or receipt counts as running from its start until it ends, is aborted, or is
// dropped before it ever ran.
TEST(ActiveTransfersTest, ATaskCountsAsRunningUntilItEndsOrIsAborted) {
  asio::io_context io;
  ActiveTransfers active;
  active.running = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t seen_inside = 0;
  auto body = [](ActiveTransfers* a, std::uint64_t* seen) -> asio::awaitable<void> {
    *seen = a->running->load();
    co_return;
  };
  ASSERT_TRUE(
      start_active_transfer(io.get_executor(), active, "t-1", body(&active, &seen_inside), "ends"));
  ASSERT_TRUE(start_active_transfer(io.get_executor(), active, "t-2", body(&active, &seen_inside),
                                    "aborted"));
  EXPECT_EQ(active.running->load(), 2u);
  // A second task for a running id is refused and counts nothing.
  EXPECT_FALSE(start_active_transfer(io.get_executor(), active, "t-1", body(&active, &seen_inside),
                                     "refused"));
  EXPECT_EQ(active.running->load(), 2u);
  std::optional<TaskHandle<void>> aborted = take_active_transfer(active, "t-2");
  ASSERT_TRUE(aborted);
  aborted->abort();
  io.run();
  EXPECT_GE(seen_inside, 1u);  // a running task counts itself
  EXPECT_EQ(active.running->load(), 0u);
}

}  // namespace
}  // namespace tarnbeck::tasks
