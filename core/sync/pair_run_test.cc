#include "core/sync/pair_run.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "core/base/async/blocking_job.h"
#include "core/crypto/endpoint_keys.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/sync/engine/task_auth.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/source_root_guard.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// A reporter that keeps every event, for the order and ids of what a run announces.
class Recorder : public SyncActivityReporter {
 public:
  void record_activity(SyncActivityEvent event) override { events.push_back(std::move(event)); }
  std::set<std::string> active_send_paths(std::string_view) const override { return {}; }
  std::vector<SyncActivityEvent> events;
};

// A second connection to the chunk index that takes its exclusive lock, and the labels of the
// blocking jobs seen meanwhile.
struct IndexLocker {
  sqlite3* db = nullptr;
  std::mutex mu;
  std::set<std::string> seen;  // guarded by mu
  int lock_rc = SQLITE_OK;     // guarded by mu

  ~IndexLocker() {
    if (db != nullptr) sqlite3_close(db);
  }
  void lock() {
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    std::lock_guard hold(mu);
    if (rc != SQLITE_OK) lock_rc = rc;
  }
  void release() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  void note(std::string_view label) {
    std::lock_guard hold(mu);
    seen.emplace(label);
  }
  bool saw(const std::string& label) {
    std::lock_guard hold(mu);
    return seen.contains(label);
  }
};

// Serves the loop until the job |waits_in| was handed to the pool or the run ended, then lets
// the lock go; |served| tells whether the loop got here while the run still went.
boost::asio::awaitable<void> release_when_waiting(IndexLocker* locker, std::string waits_in,
                                                  const bool* run_done, bool* served) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!*run_done && !locker->saw(waits_in)) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  *served = !*run_done;
  locker->release();
}

class PairRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "config" / "shuttle-index");
    fs::create_directories(dir_.path() / "source");
    const std::string config_dir = (dir_.path() / "config").string();
    ctx_->locations.env = config::env_from_map({{"TARNBECK_CONFIG_DIR", config_dir}});
    ctx_->config_dir = dir_.path() / "config";
    ctx_->endpoint_id = "ep-a";
    ctx_->gate = std::make_shared<const tasks::EpkGateState>();
    ctx_->activity = recorder_;
    ctx_->x25519_secret = own_.agreement_secret.bytes();
    ctx_->pool = std::make_shared<BlockingPool>(2, 16);
  }

  // The index the runs open.
  Result<std::shared_ptr<shuttle::ChunkIndex>> open_index() const {
    auto path = shuttle::chunk_index_path(ctx_->locations, "ep-a");
    if (!path) return std::move(path).error();
    return shuttle::ChunkIndex::open_chunk_index(*path);
  }

  SyncPairConfig pair(std::optional<std::string> method) const {
    SyncPairConfig p;
    p.id = "p7";
    p.direction = "push";
    p.sync_method = std::move(method);
    p.source_share_id = "share-a";
    p.source_endpoint_id = "ep-a";
    p.source_local_path = (dir_.path() / "source").string();
    p.target_endpoint_id = "ep-b";
    p.target_share_id = "share-b";
    p.target_x25519_public_key = crypto::x25519_public_key_text(peer_);
    return p;
  }

  PairRunResult run(SyncPairConfig p, bool link_first = false) {
    SyncJob job;
    job.pair = std::move(p);
    job.trigger = "manual";
    job.link_first = link_first;
    return testkit::run_sync(run_sync_pair(ctx_, std::move(job)));
  }

  static std::string text_of(const PairRunResult& r) {
    const auto* text = std::get_if<std::string>(&r.result);
    return text ? *text : std::string("<outcome>");
  }

  testkit::TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<PairRunContext> ctx_ = std::make_shared<PairRunContext>();
  crypto::EndpointKeys own_ = crypto::generate_endpoint_keys();
  crypto::EndpointKeys peer_ = crypto::generate_endpoint_keys();
};

