#include "apps/endpoint/agent/daemon/connectivity.h"

#include <array>
#include <limits>

namespace tarnbeck::agent {

namespace {

std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint32_t from_table(const std::array<std::uint32_t, 5>& table, std::uint32_t n) {
  const std::uint32_t index = n == 0 ? 0 : n - 1;
  return index < table.size() ? table[index] : table.back();
}

}  // namespace

std::string_view outcome_name(HeartbeatOutcome outcome) {
  switch (outcome) {
    case HeartbeatOutcome::kSuccess:
      return "Success";
    case HeartbeatOutcome::kTransientFailure:
      return "TransientFailure";
    case HeartbeatOutcome::kAuthFailure:
      return "AuthFailure";
    case HeartbeatOutcome::kBindingInvalid:
      return "BindingInvalid";
  }
  return "Success";
}

std::string_view connectivity_text(ConnectivityKind kind) {
  switch (kind) {
    case ConnectivityKind::kConnected:
      return "connected";
    case ConnectivityKind::kDegraded:
      return "degraded";
    case ConnectivityKind::kDormant:
      return "dormant";
    case ConnectivityKind::kAuthFailed:
      return "auth_failed";
  }
  return "connected";
}

void record_heartbeat_outcome(ConnectivityTracker& tracker, HeartbeatOutcome outcome,
                              MonoTime now) {
  tracker.last_attempt = now;
  if (outcome == HeartbeatOutcome::kSuccess) tracker.last_success = now;

  const ConnectivityState old = tracker.state;
  ConnectivityState next;
  switch (outcome) {
    case HeartbeatOutcome::kSuccess:
      next.kind = ConnectivityKind::kConnected;
      break;
    case HeartbeatOutcome::kTransientFailure:
      switch (old.kind) {
        case ConnectivityKind::kConnected:
          next = {ConnectivityKind::kDegraded, 1, now};
          break;
        case ConnectivityKind::kDegraded: {
          const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - old.since);
          if (whole >= kDormantAfter) {
            next.kind = ConnectivityKind::kDormant;
          } else {
            next = {ConnectivityKind::kDegraded, saturating_inc(old.consecutive_failures),
                    old.since};
          }
          break;
        }
        case ConnectivityKind::kDormant:
          next.kind = ConnectivityKind::kDormant;
          break;
        case ConnectivityKind::kAuthFailed:
          next = old;  // a rejected token stays the story until a success
          break;
      }
      break;
    case HeartbeatOutcome::kAuthFailure:
      next.kind = ConnectivityKind::kAuthFailed;
      next.consecutive_failures =
          old.kind == ConnectivityKind::kAuthFailed ? saturating_inc(old.consecutive_failures) : 1;
      break;
    case HeartbeatOutcome::kBindingInvalid:
      next.kind = ConnectivityKind::kAuthFailed;
      next.consecutive_failures = 0;
      break;
  }
  tracker.state = next;
  if (next.kind != old.kind) tracker.state_entered = now;
}

std::uint32_t heartbeat_delay(const ConnectivityState& state) {
  static constexpr std::array<std::uint32_t, 5> kDegraded{15, 30, 60, 120, 300};
  static constexpr std::array<std::uint32_t, 5> kAuth{30, 120, 600, 1800, 3600};
  switch (state.kind) {
    case ConnectivityKind::kConnected:
      return 120;
    case ConnectivityKind::kDegraded:
      return from_table(kDegraded, state.consecutive_failures);
    case ConnectivityKind::kDormant:
      return 900;
    case ConnectivityKind::kAuthFailed:
      return from_table(kAuth, state.consecutive_failures);
  }
  return 120;
}

std::uint32_t heartbeat_delay(const ConnectivityTracker& tracker) {
  return heartbeat_delay(tracker.state);
}

std::uint32_t reported_failures(const ConnectivityState& state) {
  return state.kind == ConnectivityKind::kDegraded ? state.consecutive_failures : 0;
}

namespace {

std::uint64_t secs_between(MonoTime from, MonoTime now) {
  if (from >= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

}  // namespace

web::ConnectivityStatus connectivity_status(const ConnectivityTracker& tracker, MonoTime now) {
  web::ConnectivityStatus s;
  s.state = std::string(connectivity_text(tracker.state.kind));
  s.consecutive_failures = reported_failures(tracker.state);
  s.next_retry_in_secs = heartbeat_delay(tracker.state);
  if (tracker.last_success) s.last_success_secs_ago = secs_between(*tracker.last_success, now);
  if (tracker.last_attempt) s.last_attempt_secs_ago = secs_between(*tracker.last_attempt, now);
  s.in_current_state_for_secs = secs_between(tracker.state_entered, now);
  return s;
}

}  // namespace tarnbeck::agent
