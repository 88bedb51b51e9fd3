/*
 * Checks the classification of texts and outcomes with tables, then runs the two state classes
 * through sequences of failures. Within a sequence the steps share one object, so each expected
 * count and delay depends on the steps before it. The log test passes the tracker's results on to
 * log_run_failure() and counts the captured lines per level.
 */
#include "core/sync/engine/failure_class.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace tarnbeck::sync {
namespace {

TEST(FailureClassTest, ClassifiesErrorTexts) {
  // Pairs of near misses show the rules. A transient code counts in capitals but not after "run:
  // ", whereas a blocking marker counts in mid-text but not in capitals. Texts without a match,
  // even the empty one, are transient.
  struct Case {
    std::string text;
    FailureClass want;
  } cases[] = {
      {"send failed: Connection RESET by peer", FailureClass::kConnectivity},
      {"[CODE:PEER_OFFLINE] target has no peer id", FailureClass::kConnectivity},
      {"run: [code:peer_offline] target has no peer id", FailureClass::kTransient},
      {"[CODE:SHARE_TOO_LARGE] manifest", FailureClass::kTransient},
      {"plan refused [code:share_too_large] manifest", FailureClass::kBlocked},
      {"[code:name_collision] a and A; connection reset", FailureClass::kBlocked},
      {"[sync_method_retired] r2", FailureClass::kBlocked},
      {"HTTP 503 Service Unavailable", FailureClass::kConnectivity},
      {"disk full", FailureClass::kTransient},
      {"", FailureClass::kTransient},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_run_result(SyncRunResult(c.text)), c.want) << c.text;
  }
}

TEST(FailureClassTest, ClassifiesOutcomesByTheirCounters) {
  struct Case {
    std::uint64_t total, transient, blocked;
    // The fields are total, transient and blocked. {4, 1, 1} leaves two errors in neither group,
    // which makes the run transient just as the mixture {3, 2, 1} does.
    FailureClass want;
  } cases[] = {
      {0, 0, 0, FailureClass::kClean},     {3, 3, 0, FailureClass::kConnectivity},
      {2, 0, 2, FailureClass::kBlocked},   {3, 2, 1, FailureClass::kTransient},
      {4, 1, 1, FailureClass::kTransient},
  };
  for (const auto& c : cases) {
    SyncRunOutcome o;
    o.errors_total = c.total;
    o.transient_errors = c.transient;
    o.blocked_errors = c.blocked;
    EXPECT_EQ(classify_run_result(SyncRunResult(o)), c.want) << c.total << "/" << c.transient;
  }
}

TEST(FailureClassTest, RetryDelaysPerClass) {
  PairRetryState state;
  const SyncRunResult connectivity = std::string("connection refused");
  const SyncRunResult transient = std::string("disk full");
  const SyncRunResult blocked = std::string("[code:source_empty]");
  struct Step {
    const SyncRunResult* result;
    std::uint32_t delay;
    std::uint32_t count;
  } steps[] = {
      {&connectivity, 15, 1},  {&connectivity, 30, 2},  {&connectivity, 60, 3},
      {&connectivity, 120, 4}, {&connectivity, 300, 5}, {&connectivity, 300, 6},
      {&transient, 15, 1},     {&blocked, 300, 1},      {&blocked, 300, 2},
  };
  std::uint64_t last_generation = 0;
  for (const auto& s : steps) {
    auto plan = state.record_pair_failure("p", *s.result);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->delay_secs, s.delay);
    EXPECT_EQ(plan->count, s.count);
    // Each failure replaces the generation, so a retry planned for the one before is no longer
    // current.
    EXPECT_GT(plan->generation, last_generation);
    last_generation = plan->generation;
  }
  EXPECT_EQ(state.pair_retry_class("p"), FailureClass::kBlocked);
  EXPECT_TRUE(state.is_current_retry("p", last_generation));
  // Another pair's failure moves the generation on; a clean run forgets the pair.
  ASSERT_TRUE(state.record_pair_failure("q", connectivity));
  // q's failure took a higher generation, yet p's entry keeps its own and its pending retry
  // remains valid.
  EXPECT_TRUE(state.is_current_retry("p", last_generation));
  // A default outcome has no errors and so counts as clean.
  EXPECT_FALSE(state.record_pair_failure("p", SyncRunOutcome{}));
  EXPECT_FALSE(state.is_current_retry("p", last_generation));
  EXPECT_EQ(state.pair_retry_class("p"), FailureClass::kClean);
  // Connectivity had reached six before the clean run; 15 s shows that its counter was dropped
  // with the entry.
  EXPECT_EQ(state.record_pair_failure("p", connectivity)->delay_secs, 15u);
  state.clear_pair_retry("q");
  EXPECT_EQ(state.pair_retry_class("q"), FailureClass::kClean);
}

TEST(FailureClassTest, RepeatedFailureLogLevelsOverThirteenRuns) {
  testkit::LogCapture logs;
  RepeatedFailures tracker;
  std::vector<RepeatKind> kinds;
  for (int run = 1; run <= 13; ++run) {
    auto [kind, count] = tracker.track_repeated_failure("p", "connection refused");
    EXPECT_EQ(count, static_cast<std::uint32_t>(run));
    kinds.push_back(kind);
    log_run_failure("[SyncEngine] Pair p failed: connection refused", kind, count);
  }
  // Index i stands for run i + 1, so the milestone of run 12 is at index 11.
  std::vector<RepeatKind> want(13, RepeatKind::kRepeated);
  want[0] = RepeatKind::kNew;
  want[11] = RepeatKind::kMilestone;
  EXPECT_EQ(kinds, want);
  const auto error = logs.matching("ERROR");
  // The count in the text comes from the tracker, so this also checks that 12 was passed through.
  const auto warn = logs.matching("(unchanged for 12 consecutive runs)");
  const auto debug = logs.matching("connection refused (unchanged repeat)");
  ASSERT_EQ(error.size(), 1u);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN"), std::string::npos);
  EXPECT_EQ(debug.size(), 11u);  // runs 2 to 11 and 13
  // Another text starts again; forgetting starts again too.
  EXPECT_EQ(tracker.track_repeated_failure("p", "other").first, RepeatKind::kNew);
  // "other" was recorded just above; without forgetting it, the next call would return kRepeated.
  tracker.forget_repeated_failure("p");
  EXPECT_EQ(tracker.track_repeated_failure("p", "other").first, RepeatKind::kNew);
}

TEST(FailureClassTest, SummaryOfRunFailures) {
  SyncRunOutcome o;
  o.errors_total = 7;
  o.errors = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(summarize_run_failures(o), "7 item(s) failed: a; b; c; d; e; …");
  // As many texts as errors: nothing was left out, so no trailing mark.
  o.errors_total = 2;
  o.errors = {"a", "b"};
  EXPECT_EQ(summarize_run_failures(o), "2 item(s) failed: a; b");
  // Two errors but no kept text: neither the colon nor the mark appears.
  o.errors = {};
  EXPECT_EQ(summarize_run_failures(o), "2 item(s) failed");
}

}  // namespace
}  // namespace tarnbeck::sync
