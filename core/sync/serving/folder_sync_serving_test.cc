#include "core/sync/serving/folder_sync_serving.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

boost::asio::awaitable<bool> register_share_folder_sync_serving(
    std::shared_ptr<p2p::ShareTable> table, p2p::LocalShare share) {
  co_await table->register_share(std::move(share));
  co_return true;
}

class FolderSyncServingTest : public ::testing::Test {
 protected:
  FolderSyncServingTest() {
    fs::create_directories(tmp_ / "share" / "old");
    std::ofstream(tmp_ / "share" / "old" / "f.txt") << "f";
    table_ = std::make_shared<p2p::ShareTable>();
    pool_ = std::make_shared<BlockingPool>(2, 16);
    serving_ = std::make_shared<FolderSyncServing>(table_, pool_, tmp_ / "sync",
                                                   std::make_shared<p2p::CommandQueue>(1));
    p2p::LocalShare share{"s1", "Share", (tmp_ / "share").string()};
    testkit::run_sync(register_share_folder_sync_serving(table_, std::move(share)));
  }
  protocols::FolderSyncResponse ask(protocols::FolderSyncRequest request) {
    return testkit::run_sync(serving_->handle(peer_, std::move(request)));
  }
  testkit::TempDir tmp_;
  std::shared_ptr<p2p::ShareTable> table_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<FolderSyncServing> serving_;
  p2p::PeerId peer_;
};

TEST_F(FolderSyncServingTest, ServesTheRegisteredShare) {
  protocols::SyncManifest manifest;
  manifest.sync_pair_id = "pair-1";
  manifest.direction = "push";
  manifest.source_share_id = "s0";
  manifest.target_share_id = "s1";
  protocols::FolderSyncResponse plan = ask(manifest);
  ASSERT_TRUE(plan.success) << plan.error.value_or("");
  EXPECT_TRUE(std::get<protocols::SyncPlan>(plan.data).files_needed.empty());

  protocols::DeleteFiles deletes{"pair-1", std::nullopt, "s1", {"old", "old/f.txt"}};
  protocols::FolderSyncResponse deleted = ask(deletes);
  ASSERT_TRUE(deleted.success);
  EXPECT_EQ(std::get<protocols::FilesDeleted>(deleted.data).deleted_count, 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "share" / "old"));

  protocols::FolderSyncResponse done = ask(protocols::SyncComplete{"t-1", std::nullopt, 2, 10});
  ASSERT_TRUE(done.success);
  EXPECT_TRUE(std::get<protocols::SyncCompleted>(done.data).completed);
}

TEST_F(FolderSyncServingTest, UnknownShareIsRefused) {
  protocols::SyncManifest manifest;
  manifest.sync_pair_id = "pair-1";
  manifest.direction = "push";
  manifest.target_share_id = "nope";
  EXPECT_EQ(ask(manifest).error, "Target share not found");
  EXPECT_EQ(ask(protocols::DeleteFiles{"pair-1", std::nullopt, "nope", {"x"}}).error,
            "Target share not found");
  EXPECT_EQ(ask(protocols::SendFiles{
                    "pair-1", std::nullopt, "s0", "nope", {"a"}, std::nullopt, std::nullopt})
                .error,
            "Target share not found");
}

class NullReporter : public SyncActivityReporter {
 public:
  void record_activity(SyncActivityEvent) override {}
  std::set<std::string> active_send_paths(std::string_view) const override { return {}; }
};

// A serving job that throws still gets its request answered: the manifest with the scan's
// failure, the deletes with their own, and a report that fails after the plan keeps the plan.
TEST_F(FolderSyncServingTest, AServingJobThatThrowsIsStillAnswered) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  serving_ = std::make_shared<FolderSyncServing>(table_, pool_, tmp_ / "sync",
                                                 std::make_shared<p2p::CommandQueue>(1),
                                                 std::make_shared<NullReporter>());
  protocols::SyncManifest manifest;
  manifest.sync_pair_id = "pair-1";
  manifest.sync_run_id = "run-1";
  manifest.direction = "push";
  manifest.source_share_id = "s0";
  manifest.target_share_id = "s1";
  const protocols::DeleteFiles deletes{"pair-1", std::nullopt, "s1", {"old/f.txt"}};
  struct Case {
    const char* label;
    bool manifest;
    std::optional<std::string> error;  // none: the plan comes back
    const char* logged;
  };
  const Case cases[] = {
      {"sync manifest serving", true, "Target scan task failed",
       "[FolderSync] Target scan task panicked: injected"},
      {"sync delete serving", false, "Delete task failed: injected", ""},
      {"sync report finish", true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_blocking_job_fault_for_testing([label = std::string(c.label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    testkit::LogCapture log;
    protocols::FolderSyncResponse answer =
        c.manifest ? ask(manifest) : ask(protocols::FolderSyncRequest(deletes));
    EXPECT_EQ(answer.success, !c.error.has_value());
    EXPECT_EQ(answer.error, c.error);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<protocols::SyncPlan>(answer.data));
    }
    if (c.logged[0] != '\0') {
      EXPECT_EQ(log.matching(c.logged).size(), 1u);
    }
  }
  EXPECT_TRUE(fs::exists(tmp_ / "share" / "old" / "f.txt"));
}

}  // namespace
}  // namespace tarnbeck::sync
