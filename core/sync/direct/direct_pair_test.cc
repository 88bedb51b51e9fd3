// Direct pair runs between two real nodes over loopback. Endpoint A runs the pair; endpoint B
// serves it (its folder-sync handler plans, deletes and sends back); each has a transfer
// receiver that writes what the other sends into its share. The peer link dials B's addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/node/node_test_support.h"
#include "core/node/tarn_node.h"
#include "core/peer/identity_key.h"
#include "core/sync/direct/direct_run.h"
#include "core/sync/direct/file_transfer.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/serving/folder_sync_serving.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The stream is a temporary, so the file is flushed and closed when the statement ends. An
// existing file is replaced and gets a new modification time, so set_mtime has to come after this
// call.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The same seed gives the same bytes on every run, so a failure can be repeated; different seeds
// give the unlike blocks that the delta test needs.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A negative offset lies in the past. The tests set times explicitly because two quick writes
// could otherwise be too close to tell apart.
void set_mtime(const fs::path& path, std::int64_t secs_from_now) {
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(secs_from_now));
}

// Every file and directory below |root| with its content ("/" for directories).
std::map<std::string, std::string> tree(const fs::path& root) {
  // The map sorts by relative path, so two trees compare equal whatever order the directory
  // iterator used.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // Directories get an entry of their own, so a missing empty folder also makes two trees
    // differ.
    out[rel] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

// Opens the link by dialling the addresses the pair lists, then waits for the connection.
class DialingConnector : public PeerConnector {
 public:
  explicit DialingConnector(p2p::TarnNode node) : node_(std::move(node)) {}
  // The second argument is not used. An error from the dial itself is returned at once; otherwise
  // success depends on the node reporting the peer as connected.
  asio::awaitable<Result<void>> connect(p2p::PeerId peer, std::string,
                                        std::vector<std::string> addrs) override {
    std::vector<p2p::Multiaddr> parsed;
    for (const std::string& a : addrs) {
      // Addresses that do not parse are left out, and the rest are still dialled.
      if (Result<p2p::Multiaddr> m = p2p::Multiaddr::parse(a)) parsed.push_back(*m);
    }
    Result<void> dialled = co_await node_.dial_peer(peer, parsed);
    if (!dialled) co_return dialled;
    // Polls 250 times with 20 ms between, so it gives up after about 5 seconds.
    for (int i = 0; i < 250; ++i) {
      if (co_await node_.is_connected(peer)) co_return ok();
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Error(Errc::kTimeout,
                    "no link (stage=wait_for_answer, code=quic_hole_punch_timeout)");
  }

 private:
  p2p::TarnNode node_;
};

// Gives run_on a value to return, since the transfer reports through the scope's tally. The
// arguments are taken by value and moved on, so nothing refers to the caller's locals.
asio::awaitable<bool> transfer_all(std::shared_ptr<FileTransferScope> scope,
                                   std::vector<std::string> paths) {
  co_await sync_transfer_files(std::move(scope), std::move(paths));
  co_return true;
}

// Keeps every event it is told.
class RecordingReporter : public SyncActivityReporter {
 public:
  void record_activity(SyncActivityEvent event) override {
    // Events may come from another thread than the one that reads them, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Reports no send in progress, so no path is held to be busy on its account.
  std::set<std::string> active_send_paths(std::string_view) const override { return {}; }
  // Returns copies of the file events alone, in the order they arrived; the tests rely on that
  // order when they look at the last state of a file.
  std::vector<FileUpdated> file_updates() const {
    std::lock_guard lock(mu_);
    std::vector<FileUpdated> out;
    for (const auto& e : events_) {
      if (const auto* u = std::get_if<FileUpdated>(&e.body)) out.push_back(*u);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SyncActivityEvent> events_;
};

// One side of the pair. The state folder lies beside the share's root and not in it, so snapshots
// never appear in a scan or a tree comparison. The node is usable only after start_endpoint has
// assigned it.
struct Endpoint {
  fs::path root;
  fs::path state_dir;
  std::shared_ptr<p2p::ShareTable> shares;
  std::shared_ptr<transfer::TransferReceiver> receiver;
  p2p::TarnNode node;
};

class DirectPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_shared<BlockingPool>(4, 256);
    a_.root = tmp_ / "a";
    a_.state_dir = tmp_ / "a-sync";
    b_.root = tmp_ / "b";
    b_.state_dir = tmp_ / "b-sync";
    fs::create_directories(a_.root);
    fs::create_directories(b_.root);
    std::optional<Error> failed = testkit::run_on(io_, start());
    // A node that reports it cannot be started yet skips the test instead of failing it. Both this
    // exit and the failed assertion leave started_ false, so TearDown does not stop nodes that
    // never fully started.
    if (failed && failed->message == "the node cannot be started yet") {
      GTEST_SKIP() << failed->message;
    }
    ASSERT_FALSE(failed) << failed->to_string();
    started_ = true;
  }

  void TearDown() override {
    if (started_) testkit::run_on(io_, stop());
  }

  // The share table and the receiver must exist before the node, because its configuration takes
  // them. The gate and the command handle come from the running node, so they are connected
  // afterwards. Returns nullopt on success, or the start error.
  asio::awaitable<std::optional<Error>> start_endpoint(Endpoint& e, std::string share_id) {
    p2p::NodeConfig config = p2p::testsupport::loopback_config();
    e.shares = std::make_shared<p2p::ShareTable>();
    config.shares = e.shares;
    e.receiver = std::make_shared<transfer::TransferReceiver>(e.shares, std::nullopt, pool_);
    config.transfer_handler = e.receiver;
    auto bulk_slot = std::make_shared<protocols::BulkReceiverSlot>();
    // The same receiver takes bulk transfers too, so whichever way a file arrives it is written by
    // one object.
    bulk_slot->set(e.receiver);
    config.bulk_slot = bulk_slot;
    auto node = co_await p2p::TarnNode::start(io_.get_executor(), std::move(config));
    if (!node) co_return std::move(node).error();
    e.node = *node;
    e.receiver->set_peer_gate(e.node.gate());
    p2p::LocalShare share{share_id, share_id, e.root.string()};
    co_await e.node.register_share(std::move(share));
    // Without this handler the endpoint could not answer the plan and delete requests of the other
    // side's run.
    e.node.set_folder_sync_handler(
        std::make_shared<FolderSyncServing>(e.shares, pool_, e.state_dir, e.node.commands()));
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Error>> start() {
    if (auto failed = co_await start_endpoint(a_, "share-a")) co_return failed;
    if (auto failed = co_await start_endpoint(b_, "share-b")) co_return failed;
    // Each gate needs the other node's peer id, so this can happen only when both nodes are
    // running.
    a_.node.gate()->replace_paired_peers({b_.node.peer_id()});
    b_.node.gate()->replace_paired_peers({a_.node.peer_id()});
    // B accepts the pair for share-b from A's peer id only. The id p1 must match the one that
    // pair() puts into the configuration.
    p2p::InboundSyncPair inbound{"share-b", a_.node.peer_id()};
    std::string pair_id = "p1";
    co_await b_.node.sync_pairs()->register_inbound_pair(std::move(pair_id), std::move(inbound));
    // The listen addresses may not be known right after the start, so they are polled for up to
    // 100 rounds of 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && b_addrs_.empty(); ++i) {
      for (const p2p::Multiaddr& m : co_await b_.node.listen_addrs()) {
        b_addrs_.push_back(m.to_string());
      }
      if (b_addrs_.empty()) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<bool> stop() {
    co_await p2p::testsupport::stop_both(a_.node, b_.node);
    co_return true;
  }

  // Describes the pair as A sees it, with A's folder as the source and B as the target. Deletions
  // are switched on, which is why the tests of refused runs also check that B's files survive.
  SyncPairConfig pair(std::string direction) const {
    SyncPairConfig p;
    p.id = "p1";
    p.direction = std::move(direction);
    p.sync_method = "p2p";
    p.source_share_id = "share-a";
    p.source_local_path = a_.root.string();
    p.target_endpoint_id = "ep-b";
    p.target_share_id = "share-b";
    p.target_peer_id = b_.node.peer_id().to_base58();
    p.target_multiaddrs = b_addrs_;
    p.sync_delete = true;
    return p;
  }

  // Builds a fresh context for each run, so only the state folder and the nodes carry over. The
  // counter gives every run its own activity id: act-1, act-2 and so on. Both nodes work on io_,
  // so B serves its part while run_on drives A's run.
  SyncRunResult run(SyncPairConfig p) {
    DirectRunContext ctx;
    ctx.node = a_.node;
    ctx.pool = pool_;
    ctx.state_dir = a_.state_dir;
    ctx.connector = std::make_shared<DialingConnector>(a_.node);
    ctx.mount_probe = mount_probe_;
    // A short first wait keeps the runs that have to retry from slowing the tests.
    ctx.first_retry_wait = std::chrono::milliseconds(10);
    DirectRunRequest request{std::move(p), "act-" + std::to_string(++runs_), false};
    return testkit::run_on(io_, run_p2p_sync(std::move(ctx), std::move(request)));
  }

  // Runs |p| and expects an outcome; returns it.
  SyncRunOutcome run_ok(SyncPairConfig p) {
    // The result holds either an error text, when the run as a whole failed, or an outcome. An
    // outcome can still list errors for single files, so callers check errors_total themselves.
    SyncRunResult result = run(std::move(p));
    if (auto* text = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << "run failed: " << *text;
      return {};
    }
    return std::get<SyncRunOutcome>(std::move(result));
  }

  // Members are destroyed in reverse order, so the endpoints go before the pool and the io_context
  // they use, and the temporary folder goes last.
  testkit::TempDir tmp_;
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_;
  Endpoint a_;
  Endpoint b_;
  std::vector<std::string> b_addrs_;
  // Empty unless a test sets it; run() copies it into each context, so a change takes effect at
  // the next run.
  SourceMountProbe mount_probe_;
  int runs_ = 0;
  bool started_ = false;
};

TEST_F(DirectPairTest, PushCopiesTheFolderAndPropagatesDeletions) {
  write_file(a_.root / "a.txt", "alpha");
  write_file(a_.root / "docs" / "b.txt", "beta");
  write_file(a_.root / "docs" / "deep" / "c.txt", "gamma");
  fs::create_directories(a_.root / "empty");

  SyncRunOutcome first = run_ok(pair("push"));
  EXPECT_EQ(first.errors_total, 0u) << summarize_run_failures(first);
  // Only the three files count as transferred. The empty folder is covered by the tree comparison
  // below.
  EXPECT_EQ(first.files_transferred, 3u);
  EXPECT_EQ(tree(b_.root), tree(a_.root));
  EXPECT_EQ(load_sync_snapshot(a_.state_dir, "p1").files.size(), 3u);

  // Nothing changed: nothing moves.
  SyncRunOutcome idle = run_ok(pair("push"));
  EXPECT_EQ(idle.files_transferred, 0u);
  EXPECT_EQ(idle.files_deleted, 0u);

  // Removes two files, b.txt and c.txt, along with the folders deep and empty, while docs itself
  // stays.
  fs::remove(a_.root / "docs" / "b.txt");
  fs::remove_all(a_.root / "docs" / "deep");
  fs::remove(a_.root / "empty");
  write_file(a_.root / "a.txt", "alpha, edited");
  // Puts the time 5 seconds ahead, so the edit cannot share a timestamp with the version already
  // synced.
  set_mtime(a_.root / "a.txt", 5);
  SyncRunOutcome second = run_ok(pair("push"));
  EXPECT_EQ(second.errors_total, 0u) << summarize_run_failures(second);
  EXPECT_EQ(second.files_transferred, 1u);
  // The two removed files must be counted; a lower bound leaves room for the removed folders to
  // count as well.
  EXPECT_GE(second.files_deleted, 2u);
  EXPECT_EQ(tree(b_.root), tree(a_.root));
}

TEST_F(DirectPairTest, BidirectionalConflictKeepsTheLoserBesideTheWinner) {
  // The first run gives both sides a common base. Without it the later versions would be two
  // unrelated files and not two edits of one.
  write_file(a_.root / "f.txt", "base");
  ASSERT_EQ(run_ok(pair("bidirectional")).errors_total, 0u);
  ASSERT_EQ(read_file(b_.root / "f.txt"), "base");

  write_file(a_.root / "f.txt", "edited on A, older");
  // The times lie 200 seconds apart, so it is clear that B's version is the newer one and has to
  // win.
  set_mtime(a_.root / "f.txt", -100);
  write_file(b_.root / "f.txt", "edited on B, newer");
  set_mtime(b_.root / "f.txt", 100);
  write_file(b_.root / "new-on-b.txt", "from B");
  SyncRunOutcome outcome = run_ok(pair("bidirectional"));
  EXPECT_EQ(outcome.errors_total, 0u) << summarize_run_failures(outcome);

  EXPECT_EQ(read_file(a_.root / "f.txt"), "edited on B, newer");
  EXPECT_EQ(read_file(a_.root / "new-on-b.txt"), "from B");
  std::vector<std::string> backups;
  // The backup's name ends in a part the test cannot predict, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(a_.root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("f.txt.sync-conflict-")) backups.push_back(name);
  }
  // Exactly one backup: B's version won, and A's older text must survive beside it once.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(a_.root / backups[0]), "edited on A, older");
}

TEST_F(DirectPairTest, ALocalEditAgainstAPlannedDeleteIsKeptAndReported) {
  // Large enough that the scan's fingerprint samples the file; the backfill records its proof.
  std::string content = random_bytes(300'000, 3);
  write_file(a_.root / "big.bin", content);
  write_file(a_.root / "small.txt", "s");
  ASSERT_EQ(run_ok(pair("bidirectional")).errors_total, 0u);
  // The rest of the test depends on this stored hash; without it the hidden edit below could not
  // be told from the synced file.
  ASSERT_TRUE(load_sync_snapshot(a_.state_dir, "p1").files.at("big.bin").strong_hash);

  // B deletes both; A edits the middle of big.bin, keeping its size and time, so only the
  // whole-content proof can tell.
  const auto when = fs::last_write_time(a_.root / "big.bin");
  // XOR with a non-zero value is certain to change the byte, and index 150,000 is the middle of
  // the 300,000 bytes.
  content[150'000] = static_cast<char>(content[150'000] ^ 0x55);
  write_file(a_.root / "big.bin", content);
  // Has to follow the write, which would otherwise leave a new time and give the edit away.
  fs::last_write_time(a_.root / "big.bin", when);
  fs::remove(b_.root / "big.bin");
  fs::remove(b_.root / "small.txt");

  SyncRunOutcome outcome = run_ok(pair("bidirectional"));
  // The untouched small.txt is the counterpart: A's copy still matches the base, so B's deletion
  // is carried out here.
  EXPECT_FALSE(fs::exists(a_.root / "small.txt"));
  EXPECT_EQ(read_file(a_.root / "big.bin"), content);
  ASSERT_EQ(outcome.errors.size(), 1u) << summarize_run_failures(outcome);
  EXPECT_TRUE(
      outcome.errors[0].starts_with("[code:ambiguous_edit_delete] big.bin: local copy "
                                    "changed since the last sync"))
      << outcome.errors[0];
  EXPECT_EQ(outcome.blocked_errors, 1u);
  // The kept file must leave the snapshot. With no base entry, the next run sees a file that only
  // A has and sends it, instead of planning the same delete again.
  EXPECT_FALSE(load_sync_snapshot(a_.state_dir, "p1").files.contains("big.bin"));

  // The kept edit travels at the next run.
  SyncRunOutcome next = run_ok(pair("bidirectional"));
  EXPECT_EQ(next.errors_total, 0u) << summarize_run_failures(next);
  EXPECT_EQ(read_file(b_.root / "big.bin"), content);
}

TEST_F(DirectPairTest, NamesThatCollideWithoutCaseAreHeldBack) {
  // A's disk holds two folders whose names differ only in case. Sending both could merge them on a
  // target that ignores case.
  write_file(a_.root / "Docs" / "x.txt", "x");
  write_file(a_.root / "docs" / "y.txt", "y");
  write_file(a_.root / "fine.txt", "fine");
  SyncRunOutcome outcome = run_ok(pair("push"));
  EXPECT_EQ(read_file(b_.root / "fine.txt"), "fine");
  // Neither spelling may arrive, since choosing one would be arbitrary; the unrelated fine.txt
  // still goes through.
  EXPECT_FALSE(fs::exists(b_.root / "Docs"));
  EXPECT_FALSE(fs::exists(b_.root / "docs"));
  ASSERT_GE(outcome.errors.size(), 1u);
  EXPECT_TRUE(outcome.errors[0].starts_with("[code:name_collision] ")) << outcome.errors[0];
  // Every error must count as blocked, because the run is expected to be classed as blocked as a
  // whole.
  EXPECT_EQ(outcome.blocked_errors, outcome.errors_total);
  EXPECT_EQ(classify_run_result(SyncRunResult(outcome)), FailureClass::kBlocked);
}

TEST_F(DirectPairTest, AChangedFileTravelsAsADelta) {
  std::string content = random_bytes(4 << 20, 5);
  write_file(a_.root / "data.bin", content);
  ASSERT_EQ(run_ok(pair("push")).errors_total, 0u);

  // The capture starts after the first, full copy, so the log check below concerns the second run
  // alone.
  testkit::LogCapture logs;
  // Replaces 256 KiB at offset 1 MiB and leaves the size at 4 MiB, so most of the old content can
  // be reused.
  content.replace(1 << 20, 256 << 10, random_bytes(256 << 10, 6));
  write_file(a_.root / "data.bin", content);
  set_mtime(a_.root / "data.bin", 5);
  SyncRunOutcome outcome = run_ok(pair("push"));
  EXPECT_EQ(outcome.errors_total, 0u) << summarize_run_failures(outcome);
  EXPECT_EQ(read_file(b_.root / "data.bin"), content);
  EXPECT_EQ(logs.matching("[SyncEngine] Using delta for data.bin").size(), 1u);
  // The bound is 2 MiB. Sending the whole 4 MiB file would break it, while the 256 KiB that
  // changed leaves ample room.
  EXPECT_LT(outcome.bytes_transferred, content.size() / 2);
}

TEST_F(DirectPairTest, AFileOverSixtyFourMiBGoesChunked) {
  testkit::LogCapture logs;
  // One byte over the inline limit is the smallest size that must take the chunked path.
  const std::string big = random_bytes(kSyncInlineLimit + 1, 9);
  write_file(a_.root / "big.bin", big);
  write_file(a_.root / "exact.bin", std::string(1024, 'e'));
  SyncRunOutcome outcome = run_ok(pair("push"));
  EXPECT_EQ(outcome.errors_total, 0u) << summarize_run_failures(outcome);
  EXPECT_EQ(outcome.files_transferred, 2u);
  EXPECT_EQ(read_file(b_.root / "big.bin"), big);
  EXPECT_EQ(logs.matching("[SyncEngine] big.bin is 64MB — using chunked transfer path").size(), 1u);
  // The 1024-byte file is far below the limit, so no chunked-path line may name it.
  EXPECT_TRUE(logs.matching("exact.bin is").empty());
}

TEST_F(DirectPairTest, AnUnmountedOrEmptiedSourceIsRefusedBeforeAnythingIsSent) {
  write_file(a_.root / "a.txt", "alpha");
  SourceMountState state = SourceMountState::kMounted;
  // The probe refers to the local variable, so assigning a new state changes the answer for the
  // next run. No run may use the probe after the test body has ended.
  mount_probe_ = [&state](const fs::path&) { return state; };
  // This run must succeed while mounted, so that B has a copy that a wrong deletion could remove.
  ASSERT_EQ(run_ok(pair("push")).errors_total, 0u);
  ASSERT_EQ(read_file(b_.root / "a.txt"), "alpha");

  fs::remove(a_.root / "a.txt");
  state = SourceMountState::kPlainDirectory;
  SyncRunResult unmounted = run(pair("push"));
  // Index 0 is the error text: the run must be refused as a whole, not end with an outcome.
  ASSERT_EQ(unmounted.index(), 0u);
  EXPECT_EQ(std::get<std::string>(unmounted), source_unmounted_message("Source", a_.root.string()));
  // A push that took the empty folder at its word would delete this file, because the pair
  // propagates deletions.
  EXPECT_EQ(read_file(b_.root / "a.txt"), "alpha");

  // When the probe cannot decide, the run has to stop because the source is empty now though it
  // was synced with a file before.
  state = SourceMountState::kUndetermined;
  SyncRunResult emptied = run(pair("push"));
  ASSERT_EQ(emptied.index(), 0u);
  EXPECT_TRUE(std::get<std::string>(emptied).starts_with("[code:source_empty] "));
  EXPECT_EQ(classify_run_result(emptied), FailureClass::kBlocked);
  EXPECT_EQ(read_file(b_.root / "a.txt"), "alpha");
}

TEST_F(DirectPairTest, AnUnreachablePeerFailsInTheConnectivityClass) {
  write_file(a_.root / "a.txt", "alpha");
  SyncPairConfig p = pair("push");
  // Replaces B's real addresses with a loopback port where no peer is expected to listen. B itself
  // keeps running, so only the address is at fault.
  p.target_multiaddrs = std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"};
  SyncRunResult result = run(p);
  ASSERT_EQ(result.index(), 0u);
  EXPECT_TRUE(std::get<std::string>(result).starts_with("[code:peer_no_answer] "))
      << std::get<std::string>(result);
  // The class must be connectivity and not blocked: the trouble lies with the link, not with the
  // files.
  EXPECT_EQ(classify_run_result(result), FailureClass::kConnectivity);
  EXPECT_FALSE(fs::exists(b_.root / "a.txt"));
}

TEST_F(DirectPairTest, ASmallFileNobodyTakesIsGivenUpAfterThreeRetries) {
  testkit::LogCapture logs;
  write_file(a_.root / "x.txt", "x");
  auto reporter = std::make_shared<RecordingReporter>();
  // Fills the scope by hand and calls the transfer step directly, so no scan or plan filters the
  // paths first.
  auto scope = std::make_shared<FileTransferScope>();
  scope->node = a_.node;
  scope->pool = pool_;
  scope->pair = pair("push");
  scope->run_id = "sync-test";
  scope->reporter = SyncRunReporter("act-x", reporter);
  scope->source_root = a_.root;
  // A peer this node has never met: every attempt fails.
  scope->peer = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  // The number is the index that a file's events carry; it is used below to tell the two files
  // apart.
  scope->file_index = {{"x.txt", 0}, {"gone.txt", 1}};
  scope->first_retry_wait = std::chrono::milliseconds(1);
  // One path exists, one is missing, and one leads out of the source root. Each must end
  // differently: given up after retries, skipped, or refused as invalid.
  std::vector<std::string> paths{"x.txt", "gone.txt", "../escape.txt"};
  testkit::run_on(io_, transfer_all(scope, std::move(paths)));

  const std::vector<std::string> failures = scope->tally.failures();
  // The missing file is not among the failures, since a file that disappears during a sync is
  // skipped.
  ASSERT_EQ(failures.size(), 2u);
  std::vector<std::string> sorted = failures;
  // Sorted so that the checks do not depend on which file failed first; a dot sorts before x.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(sorted[0].starts_with("../escape.txt: invalid path (")) << sorted[0];
  EXPECT_TRUE(sorted[1].starts_with("x.txt: ")) << sorted[1];
  EXPECT_EQ(scope->tally.sent_files.load(), 0u);
  // Three retries follow the first attempt. The other two paths must not be retried, or the count
  // would be higher.
  EXPECT_EQ(logs.matching("[SyncEngine] Retry ").size(), 3u);
  EXPECT_EQ(logs.matching("[SyncEngine] Giving up on x.txt after 3 retries: ").size(), 1u);
  EXPECT_EQ(logs.matching("[SyncEngine] File disappeared during sync: gone.txt").size(), 1u);

  std::vector<FileUpdated> x;
  std::vector<FileUpdated> gone;
  // Splits the events by file: index 0 is x.txt, anything else goes to the other list.
  for (const FileUpdated& u : reporter->file_updates()) (u.index == 0 ? x : gone).push_back(u);
  ASSERT_FALSE(x.empty());
  EXPECT_EQ(x.back().state, SyncFileState::kFailed);
  EXPECT_EQ(x.back().retry_count, 3u);
  ASSERT_FALSE(gone.empty());
  // The last event shows the final state: skipped, and with no error text.
  EXPECT_EQ(gone.back().state, SyncFileState::kSkipped);
  EXPECT_EQ(gone.back().error, std::nullopt);
}

// A blocking job of the run that throws fails what the job was for, with its own text: the
// first scan ends the run, the final scan leaves the snapshot alone, a file's preparation
// fails that file (at once or when it is prepared again for a retry).
TEST_F(DirectPairTest, AJobThatThrowsFailsWhatItWasFor) {
  struct ResetFault {
    // The fault is global to the process. Clearing it in a destructor also covers an assertion
    // that leaves the test early, so later tests do not inherit it.
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  // Makes jobs with the given label throw from the given call onwards. With 2, the first such job
  // runs normally, and the second and later ones throw.
  auto throw_for = [](std::string label, int from_call) {
    // Copies of the callback share this one counter, and it is atomic because blocking jobs run on
    // pool threads.
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_blocking_job_fault_for_testing([label, from_call, calls](std::string_view job) {
      // The label is compared first, so jobs with other labels neither count nor throw.
      if (job == label && ++*calls >= from_call) throw std::runtime_error("injected");
    });
  };
  write_file(a_.root / "a.txt", "alpha");

  throw_for("source root check", 1);
  SyncRunResult checked = run(pair("push"));
  ASSERT_EQ(checked.index(), 0u);
  EXPECT_EQ(std::get<std::string>(checked), "Source mount check failed: injected");
  EXPECT_FALSE(fs::exists(b_.root / "a.txt"));

  // Now the root check passes again and the run gets as far as the scan, whose error has a wording
  // of its own.
  throw_for("source scan", 1);
  SyncRunResult scanned = run(pair("push"));
  ASSERT_EQ(scanned.index(), 0u);
  EXPECT_EQ(std::get<std::string>(scanned), "Scan task failed: injected");
  EXPECT_FALSE(fs::exists(b_.root / "a.txt"));

  throw_for("final source scan", 1);
  testkit::LogCapture logs;
  write_file(a_.root / "local-change.txt", "new");
  SyncPairConfig bi = pair("bidirectional");
  write_file(b_.root / "from-b.txt", "b");  // fetched here: the local side changes
  // The files have already moved when the final scan fails, so the run still returns an outcome,
  // with the failure listed among its errors.
  SyncRunOutcome outcome = run_ok(bi);
  EXPECT_NE(std::find(outcome.errors.begin(), outcome.errors.end(),
                      "final source scan task failed after local sync mutations: injected"),
            outcome.errors.end());
  EXPECT_EQ(logs.matching("Skipping snapshot update for p1").size(), 1u);

  for (const int from_call : {1, 2}) {
    SCOPED_TRACE(from_call);
    throw_for("sync file prepare", from_call);
    auto scope = std::make_shared<FileTransferScope>();
    scope->node = a_.node;
    scope->pool = pool_;
    scope->pair = pair("push");
    scope->run_id = "sync-test";
    scope->source_root = a_.root;
    // A peer this node has never met: the first attempt fails, the retry prepares again.
    scope->peer = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
    scope->file_index = {{"a.txt", 0}};
    scope->first_retry_wait = std::chrono::milliseconds(1);
    testkit::run_on(io_, transfer_all(scope, std::vector<std::string>{"a.txt"}));
    // Both rounds must end with this one failure. In the second, the text of the failed
    // preparation is reported, not the network error of the first attempt.
    EXPECT_EQ(scope->tally.failures(),
              std::vector<std::string>{"a.txt: prepare task failed (injected)"});
  }

  // A planned local deletion whose verification throws keeps the file and is reported as a
  // refused deletion; the run goes on to its end.
  set_blocking_job_fault_for_testing(nullptr);
  write_file(a_.root / "doomed.txt", "d");
  // A clean run puts doomed.txt on both sides and into the base, which is what turns its removal
  // on B into a planned deletion on A.
  SyncRunOutcome synced = run_ok(bi);
  ASSERT_TRUE(fs::exists(b_.root / "doomed.txt")) << summarize_run_failures(synced);
  fs::remove(b_.root / "doomed.txt");
  throw_for("local delete", 1);
  SyncRunOutcome kept = run_ok(bi);
  EXPECT_TRUE(fs::exists(a_.root / "doomed.txt"));
  EXPECT_NE(std::find(kept.errors.begin(), kept.errors.end(),
                      "[code:ambiguous_edit_delete] doomed.txt: verify task failed: injected"),
            kept.errors.end())
      << summarize_run_failures(kept);
  // The refused deletion counts as blocked, like a real conflict between an edit and a delete.
  EXPECT_EQ(kept.blocked_errors, 1u);

  // A snapshot commit that throws is a run error; the old base stays.
  const SyncSnapshot before = load_sync_snapshot(a_.state_dir, "p1");
  throw_for("snapshot commit", 1);
  // Gives the run something new to record, so that an unchanged snapshot afterwards shows that the
  // commit really failed.
  write_file(a_.root / "later.txt", "l");
  SyncRunOutcome unsaved = run_ok(bi);
  EXPECT_NE(
      std::find(unsaved.errors.begin(), unsaved.errors.end(), "snapshot save failed: injected"),
      unsaved.errors.end())
      << summarize_run_failures(unsaved);
  // Compares the whole snapshot, so a partly written one would be noticed too.
  EXPECT_EQ(load_sync_snapshot(a_.state_dir, "p1"), before);
}

// The source share made in a session is read for the operator's account: a scan that meets
// what that account could not read fails the run before either side changes (never a run that
// reports success with files left out), and a plan naming such files sends nothing of them.
TEST_F(DirectPairTest, ASourceReadForTheOperatorSendsOnlyWhatItsAccountCouldRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  // The other account must be able to pass through the temporary folder to reach the source at
  // all.
  fs::permissions(tmp_.path(), fs::perms(0755));
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(a_.root));
  const platform::AccountAccess op{4242, {4343}};
  // Folders further up may still bar the account, and their rights are not the test's to change,
  // so the test is skipped then.
  if (!platform::may_list_folder(op, fs::canonical(a_.root))) {
    GTEST_SKIP() << "the temporary folder " << a_.root << " lies where another account cannot go";
  }
  // A file that only B has shows whether the refused run deleted anything: a push with deletions
  // could remove it.
  write_file(b_.root / "kept.txt", "kept");
  SyncPairConfig made = pair("push");
  made.source_reader = op;
  SyncRunResult refused = run(made);
  const std::string* text = std::get_if<std::string>(&refused);
  ASSERT_NE(text, nullptr) << "the run reported success with files left out";
  // The two errors are their.key and the folder inner. The file inside inner is not counted
  // separately, because the scan cannot list that folder.
  EXPECT_TRUE(text->starts_with("[code:source_scan_incomplete] Source scan had 2 entry error(s)"))
      << *text;
  // Which of the two comes first depends on the order in which the scan meets them, so either
  // ending is accepted.
  EXPECT_TRUE(text->ends_with("First error: read file 'their.key': Not readable by the "
                              "operator's account") ||
              text->ends_with("First error: read directory 'inner': Not readable by the "
                              "operator's account"))
      << *text;
  EXPECT_EQ(tree(b_.root), (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
  // Once the operator could read all of it, the run copies all of it.
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "their.key", 4242, 4343, 0600));
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "inner", 4242, 4343, 0700));
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "inner" / "secret", 4242, 4343, 0600));
  SyncRunOutcome out = run_ok(made);
  EXPECT_EQ(out.errors_total, 0u) << summarize_run_failures(out);
  std::map<std::string, std::string> copied = tree(b_.root);
  copied.erase("kept.txt");  // the target's own file, whatever the mirror makes of it
  // Each file in this tree holds its own relative path as content, so a mix-up between files would
  // show.
  EXPECT_EQ(copied, (std::map<std::string, std::string>{{"inner", "/"},
                                                        {"inner/secret", "inner/secret"},
                                                        {"open.txt", "open.txt"},
                                                        {"their.key", "their.key"}}));
  // Takes the files away from the operator's account again, so the direct transfer below meets
  // unreadable files once more.
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "their.key", 65534, 65534, 0600));
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "inner", 65534, 65534, 0700));
  ASSERT_TRUE(platform::give_file_for_testing(a_.root / "inner" / "secret", 65534, 65534, 0600));

  auto scope = std::make_shared<FileTransferScope>();
  scope->node = a_.node;
  scope->pool = pool_;
  scope->pair = pair("push");
  scope->run_id = "sync-test";
  scope->source_root = a_.root;
  // The test process runs as root and could open these files itself, so the failures below can
  // only come from checking this account.
  scope->reader = std::make_shared<const platform::AccountAccess>(op);
  // This time the peer is the real, paired B, so a failure cannot be put down to the link.
  scope->peer = b_.node.peer_id();
  scope->first_retry_wait = std::chrono::milliseconds(1);
  std::vector<std::string> paths{"their.key", "inner/secret"};
  testkit::run_on(io_, transfer_all(scope, std::move(paths)));
  std::vector<std::string> failures = scope->tally.failures();
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures,
            (std::vector<std::string>{
                "inner/secret: stat failed (Path is not readable by the operator's account)",
                "their.key: stat failed (Path is not readable by the operator's account)"}));
  // The failures alone would not rule out that a file was sent as well; this count does.
  EXPECT_EQ(scope->tally.sent_files.load(), 0u);
}

}  // namespace
}  // namespace tarnbeck::sync
