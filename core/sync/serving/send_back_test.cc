// Send-backs between two real nodes over loopback: the serving node sends the requested files of
// its share to a requester node whose transfer receiver writes them into the requester's share.
#include "core/sync/serving/send_back.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/base/hex.h"
#include "core/crypto/key_agreement.h"
#include "core/node/node_test_support.h"
#include "core/node/tarn_node.h"
#include "core/sync/files/file_checksum.h"
#include "core/sync/files/snapshot_store.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Creates the parent folders first because an ofstream does not make them, and its failed open
// would pass silently here. The temporary stream closes at the end of its statement, so the
// content is in the file before a test asks for it.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a file that never arrived shows up as
// a failed comparison with the expected text rather than as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the reported events in order of arrival. The mutex covers both sides, and events() returns
// a copy, so a test can walk the list without holding the lock.
class SendBackRecordingReporter : public SyncActivityReporter {
 public:
  void record_activity(SyncActivityEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::set<std::string> active_send_paths(std::string_view) const override { return {}; }
  std::vector<SyncActivityEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SyncActivityEvent> events_;
};

// The server node owns "share-src" on src_ and the client node owns "share-dst" on dst_; both run
// on io_. Each test writes files under src_, calls serve(), then looks at dst_, the snapshot
// directory tmp_/sync and the recorded events.
class SendBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    dst_ = tmp_ / "dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
    pool_ = std::make_shared<BlockingPool>(2, 64);
    // The error comes back as a value and is asserted here, because the ASSERT_ macros expand to a
    // plain return, which a coroutine such as start_nodes() cannot contain.
    std::optional<Error> failed = testkit::run_on(io_, start_nodes());
    // This one message skips the test; every other start error fails it. Both ways out leave
    // started_ false.
    if (failed && failed->message == "the node cannot be started yet") {
      GTEST_SKIP() << failed->message;
    }
    ASSERT_FALSE(failed) << failed->to_string();
    started_ = true;
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, so the flag keeps stop_nodes()
    // away from nodes that did not come up.
    if (started_) testkit::run_on(io_, stop_nodes());
  }

  // Brings up the server, then the client with its receiver, then registers the shares, and pairs
  // the nodes last, so that both ends are complete before they connect. Returns nullopt on
  // success, otherwise the first start error.
  asio::awaitable<std::optional<Error>> start_nodes() {
    p2p::NodeConfig server_config = p2p::testsupport::loopback_config();
    // The fixture keeps this table because serve() passes the same one to the handler, which looks
    // up the request's target share in it.
    server_shares_ = std::make_shared<p2p::ShareTable>();
    server_config.shares = server_shares_;
    auto server = co_await p2p::TarnNode::start(io_.get_executor(), std::move(server_config));
    if (!server) co_return std::move(server).error();
    server_ = *server;

    p2p::NodeConfig client_config = p2p::testsupport::loopback_config();
    auto client_shares = std::make_shared<p2p::ShareTable>();
    client_config.shares = client_shares;
    // The secret is passed in at this point, so a fixture that wants a keyed receiver must set
    // receiver_secret_ before SetUp runs. Left empty, the receiver has no key.
    receiver_ =
        std::make_shared<transfer::TransferReceiver>(client_shares, receiver_secret_, pool_);
    client_config.transfer_handler = receiver_;
    // The bulk slot gets the same receiver as transfer_handler, so both ways into the client end
    // in one object that writes into the client's shares.
    auto bulk_slot = std::make_shared<protocols::BulkReceiverSlot>();
    bulk_slot->set(receiver_);
    client_config.bulk_slot = bulk_slot;
    auto client = co_await p2p::TarnNode::start(io_.get_executor(), std::move(client_config));
    if (!client) co_return std::move(client).error();
    client_ = *client;
    // The gate belongs to the running client and can be had only after start(). It is set before
    // the nodes are paired, so it is in place before the first transfer.
    receiver_->set_peer_gate(client_.gate());

    p2p::LocalShare source{"share-src", "Source", src_.string()};
    co_await server_.register_share(std::move(source));
    p2p::LocalShare dest{"share-dst", "Dest", dst_.string()};
    co_await client_.register_share(std::move(dest));
    co_await p2p::testsupport::pair_and_connect(client_, server_);
    co_return std::nullopt;
  }

  asio::awaitable<bool> stop_nodes() {
    co_await p2p::testsupport::stop_both(client_, server_);
    co_return true;
  }

  // Waits until the shutdown is complete, so that the next serve() meets a node that has already
  // stopped. TearDown still stops both nodes afterwards, so stopping has to work on a stopped
  // server as well.
  asio::awaitable<bool> stop_server() {
    co_await server_.shutdown();
    co_await server_.wait_stopped();
    co_return true;
  }

  // Source and target follow the sync pair, not the direction of the bytes: the target "share-src"
  // is the serving side's share, where the files are read, and the source "share-dst" is the
  // requester's share, where they arrive.
  protocols::SendFiles request(std::vector<std::string> files,
                               std::optional<std::string> run_id) const {
    protocols::SendFiles r;
    r.sync_pair_id = "pair-1";
    r.sync_run_id = std::move(run_id);
    r.source_share_id = "share-dst";
    r.target_share_id = "share-src";
    r.files = std::move(files);
    return r;
  }

  // Calls the handler directly instead of sending the request over the connection; just the files
  // themselves travel between the nodes, through the server's command queue. The data_channel
  // input stays null. The call returns once the answer is complete, so tests can check the results
  // straight away.
  protocols::FolderSyncResponse serve(protocols::SendFiles r) {
    SendBackInputs inputs;
    inputs.request = std::move(r);
    inputs.requester = client_.peer_id();
    inputs.shares = server_shares_;
    inputs.commands = server_.commands();
    inputs.pool = pool_;
    inputs.state_dir = tmp_ / "sync";
    inputs.reporter = reporter_;
    return testkit::run_on(io_, handle_send_files(std::move(inputs)));
  }

  testkit::TempDir tmp_;
  fs::path src_;
  fs::path dst_;
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<p2p::ShareTable> server_shares_;
  std::optional<crypto::Key32> receiver_secret_;  // the requester's static key, when it has one
  std::shared_ptr<transfer::TransferReceiver> receiver_;
  std::shared_ptr<SendBackRecordingReporter> reporter_ =
      std::make_shared<SendBackRecordingReporter>();
  p2p::TarnNode server_;
  p2p::TarnNode client_;
  bool started_ = false;
};

