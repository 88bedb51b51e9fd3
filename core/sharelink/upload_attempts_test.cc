#include "core/sharelink/upload_attempts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/sharelink/checkpoint_exposure.h"
#include "core/sharelink/pending_store.h"
#include "core/sharelink/upload_task.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(AttemptBudgetTest, BackOffGrowsToItsCapWhileTheCloudCountGrows) {
  const SteadyTime t0{};
  AttemptBudget budget(true, t0, 0);
  const nanoseconds want[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  SteadyTime now = t0;
  std::uint64_t bytes = 0;
  for (nanoseconds w : want) {
    budget.attempt_started(now, bytes);
    now += 10s;
    bytes += 100;
    auto next = budget.retryable_failure(now, bytes, "boom");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, w);
    now += *next;
  }
}

TEST(AttemptBudgetTest, FlatCloudCountEndsMultipartAfter1800Seconds) {
  const SteadyTime t0{};
  AttemptBudget budget(true, t0, std::nullopt);  // the baseline probe failed: counts as 0
  budget.attempt_started(t0, std::nullopt);
  ASSERT_TRUE(budget.retryable_failure(t0 + 1799s, std::nullopt, "x"));
  budget.attempt_started(t0 + 1800s, 0);
  auto end = budget.retryable_failure(t0 + 1800s, 0, "Failed to upload part 1: HTTP 503");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(),
            (FinalFailure{"network too unstable — no upload progress for 1800s", true}));
}

TEST(AttemptBudgetTest, GrowthSeenAtAProbeRestartsTheBudget) {
  const SteadyTime t0{};
  AttemptBudget budget(true, t0, std::nullopt);
  budget.attempt_started(t0 + 1000s, 5);  // later probe answers a positive count: growth
  EXPECT_TRUE(budget.retryable_failure(t0 + 2700s, std::nullopt, "x"));
  EXPECT_FALSE(budget.retryable_failure(t0 + 2800s, 5, "x"));
}

TEST(AttemptBudgetTest, WithoutMultipartTheAttemptsOwnFailureStandsAndStaysPending) {
  AttemptBudget budget(false, SteadyTime{}, 0);
  EXPECT_EQ(budget.budget(), 0ns);
  budget.attempt_started(SteadyTime{}, 0);
  auto end = budget.retryable_failure(SteadyTime{} + 1s, 0,
                                      "Failed to upload chunk 2: HTTP 503 Service Unavailable");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(),
            (FinalFailure{"Failed to upload chunk 2: HTTP 503 Service Unavailable", true}));
}

TEST(AttemptBudgetTest, WindowsAndBudgetTexts) {
  signaling::ShareLinkUploadRequest r;
  r.chunk_size = 8388608;
  EXPECT_EQ(attempt_window(r), 360s);
  r.multipart = signaling::MultipartConfig{{}, 67108864};
  EXPECT_EQ(attempt_window(r), 1084s);
  // The largest sizes the cloud may send: a window past what a duration holds is the longest.
  r.multipart->part_size = UINT64_MAX;
  EXPECT_EQ(attempt_window(r), nanoseconds::max());
  r.multipart.reset();
  r.chunk_size = 65536ull * 9'300'000'000ull;
  EXPECT_EQ(attempt_window(r), nanoseconds::max());
  r.chunk_size = 65536ull * 9'000'000'000ull;
  EXPECT_EQ(attempt_window(r), std::chrono::seconds(9'000'000'060));
  EXPECT_EQ(budget_text(1800s), "1800s");
  EXPECT_EQ(budget_text(0ns), "0ns");
}

// The signaling messages an upload task sends, in order.
class RecordingSender final : public signaling::SignalingSender {
 public:
  boost::asio::awaitable<Result<void>> send_message(signaling::SignalingMessage message) override {
    sent.push_back(std::move(message));
    co_return ok();
  }
  std::vector<signaling::SignalingMessage> sent;
};

struct ClearFaultHook {
  ~ClearFaultHook() { set_blocking_job_fault_for_testing(nullptr); }
};

// The upload task run to its end; true once it returned.
boost::asio::awaitable<bool> run_to_end(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// A clean-up job that throws is logged like a failed step of its own; the steps after it still
// run and the staging id is let go, so the cloud's next task for it is not refused as a
// duplicate until the agent restarts.
TEST(UploadTaskTest, ACleanUpJobThatThrowsStillLetsTheStagingIdGo) {
  namespace fs = std::filesystem;
  const char* const labels[] = {"share-link pending removal", "share-link exposure probe",
                                "share-link checkpoint removal"};
  for (const char* label : labels) {
    ClearFaultHook reset;
    testkit::TempDir dir;
    const fs::path share = dir / "share";
    fs::create_directories(share);
    auto sender = std::make_shared<RecordingSender>();
    auto ctx = std::make_shared<ShareLinkUploadContext>(ShareLinkUploadContext{
        cloud::new_api_client("http://127.0.0.1:1"), sender, nullptr, dir / "pending",
        std::make_shared<BlockingPool>(1, 8), tasks::EpkGateState{}, 1.0});
    signaling::ShareLinkUploadRequest task;
    task.staging_id = "stage-7";
    task.share_id = "share-1";
    task.path = "missing.txt";  // fails for good: no such file in the share
    task.chunk_size = 1024;
    ASSERT_TRUE(persist_pending_task(ctx->pending_dir, task));
    auto active = std::make_shared<ActiveUploads>();
    ASSERT_TRUE(active->claim(task.staging_id));
    auto running = std::make_shared<std::atomic<std::uint64_t>>(0);
    set_blocking_job_fault_for_testing([label = std::string(label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    auto upload = run_share_link_upload_task(ctx, task, share.string(), nullptr, active,
                                             RunningUnit(running));
    EXPECT_NO_THROW(testkit::run_sync(run_to_end(std::move(upload)))) << label;
    EXPECT_FALSE(active->contains(task.staging_id)) << label;
    EXPECT_EQ(running->load(), 0u) << label;
    ASSERT_EQ(sender->sent.size(), 1u) << label;
    EXPECT_TRUE(std::holds_alternative<signaling::msg::ShareLinkError>(sender->sent[0])) << label;
    // The task file goes unless its own removal was the job that failed.
    EXPECT_EQ(fs::exists(pending_share_link_file(ctx->pending_dir, task.staging_id)),
              std::string_view(label) == "share-link pending removal")
        << label;
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
