// The connectivity tracker: transitions and the schedule of heartbeat delays.
#include "apps/endpoint/agent/daemon/connectivity.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tarnbeck::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using O = HeartbeatOutcome;

struct Step {
  O outcome;
  seconds at;              // since the tracker was created
  std::uint32_t delay;     // expected delay after this step
  ConnectivityKind state;  // expected state after it
};

struct Schedule {
  const char* name;
  std::vector<Step> steps;
};

TEST(ConnectivityTest, DelaySchedules) {
  using K = ConnectivityKind;
  const std::vector<Schedule> schedules = {
      {"success stays connected", {{O::kSuccess, seconds(0), 120, K::kConnected}}},
      {"transient failures back off to 300",
       {{O::kTransientFailure, seconds(0), 15, K::kDegraded},
        {O::kTransientFailure, seconds(15), 30, K::kDegraded},
        {O::kTransientFailure, seconds(45), 60, K::kDegraded},
        {O::kTransientFailure, seconds(105), 120, K::kDegraded},
        {O::kTransientFailure, seconds(225), 300, K::kDegraded},
        {O::kTransientFailure, seconds(525), 300, K::kDegraded},
        {O::kTransientFailure, seconds(1799), 300, K::kDegraded},
        {O::kTransientFailure, seconds(1800), 900, K::kDormant},
        {O::kTransientFailure, seconds(2700), 900, K::kDormant},
        {O::kSuccess, seconds(3600), 120, K::kConnected}}},
      {"auth failures back off to an hour",
       {{O::kAuthFailure, seconds(0), 30, K::kAuthFailed},
        {O::kAuthFailure, seconds(30), 120, K::kAuthFailed},
        {O::kAuthFailure, seconds(150), 600, K::kAuthFailed},
        {O::kTransientFailure, seconds(750), 600, K::kAuthFailed},  // keeps n = 3
        {O::kAuthFailure, seconds(1350), 1800, K::kAuthFailed},
        {O::kAuthFailure, seconds(3150), 3600, K::kAuthFailed},
        {O::kAuthFailure, seconds(6750), 3600, K::kAuthFailed},
        {O::kSuccess, seconds(10350), 120, K::kConnected}}},
      {"binding invalid always 30",
       {{O::kBindingInvalid, seconds(0), 30, K::kAuthFailed},
        {O::kBindingInvalid, seconds(30), 30, K::kAuthFailed},
        {O::kAuthFailure, seconds(60), 30, K::kAuthFailed}}},  // n from 0 to 1
      {"auth failure while dormant",
       {{O::kTransientFailure, seconds(0), 15, K::kDegraded},
        {O::kTransientFailure, seconds(2000), 900, K::kDormant},
        {O::kAuthFailure, seconds(2900), 30, K::kAuthFailed}}},
  };
  for (const auto& schedule : schedules) {
    const MonoTime t0{};
    ConnectivityTracker tracker(t0);
    for (std::size_t i = 0; i < schedule.steps.size(); ++i) {
      const Step& s = schedule.steps[i];
      record_heartbeat_outcome(tracker, s.outcome, t0 + s.at);
      EXPECT_EQ(heartbeat_delay(tracker), s.delay) << schedule.name << " step " << i;
      EXPECT_EQ(tracker.state.kind, s.state) << schedule.name << " step " << i;
    }
  }
}

TEST(ConnectivityTest, DormantNeedsWholeSeconds) {
  const MonoTime t0{};
  ConnectivityTracker tracker(t0);
  record_heartbeat_outcome(tracker, O::kTransientFailure, t0);
  record_heartbeat_outcome(tracker, O::kTransientFailure, t0 + milliseconds(1799900));
  EXPECT_EQ(tracker.state.kind, ConnectivityKind::kDegraded);
  EXPECT_EQ(reported_failures(tracker.state), 2u);
}

TEST(ConnectivityTest, InstantsAndStateEntered) {
  const MonoTime t0{};
  ConnectivityTracker tracker(t0);
  EXPECT_FALSE(tracker.last_attempt);
  record_heartbeat_outcome(tracker, O::kTransientFailure, t0 + seconds(10));
  EXPECT_EQ(tracker.state_entered, t0 + seconds(10));
  EXPECT_FALSE(tracker.last_success);
  // A changed count in the same state does not move state_entered.
  record_heartbeat_outcome(tracker, O::kTransientFailure, t0 + seconds(25));
  EXPECT_EQ(tracker.state_entered, t0 + seconds(10));
  EXPECT_EQ(tracker.last_attempt, t0 + seconds(25));
  record_heartbeat_outcome(tracker, O::kSuccess, t0 + seconds(40));
  EXPECT_EQ(tracker.last_success, t0 + seconds(40));
  EXPECT_EQ(tracker.state_entered, t0 + seconds(40));
  EXPECT_EQ(reported_failures(tracker.state), 0u);
}

TEST(ConnectivityTest, CountersSaturate) {
  const MonoTime t0{};
  ConnectivityTracker tracker(t0);
  tracker.state = {ConnectivityKind::kAuthFailed, std::numeric_limits<std::uint32_t>::max(), {}};
  record_heartbeat_outcome(tracker, O::kAuthFailure, t0);
  EXPECT_EQ(tracker.state.consecutive_failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(heartbeat_delay(tracker), 3600u);
}

TEST(ConnectivityTest, Texts) {
  EXPECT_EQ(outcome_name(O::kTransientFailure), "TransientFailure");
  EXPECT_EQ(outcome_name(O::kBindingInvalid), "BindingInvalid");
  EXPECT_EQ(connectivity_text(ConnectivityKind::kAuthFailed), "auth_failed");
  EXPECT_EQ(connectivity_text(ConnectivityKind::kDormant), "dormant");
}

// The tracker as the status record shows it.
TEST(ConnectivityTest, StatusRecordIntervals) {
  const MonoTime now = std::chrono::steady_clock::now();
  struct Case {
    ConnectivityKind state;
    std::uint32_t failures;
    const char* text;
    std::uint32_t shown;
    std::uint64_t retry;
  };
  const Case cases[] = {
      {ConnectivityKind::kConnected, 0, "connected", 0, 120},
      {ConnectivityKind::kDegraded, 1, "degraded", 1, 15},
      {ConnectivityKind::kDegraded, 2, "degraded", 2, 30},
      {ConnectivityKind::kDegraded, 7, "degraded", 7, 300},
      {ConnectivityKind::kDormant, 3, "dormant", 0, 900},
      {ConnectivityKind::kAuthFailed, 3, "auth_failed", 0, 600},
      {ConnectivityKind::kAuthFailed, 9, "auth_failed", 0, 3600},
  };
  for (const Case& c : cases) {
    ConnectivityTracker t(now - std::chrono::seconds(5));
    t.state = ConnectivityState{c.state, c.failures, now - std::chrono::seconds(5)};
    t.last_attempt = now - std::chrono::milliseconds(2500);
    web::ConnectivityStatus s = connectivity_status(t, now);
    EXPECT_EQ(s.state, c.text);
    EXPECT_EQ(s.consecutive_failures, c.shown);
    EXPECT_EQ(s.next_retry_in_secs, c.retry);
    EXPECT_EQ(s.in_current_state_for_secs, 5u);
    EXPECT_FALSE(s.last_success_secs_ago);
    EXPECT_EQ(s.last_attempt_secs_ago, std::optional<std::uint64_t>(2));
  }
}

}  // namespace
}  // namespace tarnbeck::agent