// Ten paths cover the ways a file can pass or fail. Three go through: a plain file, a nested one
// and a link to a file inside the share. Seven fail: a folder, a link to a folder, a link leading
// out, a path below such a link, a missing file, a path with ".." and an absolute path.
TEST_F(SendBackTest, EachFileIsSentOrCountedFailedAndTheSentOnesAreRecorded) {
  const std::string big(200'000, 'z');  // compressible: travels zstd-compressed
  write_file(src_ / "a.txt", "alpha");
  write_file(src_ / "docs" / "b.bin", big);
  fs::create_directories(src_ / "folder");
  write_file(tmp_ / "outside" / "secret.txt", "secret");
  fs::create_symlink(src_ / "a.txt", src_ / "inside-link");
  fs::create_symlink(tmp_ / "outside" / "secret.txt", src_ / "outside-link");
  fs::create_directory_symlink(tmp_ / "outside", src_ / "outside-dir");
  fs::create_directory_symlink(src_ / "folder", src_ / "folder-link");

  // "../src/a.txt" would lead back to a file inside the share, yet it must fail: a path with ".."
  // is refused for its form, not for where it ends.
  protocols::FolderSyncResponse answer =
      serve(request({"a.txt", "docs/b.bin", "inside-link", "folder", "folder-link", "outside-link",
                     "outside-dir/secret.txt", "missing.txt", "../src/a.txt", "/etc/passwd"},
                    "run-1"));
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  const auto& counts = std::get<protocols::FilesSent>(answer.data);
  EXPECT_EQ(counts.files_sent, 3u);
  EXPECT_EQ(counts.files_failed, 7u);
  // 5 + 200,000 + 5 = 200,010. The link counts with the size of the file it leads to.
  EXPECT_EQ(counts.bytes_sent, 5u + big.size() + 5u);  // sizes as found, not as compressed

  EXPECT_EQ(read_file(dst_ / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dst_ / "docs" / "b.bin"), big);
  EXPECT_EQ(read_file(dst_ / "inside-link"), "alpha");
  // Checks that a refused path leaves nothing behind on the requester's side, neither a file nor a
  // folder made for it.
  EXPECT_FALSE(fs::exists(dst_ / "outside-link"));
  EXPECT_FALSE(fs::exists(dst_ / "outside-dir"));

  // The request names "pair-1", but the record belongs to the reverse leg and is stored under
  // "pair-1:reverse". Its three entries match files_sent; the seven failed paths must not appear,
  // or they would pass for synced.
  SyncSnapshot snapshot = load_sync_snapshot(tmp_ / "sync", "pair-1:reverse");
  ASSERT_EQ(snapshot.files.size(), 3u);
  // "inside-link" is compared with a.txt: the entry keeps the requested name, while its size and
  // hash describe the content that was sent.
  for (const auto& [path, file] :
       {std::pair{"a.txt", src_ / "a.txt"}, std::pair{"docs/b.bin", src_ / "docs" / "b.bin"},
        std::pair{"inside-link", src_ / "a.txt"}}) {
    ASSERT_TRUE(snapshot.files.contains(path)) << path;
    const FileSyncState& state = snapshot.files.at(path);
    EXPECT_EQ(state.size, fs::file_size(file));
    EXPECT_EQ(state.strong_hash, *blake3_file_hex(file)) << path;
    EXPECT_TRUE(state.content_hash.has_value());
    EXPECT_GT(state.mtime, 0);
    EXPECT_GT(state.synced_at, 0u);
  }
  // The forward leg's own snapshot must stay untouched, so no file for plain "pair-1" may exist.
  EXPECT_FALSE(fs::exists(tmp_ / "sync" / snapshot_file_name("pair-1")));

  // Per file: "transferring" first, then "completed" with its bytes or "failed".
  std::map<std::string, std::vector<FileUpdatedByPath>> by_path;
  // Files of one request run side by side, so events of different files may interleave. Grouping
  // by path gives each file's own sequence, whose order is fixed.
  for (const SyncActivityEvent& event : reporter_->events()) {
    EXPECT_EQ(event.activity_id, "run-1");
    const auto& update = std::get<FileUpdatedByPath>(event.body);
    by_path[update.relative_path].push_back(update);
  }
  // All ten paths are reported, including those refused before a byte was sent, so no file is left
  // without a final state.
  ASSERT_EQ(by_path.size(), 10u);
  for (const auto& [path, updates] : by_path) {
    ASSERT_EQ(updates.size(), 2u) << path;
    EXPECT_EQ(updates[0].state, SyncFileState::kTransferring);
    const bool sent = path == "a.txt" || path == "docs/b.bin" || path == "inside-link";
    EXPECT_EQ(updates[1].state, sent ? SyncFileState::kCompleted : SyncFileState::kFailed) << path;
    EXPECT_EQ(updates[1].error,
              sent ? std::nullopt : std::optional<std::string>("send-back failed"));
  }
  // The completed event carries the original size, 200,000, although the content travels
  // compressed.
  EXPECT_EQ(by_path["docs/b.bin"][1].bytes, big.size());
}

// A requester with a key names it (as hex) and takes nothing unsealed: what is served back to it
// goes sealed, and a request that leaves the key out gets nothing across.
class KeyedSendBackTest : public SendBackTest {
 protected:
  // Set in the constructor because SetUp builds the receiver from this value; setting it in a test
  // body would come too late. The fixed fill gives the same key on every run.
  KeyedSendBackTest() { receiver_secret_.emplace().fill(0x5a); }
};

TEST_F(KeyedSendBackTest, FilesGoSealedTowardTheRequestersKey) {
  const std::string big(200'000, 'z');  // compressible: unsealed it would travel zstd-compressed
  write_file(src_ / "a.txt", "alpha");
  write_file(src_ / "docs" / "b.bin", big);
  // The public key comes from the secret the receiver holds, so what is sealed toward it can be
  // opened there. The request carries it as text, 64 hex digits for 32 bytes.
  const crypto::Key32 pub = crypto::x25519_public_key(*receiver_secret_);
  const std::string key_hex =
      hex_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));

  // The unkeyed request goes first, while dst_ is still empty, so the check that a.txt did not
  // arrive means something.
  protocols::SendFiles unkeyed = request({"a.txt"}, std::nullopt);
  protocols::FolderSyncResponse refused = serve(std::move(unkeyed));
  ASSERT_TRUE(refused.success) << refused.error.value_or("");
  // The fields are files sent, bytes sent and files failed. The answer as a whole still succeeds:
  // a file the receiver turns down is a failed file, not a failed request.
  EXPECT_EQ(std::get<protocols::FilesSent>(refused.data), (protocols::FilesSent{0, 0, 1}));
  EXPECT_FALSE(fs::exists(dst_ / "a.txt"));

  protocols::SendFiles keyed = request({"a.txt", "docs/b.bin"}, std::nullopt);
  keyed.requester_x25519_public_key = key_hex;
  protocols::FolderSyncResponse answer = serve(std::move(keyed));
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  // Two files and 5 + 200,000 = 200,005 bytes: sealing does not change the size that is counted.
  EXPECT_EQ(std::get<protocols::FilesSent>(answer.data),
            (protocols::FilesSent{2, 5 + big.size(), 0}));
  EXPECT_EQ(read_file(dst_ / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dst_ / "docs" / "b.bin"), big);
}

