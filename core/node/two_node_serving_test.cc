// Two real nodes over loopback: one serves a share from a temporary folder through
// ShareServing, the other browses, operates on and downloads from it over the peer protocols.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>

#include "core/node/node_test_support.h"
#include "core/node/tarn_node.h"
#include "core/protocols/serving/serving_test_support.h"
#include "core/protocols/serving/share_serving.h"
#include "testing/run_sync.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using testsupport::read_file;
using testsupport::write_file;

// The sha256sum program's digest of |path|.
std::string sha256sum_of(const fs::path& path) {
  // The single quotes hand the shell a path with spaces as one argument. When the pipe cannot be
  // opened or the program prints nothing, the result is an empty string.
  std::string cmd = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[128] = {};
  // The output starts with 64 hex digits, then a space and the file name, so 127 bytes hold the
  // whole digest even when a long path is cut off.
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  std::string out(buf, n);
  return out.substr(0, out.find(' '));
}

// Builds a small share and runs both nodes on the one io_, so the run_on call that waits for the
// client's answer also drives the server's side. The top level of the share holds five entries:
// docs, Zeta, a.txt and the links leak and escape, which point into outside_.
class TwoNodeServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = tmp_ / "share";
    outside_ = tmp_ / "outside";
    fs::create_directories(share_ / "docs");
    fs::create_directories(outside_);
    write_file(share_ / "docs" / "b.txt", "bee");
    write_file(share_ / "a.txt", "alpha");
    fs::create_directories(share_ / "Zeta");
    write_file(outside_ / "secret.txt", "secret");
    fs::create_symlink(outside_ / "secret.txt", share_ / "leak");
    fs::create_directory_symlink(outside_, share_ / "escape");

    // Made before start_nodes, which hands the pool to ShareServing.
    pool_ = std::make_shared<BlockingPool>(2, 64);
    std::optional<Error> failed = testkit::run_on(io_, start_nodes());
    // This one message skips the test, while another start error fails it below. GTEST_SKIP
    // returns from SetUp, so started_ stays false.
    if (failed && failed->message == "the node cannot be started yet") {
      GTEST_SKIP() << failed->message;
    }
    ASSERT_FALSE(failed) << failed->to_string();
    // Set once start_nodes has finished without an error. gtest runs TearDown after a skipped or
    // failed SetUp too, and this flag keeps it from stopping nodes that did not both start.
    started_ = true;
  }

  void TearDown() override {
    if (started_) testkit::run_on(io_, stop_nodes());
  }

  // Starts both nodes, pairs them and connects the client to the server; the error of a node
  // that would not start.
  asio::awaitable<std::optional<Error>> start_nodes() {
    p2p::NodeConfig server_config = p2p::testsupport::loopback_config();
    auto shares = std::make_shared<p2p::ShareTable>();
    server_config.shares = shares;
    // The handler gets the same share table as the node's config, and shares its counter with the
    // fixture, which lets a test change the count while the server runs.
    server_config.share_handler = std::make_shared<ShareServing>(shares, pool_, active_transfers_);
    auto server = co_await p2p::TarnNode::start(io_.get_executor(), std::move(server_config));
    if (!server) co_return std::move(server).error();
    server_ = *server;
    auto client =
        co_await p2p::TarnNode::start(io_.get_executor(), p2p::testsupport::loopback_config());
    if (!client) co_return std::move(client).error();
    client_ = *client;

    // "s1" is the share id that the requests in the tests name.
    p2p::LocalShare share{"s1", "Share", share_.string()};
    co_await server_.register_share(std::move(share));
    co_await p2p::testsupport::pair_and_connect(client_, server_);
    co_return std::nullopt;
  }

  asio::awaitable<bool> stop_nodes() {
    co_await p2p::testsupport::stop_both(client_, server_);
    co_return true;
  }

  // Fails the test when no response comes back at all. A refusal by the server is still a
  // response, with its text in error, and is left to the caller. EXPECT is used because gtest's
  // ASSERT macros cannot return from a function with a result; the empty response lets the test go
  // on.
  BrowseResponse browse(BrowseRequest request) {
    auto r =
        testkit::run_on(io_, client_.send_browse_request(server_.peer_id(), std::move(request)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : BrowseResponse{};
  }
  FileOpsResponse file_ops(FileOpsRequest request) {
    auto r =
        testkit::run_on(io_, client_.send_file_ops_request(server_.peer_id(), std::move(request)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : FileOpsResponse{};
  }
  DownloadResponse download(DownloadRequest request) {
    auto r =
        testkit::run_on(io_, client_.send_download_request(server_.peer_id(), std::move(request)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : DownloadResponse{};
  }
  CommandResponse command(CommandRequest request) {
    auto r =
        testkit::run_on(io_, client_.send_command_request(server_.peer_id(), std::move(request)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : CommandResponse{};
  }

  testkit::TempDir tmp_;
  fs::path share_, outside_;
  // Declared before the nodes: members are destroyed in reverse order, so the nodes go first and
  // the pool, io_ and the temporary folder outlive them.
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_;
  // The server agent's count of running transfers, as its receiver and sends keep it.
  std::shared_ptr<std::atomic<std::uint64_t>> active_transfers_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  p2p::TarnNode server_, client_;
  bool started_ = false;
};

// Folders come before other entries, and docs before Zeta shows that case is ignored, since by
// bytes "Z" sorts ahead of "d".
TEST_F(TwoNodeServingTest, BrowseOrderPagingAndBoundaries) {
  BrowseResponse page = browse(BrowseList{"s1", "", 0, 2, std::nullopt});
  ASSERT_TRUE(page.success) << page.error.value_or("");
  ASSERT_EQ(page.files->size(), 2u);
  EXPECT_EQ((*page.files)[0].name, "docs");
  EXPECT_EQ((*page.files)[1].name, "Zeta");
  // The total counts the whole folder, not the page: two folders, one file and two links.
  EXPECT_EQ(page.total_count, 5u);
  // Pages count from 0, so page 1 of size 2 skips docs and Zeta. The fifth entry, leak, would be
  // on page 2.
  BrowseResponse rest = browse(BrowseList{"s1", "", 1, 2, std::nullopt});
  ASSERT_EQ(rest.files->size(), 2u);
  EXPECT_EQ((*rest.files)[0].name, "a.txt");
  EXPECT_EQ((*rest.files)[1].name, "escape");
  // A link to a folder is listed as a link, among the files, and is not followed to find its type.
  EXPECT_EQ((*rest.files)[1].file_type, FileType::kSymlink);

  EXPECT_EQ(browse(BrowseList{"s1", "../outside", 0, 100, std::nullopt}).error,
            "Path traversal not allowed");
  // No ".." here: the path looks harmless as text and leaves the share through the link.
  EXPECT_EQ(browse(BrowseList{"s1", "escape", 0, 100, std::nullopt}).error,
            "Path traversal not allowed");
}

TEST_F(TwoNodeServingTest, LinksToOutsideAreRefusedForReadWriteCopyAndDelete) {
  EXPECT_EQ(download(DownloadRequest{"s1", "leak", std::nullopt, std::nullopt, std::nullopt}).error,
            "Path traversal not allowed");
  EXPECT_EQ(file_ops(FileOpsChecksum{"s1", "leak"}).error, "Path traversal not allowed");
  EXPECT_EQ(file_ops(FileOpsMkdir{"s1", "escape/new"}).error, "Path traversal not allowed");
  // The two copies cover both ends: first the target lies behind a link, then the source is one.
  EXPECT_EQ(file_ops(FileOpsCopy{"s1", std::nullopt, "a.txt", "escape/a.txt"}).error,
            "Path traversal not allowed");
  EXPECT_EQ(file_ops(FileOpsCopy{"s1", std::nullopt, "leak", "copy.txt"}).error,
            "Path traversal not allowed");
  // Deleting the link itself is refused as well, for a link to a folder and one to a file.
  EXPECT_EQ(file_ops(FileOpsDelete{"s1", "escape"}).error, "Path traversal not allowed");
  EXPECT_EQ(file_ops(FileOpsDelete{"s1", "leak"}).error, "Path traversal not allowed");
  // An error text alone would not show that nothing happened, so the outside folder is looked at
  // too.
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
}

TEST_F(TwoNodeServingTest, ChecksumMatchesSha256sumAndDownloadLimit) {
  std::string content(100000, '\0');
  // The cast keeps the low byte, so i = 37 gives 259, stored as 3. The pattern covers all 256 byte
  // values, zero included.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(share_ / "data.bin", content);
  FileOpsResponse sum = file_ops(FileOpsChecksum{"s1", "data.bin"});
  ASSERT_TRUE(sum.success) << sum.error.value_or("");
  EXPECT_EQ(sum.checksum, sha256sum_of(share_ / "data.bin"));

  write_file(share_ / "big.bin", "");
  // One byte above the limit of 10485760, reached by growing an empty file instead of writing the
  // content.
  fs::resize_file(share_ / "big.bin", 10485761);
  EXPECT_EQ(
      download(DownloadRequest{"s1", "big.bin", std::nullopt, std::nullopt, std::nullopt}).error,
      "File too large (10485761 bytes). Maximum supported: 10485760 bytes");
  // The leading slash is taken relative to the share, so this reads the share's own a.txt.
  DownloadResponse small =
      download(DownloadRequest{"s1", "/a.txt", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(small.success);
  // Base64 of "alpha": five bytes become eight characters, the last one padding.
  EXPECT_EQ(small.data, "YWxwaGE=");
}

TEST_F(TwoNodeServingTest, StatusCarriesRealHostMetrics) {
  CommandResponse status = command(CommandRequest{"get-status", std::nullopt});
  ASSERT_TRUE(status.success) << status.error.value_or("");
  const nlohmann::json& d = *status.data;
  // The real values differ between hosts, so the test asks just for non-zero numbers.
  EXPECT_GT(d["memoryTotal"].get<std::uint64_t>(), 0u);
  EXPECT_GT(d["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(d.contains("cpuUsage"));
  EXPECT_EQ(d["activeTransfers"], 0);
  // The count the peer sees is the server's own, read when it answers.
  active_transfers_->store(3);
  EXPECT_EQ((*command(CommandRequest{"get-status", std::nullopt}).data)["activeTransfers"], 3);
  // Going down from 3 to 1 shows that the answer follows the counter and does not keep its highest
  // value.
  active_transfers_->store(1);
  EXPECT_EQ((*command(CommandRequest{"get-status", std::nullopt}).data)["activeTransfers"], 1);
  // An unknown action is answered with an error text; the request itself still succeeds.
  EXPECT_EQ(command(CommandRequest{"scan-folder", std::nullopt}).error,
            "Unknown action: scan-folder");
}

}  // namespace
}  // namespace tarnbeck::protocols