TEST_F(PairRunTest, DispatchesByMethodAfterAnnouncingTheRun) {
  // "r2" is retired whatever else the pair says.
  auto retired = run(pair("r2"));
  EXPECT_EQ(text_of(retired), kRetiredMethodText);
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RunStarted>(recorder_->events[0].body));
  EXPECT_EQ(recorder_->events[0].activity_id, retired.activity_id);
  EXPECT_EQ(retired.activity_id, retired.run_id);
  EXPECT_EQ(retired.activity_id.size(), 36u);

  // Direct pairs ("p2p", none, any other text) go to the installed direct run.
  for (std::optional<std::string> method :
       {std::optional<std::string>("p2p"), std::optional<std::string>(),
        std::optional<std::string>("P2P")}) {
    ctx_->direct_run = {};
    EXPECT_EQ(text_of(run(pair(method))), kNoDirectRunText);
    std::optional<DirectRunCall> seen;
    ctx_->direct_run = [&seen](DirectRunCall r) -> boost::asio::awaitable<SyncRunResult> {
      seen = std::move(r);
      SyncRunOutcome done;
      done.files_transferred = 3;
      return [](SyncRunOutcome o) -> boost::asio::awaitable<SyncRunResult> { co_return o; }(done);
    };
    auto direct = run(pair(method), true);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->link_first);
    EXPECT_EQ(seen->activity_id, direct.activity_id);
    EXPECT_EQ(seen->endpoint_id, "ep-a");
    EXPECT_TRUE(seen->mount_test);
    EXPECT_EQ(std::get<SyncRunOutcome>(direct.result).files_transferred, 3u);
  }
}

TEST_F(PairRunTest, ShuttleIdentityChecksComeBeforeAuthorisation) {
  // No endpoint id: fails at once, even with a gate that would refuse.
  ctx_->endpoint_id.clear();
  ctx_->gate = nullptr;
  EXPECT_EQ(text_of(run(pair("shuttle"))),
            "shuttle sync requires SyncEngine::with_endpoint_id(...) — not configured");
  ctx_->endpoint_id = "ep-a";
  auto p = pair("shuttle");
  p.source_endpoint_id.reset();
  EXPECT_EQ(text_of(run(p)),
            "shuttle sync requires pair.source_endpoint_id — not populated by daemon");
  // Without a gate every other run fails closed.
  EXPECT_EQ(text_of(run(pair("shuttle"))), kNoGateText);
}

TEST_F(PairRunTest, TheTargetOfAShuttlePairDoesNothing) {
  auto p = pair("shuttle");
  p.source_endpoint_id = "ep-b";
  auto r = run(p);
  const auto& outcome = std::get<SyncRunOutcome>(r.result);
  EXPECT_EQ(outcome.files_transferred, 0u);
  EXPECT_EQ(outcome.bytes_transferred, 0u);
  // No version reserved: the activity id is the run id, and nothing was published.
  EXPECT_EQ(r.activity_id, r.run_id);
  auto index = open_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(*(*index)->published_version("p7", "ep-a"), 0u);
}

TEST_F(PairRunTest, ShuttleStartRefusesMissingPartsInOrder) {
  struct Case {
    std::function<void(SyncPairConfig&, PairRunContext&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](SyncPairConfig&, PairRunContext& c) { c.x25519_secret.reset(); },
       "shuttle sync requires SyncEngine::with_x25519_static(...) — not configured"},
      {[](SyncPairConfig& p, PairRunContext&) { p.target_x25519_public_key.reset(); },
       "shuttle sync requires target_x25519_public_key from heartbeat"},
      {[](SyncPairConfig& p, PairRunContext&) { p.target_x25519_public_key = "not a key"; },
       "failed to derive shuttle pair key from target public key"},
      {[](SyncPairConfig&, PairRunContext&) {}, "shuttle sync requires an api_client"},
  };
  for (const auto& c : cases) {
    auto saved = *ctx_;
    auto p = pair("shuttle");
    c.change(p, *ctx_);
    auto r = run(p);
    EXPECT_EQ(text_of(r), c.want);
    // The version was reserved before the start: the run is named after it.
    EXPECT_TRUE(r.activity_id.starts_with("shuttle:p7:")) << r.activity_id;
    *ctx_ = saved;
  }
  ctx_->api = cloud::new_api_client("http://127.0.0.1:1");
  auto p = pair("shuttle");
  p.source_local_path.reset();
  EXPECT_EQ(text_of(run(p)), "Source local path not resolved");
  p.source_local_path = (dir_.path() / "missing").string();
  EXPECT_EQ(text_of(run(p)), "Source path does not exist: " + *p.source_local_path);
  std::ofstream((dir_.path() / "file").string()) << "x";
  p.source_local_path = (dir_.path() / "file").string();
  EXPECT_EQ(text_of(run(p)), "Source path is not a directory: " + *p.source_local_path);
}

