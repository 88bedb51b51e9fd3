#include "core/protocols/serving/share_serving.h"

#include <gtest/gtest.h>

#include "core/protocols/serving/serving_test_support.h"
#include "testing/run_sync.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::write_file;

boost::asio::awaitable<bool> register_share(std::shared_ptr<p2p::ShareTable> table,
                                            p2p::LocalShare share) {
  co_await table->register_share(std::move(share));
  co_return true;
}

boost::asio::awaitable<bool> unregister_share(std::shared_ptr<p2p::ShareTable> table,
                                              std::string id) {
  co_await table->unregister_share(std::move(id));
  co_return true;
}

class ShareServingTest : public ::testing::Test {
 protected:
  ShareServingTest() {
    fs::create_directories(tmp_ / "share");
    write_file(tmp_ / "share" / "a.txt", "abc");
    table_ = std::make_shared<p2p::ShareTable>();
    pool_ = std::make_shared<BlockingPool>(2, 16);
    serving_ = std::make_shared<ShareServing>(table_, pool_);
    p2p::LocalShare share{"s1", "Share", (tmp_ / "share").string()};
    testkit::run_sync(register_share(table_, std::move(share)));
  }
  testkit::TempDir tmp_;
  std::shared_ptr<p2p::ShareTable> table_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<ShareServing> serving_;
  p2p::PeerId peer_;
};

TEST_F(ShareServingTest, AnswersFromTheRegisteredShares) {
  BrowseRequest list = BrowseList{"s1", "", 0, 100, std::nullopt};
  BrowseResponse listed = testkit::run_sync(serving_->browse(peer_, std::move(list)));
  ASSERT_TRUE(listed.success);
  ASSERT_EQ(listed.files->size(), 1u);

  FileOpsRequest sum = FileOpsChecksum{"s1", "a.txt"};
  FileOpsResponse summed = testkit::run_sync(serving_->file_ops(peer_, std::move(sum)));
  EXPECT_EQ(summed.checksum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  DownloadRequest get{"s1", "a.txt", std::nullopt, std::nullopt, std::nullopt};
  DownloadResponse got = testkit::run_sync(serving_->download(peer_, std::move(get)));
  EXPECT_EQ(got.data, "YWJj");

  // Peers reach only the basic commands.
  CommandRequest scan{"scan-folder", nlohmann::json{{"shareId", "s1"}, {"path", ""}}};
  CommandResponse refused = testkit::run_sync(serving_->command(peer_, std::move(scan)));
  EXPECT_EQ(refused.error, "Unknown action: scan-folder");

  testkit::run_sync(unregister_share(table_, "s1"));
  DownloadRequest again{"s1", "a.txt", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(testkit::run_sync(serving_->download(peer_, std::move(again))).error,
            "Share not found");
}

}  // namespace
}  // namespace tarnbeck::protocols