TEST_F(SendBackTest, WithoutRunIdNothingIsReportedAndAReverseLegRecordsTheForwardOne) {
  write_file(src_ / "a.txt", "alpha");
  protocols::SendFiles r = request({"a.txt"}, std::nullopt);
  // The opposite of "pair-9:reverse" is "pair-9": the suffix is taken off, not added a second
  // time. The snapshot is therefore looked up under the plain id below.
  r.sync_pair_id = "pair-9:reverse";
  protocols::FolderSyncResponse answer = serve(std::move(r));
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  EXPECT_EQ(std::get<protocols::FilesSent>(answer.data), (protocols::FilesSent{1, 5, 0}));
  EXPECT_TRUE(reporter_->events().empty());
  EXPECT_TRUE(load_sync_snapshot(tmp_ / "sync", "pair-9").files.contains("a.txt"));
  EXPECT_EQ(read_file(dst_ / "a.txt"), "alpha");
}

// The three requests share one reporter_, so the events of all of them are still there for the
// check at the end.
TEST_F(SendBackTest, EmptyListsUnknownSharesAndAStoppedNode) {
  protocols::FolderSyncResponse empty = serve(request({}, "run-1"));
  ASSERT_TRUE(empty.success);
  EXPECT_EQ(std::get<protocols::FilesSent>(empty.data), (protocols::FilesSent{0, 0, 0}));
  // With nothing sent there is nothing to record, so not even the snapshot directory is created.
  EXPECT_FALSE(fs::exists(tmp_ / "sync"));

  protocols::SendFiles unknown = request({"a.txt"}, "run-1");
  unknown.target_share_id = "nope";
  EXPECT_EQ(serve(std::move(unknown)).error, "Target share not found");

  // Once the node takes no more commands, the whole answer fails.
  write_file(src_ / "a.txt", "alpha");
  testkit::run_on(io_, stop_server());
  protocols::FolderSyncResponse closed = serve(request({"a.txt", "missing"}, "run-1"));
  EXPECT_FALSE(closed.success);
  EXPECT_EQ(closed.error, "Failed to dispatch send-back transfer");
  EXPECT_FALSE(fs::exists(dst_ / "a.txt"));
  std::vector<std::optional<std::string>> errors;
  // Collects the failure texts of a.txt alone; the path "missing" has no file behind it, so its
  // failure would say nothing about the closed queue.
  for (const SyncActivityEvent& event : reporter_->events()) {
    const auto& update = std::get<FileUpdatedByPath>(event.body);
    if (update.relative_path == "a.txt" && update.state == SyncFileState::kFailed) {
      errors.push_back(update.error);
    }
  }
  // Exactly one entry also shows that the earlier request for an unknown share, which named a.txt
  // under the same run id, reported no failure for it.
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"send-back channel closed"}));
}