TEST_F(PairRunTest, AnUnmountedSourceVolumeIsRefusedBeforeTheSender) {
  ctx_->api = cloud::new_api_client("http://127.0.0.1:1");
  const std::string root = (dir_.path() / "source").string();
  {
    auto index = open_index();
    ASSERT_TRUE(index);
    ASSERT_TRUE((*index)->save_source_root_state("p7", "ep-a", root, true));
  }
  ctx_->mount_test = [](const fs::path&) { return platform::MountState::kPlainDirectory; };
  EXPECT_EQ(text_of(run(pair("shuttle"))), shuttle::source_unmounted_message("Source", root));

  // A mount test that fails on its worker is no answer: the run goes on to the sender, and the
  // state recorded at the last run stays.
  ctx_->mount_test = [](const fs::path&) -> platform::MountState {
    throw std::runtime_error("mount table unreadable");
  };
  const std::string failed = text_of(run(pair("shuttle")));
  EXPECT_EQ(failed.find("mount table unreadable"), std::string::npos) << failed;
  EXPECT_NE(failed, shuttle::source_unmounted_message("Source", root));
  auto index = open_index();
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->source_root_is_mount("p7", "ep-a", root).value_or(std::nullopt),
            std::optional<bool>(true));
}

TEST_F(PairRunTest, ReservedVersionsClimbPastTheClock) {
  auto index = open_index();
  ASSERT_TRUE(index);
  ctx_->now = [] { return WallTime(std::chrono::milliseconds(5'000)); };
  auto reserve = [this](std::optional<std::string> method) {
    return testkit::run_sync(reserve_shuttle_manifest_version(*ctx_, pair(std::move(method))));
  };
  EXPECT_EQ(std::get<std::optional<std::uint64_t>>(reserve("shuttle")), 5'000u);
  ASSERT_TRUE((*index)->record_published_version("p7", "ep-a", 9'000));
  EXPECT_EQ(std::get<std::optional<std::uint64_t>>(reserve("shuttle")), 9'001u);
  // Only this endpoint's shuttle pairs reserve a version.
  EXPECT_EQ(std::get<std::optional<std::uint64_t>>(reserve("p2p")), std::nullopt);
}

// Another holder of the index keeps its write lock while a run goes: the run waits for it off
// the loop, which meanwhile serves other tasks, and ends as it would have once the lock is let
// go. The lock is taken before the run (its version reservation waits), or while the source's
// mount test runs (the mount guard waits).
TEST_F(PairRunTest, ALockedChunkIndexHoldsUpOnlyTheRun) {
  ctx_->api = cloud::new_api_client("http://127.0.0.1:1");
  // Every run reserves the same version (none gets published), so their texts compare, but for
  // the time the refused connection took ("after 5 ms").
  ctx_->now = [] { return WallTime(std::chrono::milliseconds(5'000)); };
  auto untimed = [](const PairRunResult& r) {
    return std::regex_replace(text_of(r), std::regex("after [0-9]+ ms"), "after some ms");
  };
  const std::string unlocked = untimed(run(pair("shuttle")));
  ASSERT_FALSE(unlocked.empty());

  struct Stage {
    std::string lock_in;   // the job whose start takes the lock; empty: before the run
    std::string waits_in;  // the job that meets the lock
  };
  const std::vector<Stage> stages = {
      {"", "chunk index open task failed"},
      {"source mount test", "source root guard task failed"},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.waits_in);
    auto path = shuttle::chunk_index_path(ctx_->locations, "ep-a");
    ASSERT_TRUE(path);
    IndexLocker locker;
    ASSERT_EQ(sqlite3_open_v2(path->c_str(), &locker.db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(locker.db, 5000);
    if (stage.lock_in.empty()) locker.lock();
    set_blocking_job_fault_for_testing([&locker, &stage](std::string_view label) {
      if (!stage.lock_in.empty() && label == stage.lock_in) locker.lock();
      locker.note(label);
    });

    boost::asio::io_context io;
    bool run_done = false;
    bool served = false;
    std::optional<PairRunResult> result;
    SyncJob job;
    job.pair = pair("shuttle");
    job.trigger = "manual";
    boost::asio::co_spawn(io, run_sync_pair(ctx_, std::move(job)),
                          [&](std::exception_ptr e, PairRunResult r) {
                            run_done = true;
                            if (!e) result = std::move(r);
                          });
    boost::asio::co_spawn(io, release_when_waiting(&locker, stage.waits_in, &run_done, &served),
                          boost::asio::detached);
    io.run();
    set_blocking_job_fault_for_testing({});

    EXPECT_EQ(locker.lock_rc, SQLITE_OK);
    EXPECT_TRUE(served) << "the loop was held until the run ended";
    ASSERT_TRUE(result);
    EXPECT_EQ(untimed(*result), unlocked);
    EXPECT_TRUE(result->activity_id.starts_with("shuttle:p7:")) << result->activity_id;
  }
}

}  // namespace
}  // namespace tarnbeck::sync
