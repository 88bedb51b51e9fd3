/*
 * These tests drive FolderSyncServing::handle against real folders in a temporary directory, a
 * real share table and a real blocking pool, and check both the answers and what is left on disk.
 * The fixture registers share "s1", and ask() runs one request to its end. Two tests leave that
 * plain path: one builds a pool with a single worker and holds it, to see which work waits there,
 * and others install a fault hook that is called with the label of a pool job, to observe or break
 * one chosen job. That hook outlives a test unless it is reset, so such tests clear it on the way
 * out.
 */
#include "core/sync/serving/folder_sync_serving.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// The table and the share are taken by value, so the coroutine frame owns both while
// register_share is suspended.
boost::asio::awaitable<bool> register_share_folder_sync_serving(
    std::shared_ptr<p2p::ShareTable> table, p2p::LocalShare share) {
  co_await table->register_share(std::move(share));
  co_return true;
}

// Shared setup: one registered share "s1" and a serving object without a reporter, so nothing is
// reported unless a test replaces serving_. tmp_ is declared first: it exists before the
// constructor body writes into it and is destroyed after the pool and the serving object.
class FolderSyncServingTest : public ::testing::Test {
 protected:
  FolderSyncServingTest() {
    // The folder starts with two entries, the directory "old" and "old/f.txt" in it; the delete
    // tests rely on both.
    fs::create_directories(tmp_ / "share" / "old");
    std::ofstream(tmp_ / "share" / "old" / "f.txt") << "f";
    table_ = std::make_shared<p2p::ShareTable>();
    pool_ = std::make_shared<BlockingPool>(2, 16);
    serving_ = std::make_shared<FolderSyncServing>(table_, pool_, tmp_ / "sync",
                                                   std::make_shared<p2p::CommandQueue>(1));
    p2p::LocalShare share{"s1", "Share", (tmp_ / "share").string()};
    testkit::run_sync(register_share_folder_sync_serving(table_, std::move(share)));
  }
  // Blocks until the answer is there, so it can't be used while the test itself holds the pool's
  // workers.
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
  // The manifest lists no files, so there is nothing this side could need from the requester.
  EXPECT_TRUE(std::get<protocols::SyncPlan>(plan.data).files_needed.empty());

  // The directory is named ahead of the file inside it. A count of 2 and a missing "old" show that
  // this order still removes both, although the directory is not empty when its name is reached in
  // the list.
  protocols::DeleteFiles deletes{"pair-1", std::nullopt, "s1", {"old", "old/f.txt"}};
  protocols::FolderSyncResponse deleted = ask(deletes);
  ASSERT_TRUE(deleted.success);
  EXPECT_EQ(std::get<protocols::FilesDeleted>(deleted.data).deleted_count, 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "share" / "old"));

  // No run id is given here, and the request is acknowledged all the same.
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
  // "s0" is not registered either, yet other tests are served with it as the source, so it is the
  // target id "nope" that causes the refusal.
  EXPECT_EQ(ask(protocols::SendFiles{
                    "pair-1", std::nullopt, "s0", "nope", {"a"}, std::nullopt, std::nullopt})
                .error,
            "Target share not found");
}

