#include "core/sharelink/upload_attempts.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(budget_text(1800s), "1800s");
  EXPECT_EQ(budget_text(0ns), "0ns");
}

}  // namespace
}  // namespace tarnbeck::sharelink
