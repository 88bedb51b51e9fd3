// OVERVIEW: the heartbeat's connectivity state and the delay until the next heartbeat.
//
// The tracker is one per daemon, written by the run loop after every heartbeat and read by the
// status readers (pipe, local web server) behind an asynchronous read-write lock that the owner
// supplies. It is a pure state machine: every instant is passed in (monotonic readings of the
// daemon's clock), so tests step time freely.
//
//   connected --failure--> degraded(n, since) --1800 s of failures--> dormant
//   any --auth failure--> auth_failed(n)       any --success--> connected
//
// Delays (seconds): connected 120; degraded 15, 30, 60, 120, 300 for n = 1..5, then 300;
// dormant 900; auth_failed 30, 120, 600, 1800, 3600 for n = 1..5, then 3600 (n = 0 counts as 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "apps/endpoint/agent/web/status_record.h"

namespace tarnbeck::agent {

// How one heartbeat ended, as the tracker sees it. The debug text is the case name.
enum class HeartbeatOutcome : std::uint8_t {
  kSuccess,
  kTransientFailure,
  kAuthFailure,
  kBindingInvalid
};
std::string_view outcome_name(HeartbeatOutcome outcome);  // "Success", "TransientFailure", ...

enum class ConnectivityKind : std::uint8_t { kConnected, kDegraded, kDormant, kAuthFailed };
std::string_view connectivity_text(ConnectivityKind kind);  // "connected", "degraded", ...

using MonoTime = std::chrono::steady_clock::time_point;

struct ConnectivityState {
  ConnectivityKind kind = ConnectivityKind::kConnected;
  std::uint32_t consecutive_failures = 0;  // degraded and auth_failed only
  MonoTime since{};                        // degraded only: the failure that opened the streak
  bool operator==(const ConnectivityState&) const = default;
};

inline constexpr std::chrono::seconds kDormantAfter{1800};

struct ConnectivityTracker {
  explicit ConnectivityTracker(MonoTime created) : state_entered(created) {}

  ConnectivityState state;
  std::optional<MonoTime> last_success;
  std::optional<MonoTime> last_attempt;
  MonoTime state_entered;
};

// Steps |tracker| with |outcome| at |now|. The caller holds the tracker's write lock.
void record_heartbeat_outcome(ConnectivityTracker& tracker, HeartbeatOutcome outcome, MonoTime now);

// Whole seconds until the next heartbeat for the tracker's current state.
std::uint32_t heartbeat_delay(const ConnectivityTracker& tracker);
std::uint32_t heartbeat_delay(const ConnectivityState& state);

// The consecutive-failure count the status record shows: that of the degraded state, else 0.
std::uint32_t reported_failures(const ConnectivityState& state);

// The tracker as the status shows it. next_retry_in_secs is the state's nominal interval:
// connected 120; degraded 15, 30, 60, 120, 300 by failure count (300 beyond); dormant 900;
// auth_failed 30, 120, 600, 1800, 3600 (3600 beyond), its count not reported. Ages are whole
// seconds, 0 for an instant after |now|, none without the instant.
web::ConnectivityStatus connectivity_status(const ConnectivityTracker& tracker, MonoTime now);

}  // namespace tarnbeck::agent