// A share made in a web session is served only while its folder still resolves to itself.
// Resolving it walks the file system, so it happens on the pool: while the pool is busy the
// answer waits and the loop stays free. A share whose folder is still its own is served.
TEST_F(FolderSyncServingTest, ASessionShareIsCheckedOnThePoolAndRefusedOnceMoved) {
  fs::create_directories(tmp_ / "elsewhere");
  // The share's path is itself a link, so it resolves to "elsewhere" and not to itself.
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "moved");
  p2p::LocalShare moved{"s2", "Moved", (tmp_ / "moved").string()};
  moved.exact_folder = true;
  // The path is made canonical first, because the temporary directory may lie behind a link of its
  // own and this share has to count as unmoved.
  p2p::LocalShare exact{"s3", "Exact", fs::canonical(tmp_ / "share").string()};
  exact.exact_folder = true;
  testkit::run_sync(register_share_folder_sync_serving(table_, moved));
  testkit::run_sync(register_share_folder_sync_serving(table_, exact));
  // With one worker, a single held job is enough to keep every later job waiting.
  auto pool = std::make_shared<BlockingPool>(1, 16);
  serving_ = std::make_shared<FolderSyncServing>(table_, pool, tmp_ / "sync",
                                                 std::make_shared<p2p::CommandQueue>(1));
  // Builds one request of each kind that touches the target folder. The delete names a file that
  // does not exist and the send list is empty, so serving them needs no further setup.
  const auto requests_for = [](const std::string& share) {
    protocols::SyncManifest manifest;
    manifest.sync_pair_id = "pair-1";
    manifest.direction = "push";
    manifest.source_share_id = "s0";
    manifest.target_share_id = share;
    return std::vector<protocols::FolderSyncRequest>{
        manifest, protocols::DeleteFiles{"pair-1", std::nullopt, share, {"gone.txt"}},
        protocols::SendFiles{"pair-1", std::nullopt, "s0", share, {}, std::nullopt, std::nullopt}};
  };
  const std::string refusal = "Share folder " + moved.path + " now resolves to " +
                              fs::canonical(tmp_ / "elsewhere").string() +
                              ": it became a link or was moved";
  for (protocols::FolderSyncRequest& request : requests_for("s2")) {
    SCOPED_TRACE(request.index());
    // The job waits on a shared_future because that can be copied into the lambda; it keeps the
    // worker busy until release is set.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    pool->post_detached([held] { held.wait(); });
    boost::asio::io_context io;
    std::optional<protocols::FolderSyncResponse> answer;
    boost::asio::co_spawn(
        io, serving_->handle(peer_, std::move(request)),
        [&answer](std::exception_ptr, protocols::FolderSyncResponse r) { answer = std::move(r); });
    // Until the answer comes or a job waits behind the held one.
    while (!answer && pool->pending() < 2) {
      // poll() leaves the context stopped once it finds no work left, and a stopped context runs
      // nothing until it is restarted.
      if (io.stopped()) io.restart();
      io.poll();
      std::this_thread::yield();
    }
    // The worker is still held at this point, so an answer could only have been made without the
    // pool.
    EXPECT_FALSE(answer) << "the folder was resolved on the loop";
    // The worker has to be freed before run(), since the answer depends on the job queued behind
    // the held one.
    release.set_value();
    io.restart();
    io.run();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error, refusal);
  }
  // The link's target is still empty, so the refused requests wrote nothing through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  for (protocols::FolderSyncRequest& request : requests_for("s3")) {
    SCOPED_TRACE(request.index());
    protocols::FolderSyncResponse answer = ask(std::move(request));
    EXPECT_TRUE(answer.success) << answer.error.value_or("");
  }
}

// Each requested path is looked at in one pool job, its resolution included (finding the
// name's other spelling looks on disk): a path that climbs out of the share is refused from that
// job with its warning, like a missing file, and neither stops the other.
TEST_F(FolderSyncServingTest, SendFilesResolvesEachRequestedPathOnThePool) {
  // Clears the hook on every way out of the test, an exception included, so that it can't act on
  // later tests.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  std::mutex mu;
  std::vector<std::thread::id> looks;
  // The hook may run on either of the two workers, so the list is guarded. Jobs with other labels
  // are let through without being counted.
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    if (label != "send-back examine") return;
    std::lock_guard lock(mu);
    looks.push_back(std::this_thread::get_id());
  });
  testkit::LogCapture log;
  protocols::FolderSyncResponse answer = ask(protocols::SendFiles{"pair-1",
                                                                  std::nullopt,
                                                                  "s0",
                                                                  "s1",
                                                                  {"../outside.txt", "missing.txt"},
                                                                  std::nullopt,
                                                                  std::nullopt});
  // The hook is removed before looks is read without the lock, and while mu and looks, which it
  // refers to, still exist.
  set_blocking_job_fault_for_testing(nullptr);
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  // The request itself succeeds: two paths were asked for and none could be sent, which gives 0, 0
  // and 2.
  EXPECT_EQ(std::get<protocols::FilesSent>(answer.data), (protocols::FilesSent{0, 0, 2}));
  ASSERT_EQ(looks.size(), 2u) << "one look per requested path";
  for (const std::thread::id& id : looks) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(log.matching("[FolderSync] SendFiles invalid path ../outside.txt: ").size(), 1u);
  EXPECT_EQ(log.matching("[FolderSync] SendFiles failed to stat missing.txt (vanished?): ").size(),
            1u);
}

// Records nothing, but is not null, and that is the point: with a null reporter
// begin_inbound_report notes no run, needs_blocking_finish is then false, and there would be no
// blocking report to break.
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
  // The run id is needed for the third case, since only a described run has its plan reported from
  // the pool.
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
  // Each case breaks one stage. The first two replace the answer with an error; the third fails
  // when the plan already exists, so its error is empty and the plan must come back.
  const Case cases[] = {
      {"sync manifest serving", true, "Target scan task failed",
       "[FolderSync] Target scan task panicked: injected"},
      {"sync delete serving", false, "Delete task failed: injected", ""},
      {"sync report finish", true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is copied into the hook, and only the job of that name throws. Setting it again in
    // the next round replaces the hook of the round before.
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
  // The delete was broken before it did its work, so the file it named is still there.
  EXPECT_TRUE(fs::exists(tmp_ / "share" / "old" / "f.txt"));
}

}  // namespace
}  // namespace tarnbeck::sync
