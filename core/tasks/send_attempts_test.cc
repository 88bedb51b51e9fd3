#include "core/tasks/send_attempts.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnbeck::tasks {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(StallWindow, GrowsWithTheSendsAgeBetweenItsBounds) {
  const struct {
    seconds elapsed;
    seconds window;
  } cases[] = {
      {seconds(0), seconds(1800)},     {hours(5) - seconds(1), seconds(1800)},
      {hours(5), seconds(1800)},       {hours(10), seconds(3600)},
      {seconds(36009), seconds(3600)}, {hours(60), seconds(21600)},
      {hours(100), seconds(21600)},    {seconds(-5), seconds(1800)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stall_window(c.elapsed), c.window) << c.elapsed.count();
  }
}

TEST(RetryDelay, PeerToPeerDoublesToAMinuteObjectStoreStepsToFiveMinutes) {
  const std::vector<int> p2p = {10, 20, 40, 60, 60, 60};
  const std::vector<int> r2 = {10, 60, 300, 300, 300, 300};
  for (std::uint32_t n = 0; n < p2p.size(); ++n) {
    EXPECT_EQ(retry_delay(false, n).count(), p2p[n]) << n;
    EXPECT_EQ(retry_delay(true, n).count(), r2[n]) << n;
  }
  EXPECT_EQ(retry_delay(false, 4'000'000'000u).count(), 60);
}

TEST(SendAttempts, TerminalErrorEndsAtOnceWithoutRetries) {
  SendAttempts attempts(false);
  const AttemptDecision d =
      attempts.after_failure("Nothing to transfer: the folder contains no files", 0, seconds(0));
  EXPECT_FALSE(d.retry);
  EXPECT_EQ(d.retry_count, 0u);
  EXPECT_EQ(d.final_error, "Nothing to transfer: the folder contains no files");
}

// A send that never progresses: the waits of its schedule, then the first failure at or past
// 1800 s ends it with the last error inside the final one.
TEST(SendAttempts, StalledSendGivesUpAfterItsWindowOnATestClock) {
  for (bool object_store : {false, true}) {
    SendAttempts attempts(object_store);
    seconds now(0);
    std::vector<std::int64_t> waits;
    AttemptDecision d;
    for (int i = 0;; ++i) {
      d = attempts.after_failure("connection reset " + std::to_string(i), 0, now);
      if (!d.retry) break;
      waits.push_back(d.delay.count());
      now += d.delay;
    }
    EXPECT_GE(now, seconds(1800));
    EXPECT_LT(now - seconds(waits.back()), seconds(1800));
    EXPECT_EQ(d.final_error, "no transfer progress for 30m - last error: connection reset " +
                                 std::to_string(waits.size()));
    EXPECT_EQ(d.retry_count, waits.size());
    const std::vector<std::int64_t> head(waits.begin(), waits.begin() + 4);
    EXPECT_EQ(head, object_store ? std::vector<std::int64_t>({10, 60, 300, 300})
                                 : std::vector<std::int64_t>({10, 20, 40, 60}));
  }
}

TEST(SendAttempts, ProgressKeepsTheSendAliveAndAStallLaterUsesTheWiderWindow) {
  SendAttempts attempts(false);
  // Progress at every failure for nine hours keeps it retrying.
  std::uint64_t progress = 0;
  seconds now(0);
  while (now < hours(9)) {
    progress += 100;
    ASSERT_TRUE(attempts.after_failure("timed out", progress, now).retry) << now.count();
    now += seconds(60);
  }
  // Then no more progress (the last rise was at 9 h - 60 s): at 9.5 h the quiet time is still
  // inside the window, at 10 h the window is 3600 s and the send ends.
  EXPECT_TRUE(attempts.after_failure("timed out", progress, seconds(34200)).retry);
  const AttemptDecision d = attempts.after_failure("reset", progress, hours(10));
  EXPECT_FALSE(d.retry);
  EXPECT_EQ(d.final_error, "no transfer progress for 60m - last error: reset");
}

TEST(SendAttempts, ProgressBelowTheBestSeenDoesNotCount) {
  SendAttempts attempts(false);
  ASSERT_TRUE(attempts.after_failure("e", 500, seconds(100)).retry);
  // A later attempt that got less far than the best one is no progress.
  EXPECT_FALSE(attempts.after_failure("e", 400, seconds(1900)).retry);
}

}  // namespace
}  // namespace tarnbeck::tasks