// A job that throws fails only its own file: the file is counted and reported failed, with the
// job's warning, and the other files go on.
TEST_F(SendBackTest, AJobThatThrowsFailsItsFileWithItsWarning) {
  // The fault hook outlives the test, and a failed ASSERT_ leaves the body early. The destructor
  // clears the hook on every way out, so later tests do not run into it.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  write_file(src_ / "a.txt", "alpha");
  write_file(src_ / "b.txt", "beta");
  struct Case {
    const char* label;
    const char* warning;
  };
  // One case for each job a file passes through: examining, hashing and preparing. The "{}" in a
  // warning stands for the path and is filled in below.
  const Case cases[] = {
      {"send-back examine", "[FolderSync] SendFiles failed to stat {} (vanished?): injected"},
      {"send-back hash", "[FolderSync] SendFiles hash task failed for {}: injected"},
      {"send-back prepare", "[FolderSync] SendFiles prepare task failed for {}: injected"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // reporter_ keeps events across rounds, so each round gets a run id of its own, "run-1" to
    // "run-3", and the filter below picks out its events.
    const std::string run_id = "run-" + std::to_string(++round);
    // Throws only in the job under test, so a file gets through the earlier jobs and fails at the
    // intended one. The label is copied into the lambda, which owns it for as long as the hook is
    // set.
    set_blocking_job_fault_for_testing([label = std::string(c.label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    // A new capture for each round, so the count of one matching line per file is not mixed with
    // other rounds.
    testkit::LogCapture log;
    protocols::FolderSyncResponse answer = serve(request({"a.txt", "b.txt"}, run_id));
    set_blocking_job_fault_for_testing(nullptr);
    ASSERT_TRUE(answer.success) << answer.error.value_or("");
    // Both files run the faulty job, so both fail; had the first failure ended the request, the
    // second would not be counted and reported as well.
    EXPECT_EQ(std::get<protocols::FilesSent>(answer.data), (protocols::FilesSent{0, 0, 2}));
    for (const char* path : {"a.txt", "b.txt"}) {
      std::string line = c.warning;
      // Replaces the two characters "{}" with the path, giving for example "SendFiles hash task
      // failed for a.txt: injected" at the end of the line.
      line.replace(line.find("{}"), 2, path);
      EXPECT_EQ(log.matching(line).size(), 1u) << line;
      std::vector<SyncFileState> states;
      for (const SyncActivityEvent& event : reporter_->events()) {
        const auto& update = std::get<FileUpdatedByPath>(event.body);
        if (event.activity_id == run_id && update.relative_path == path) {
          states.push_back(update.state);
        }
      }
      EXPECT_EQ(states,
                (std::vector<SyncFileState>{SyncFileState::kTransferring, SyncFileState::kFailed}))
          << path;
    }
  }
  // Without the fault the same files go through.
  protocols::FolderSyncResponse answer = serve(request({"a.txt", "b.txt"}, "run-after"));
  // Shows that the failed rounds left nothing behind that would keep the same files from being
  // sent, such as a slot still held.
  ASSERT_TRUE(answer.success);
  EXPECT_EQ(std::get<protocols::FilesSent>(answer.data).files_sent, 2u);
}

// The same pair and path are used twice: the ids must differ, or two sends of one file could not
// be told apart. The path goes in unchanged, with its slash and space.
TEST(SendBackTransferId, NamesThePairAFreshUuidAndThePath) {
  const std::string a = new_send_back_transfer_id("pair-1", "docs/a b.txt");
  const std::string b = new_send_back_transfer_id("pair-1", "docs/a b.txt");
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.starts_with("sync-sendback-pair-1-"));
  ASSERT_TRUE(a.ends_with("-docs/a b.txt"));
  // A UUID in text form has 36 characters, grouped 8-4-4-4-12. Index 8 is thus the first dash,
  // index 14 the version digit and index 19 the variant digit, which is 8, 9, a or b.
  const std::string uuid = a.substr(std::string("sync-sendback-pair-1-").size(), 36);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::sync
