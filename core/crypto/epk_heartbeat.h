// OVERVIEW: pinning the organisation key of `TarnSignet` from heartbeat answers.
//
// The first key the cloud offers is pinned (trust on first use). After that the cloud can never
// change or remove the pinned key: a different key is only stored as pending until it is
// accepted locally on the device, and an attempt to remove the key is recorded and ignored.
//
//   pinned state                          heartbeat offers   next state / outcome
//   unpinned                              a key              pinned                 kPinned
//   unpinned                              nothing            unchanged              kUnchanged
//   pinned, no pending key                the pinned key     unchanged              kUnchanged
//   pinned, no pending key                another key        heartbeat pending key  kPendingKey
//   pinned, heartbeat pending key         the same pending   unchanged              kUnchanged
//   pinned, heartbeat pending key         a third key        pending replaced       kPendingKey
//   pinned, heartbeat pending key         the pinned key     pending cleared        kPendingCleared
//   pinned, locally reviewed pending key  any key            unchanged (logged)     kUnchanged
//   pinned                                nothing            removal pending        kRemovalIgnored
//
// The configuration store is reached through EpkConfigAccess, so this library does not depend
// on the configuration module; the daemon adapts its "config.toml" store to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::crypto {

// The key-pinning members of the endpoint configuration.
struct EpkPinState {
  std::optional<std::string> epk_public_key;
  std::optional<std::string> epk_fingerprint;
  std::optional<std::string> epk_pinned_key;
  std::optional<std::string> epk_pinned_fingerprint;
  std::optional<std::string> epk_pinned_at;
  std::optional<std::string> epk_pending_key;
  std::optional<std::string> epk_pending_fingerprint;
  bool epk_pending_heartbeat_managed = false;
  bool epk_removal_pending = false;
  bool operator==(const EpkPinState&) const = default;
};

// Copies between a configuration record with the members above and EpkPinState.
template <class Config>
EpkPinState epk_pin_state_of(const Config& c) {
  return EpkPinState{c.epk_public_key,          c.epk_fingerprint,
                     c.epk_pinned_key,          c.epk_pinned_fingerprint,
                     c.epk_pinned_at,           c.epk_pending_key,
                     c.epk_pending_fingerprint, c.epk_pending_heartbeat_managed,
                     c.epk_removal_pending};
}
template <class Config>
void store_epk_pin_state(const EpkPinState& s, Config& c) {
  c.epk_public_key = s.epk_public_key;
  c.epk_fingerprint = s.epk_fingerprint;
  c.epk_pinned_key = s.epk_pinned_key;
  c.epk_pinned_fingerprint = s.epk_pinned_fingerprint;
  c.epk_pinned_at = s.epk_pinned_at;
  c.epk_pending_key = s.epk_pending_key;
  c.epk_pending_fingerprint = s.epk_pending_fingerprint;
  c.epk_pending_heartbeat_managed = s.epk_pending_heartbeat_managed;
  c.epk_removal_pending = s.epk_removal_pending;
}

// The configuration store as pinning uses it. lock() takes the exclusive configuration lock,
// waiting; unlock() releases it; load() and save() run only between the two. save() writes the
// given members into the whole configuration loaded under the same lock and saves it
// atomically. Each error's message is what the log lines show.
class EpkConfigAccess {
 public:
  virtual ~EpkConfigAccess() = default;
  virtual Result<void> lock() = 0;
  virtual void unlock() = 0;
  virtual Result<EpkPinState> load() = 0;
  virtual Result<void> save(const EpkPinState& state) = 0;
};

enum class EpkHeartbeatOutcomeKind {
  kUnchanged,
  kPinned,
  kPendingKey,
  kPendingCleared,
  kRemovalIgnored
};

struct EpkHeartbeatOutcome {
  EpkHeartbeatOutcomeKind kind = EpkHeartbeatOutcomeKind::kUnchanged;
  std::string fingerprint;  // kPinned, kPendingKey: the offered key's; empty when not base64
  bool operator==(const EpkHeartbeatOutcome&) const = default;
};

// "2024-05-01T12:30:00.250+00:00": UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the
// fewest that represent the instant exactly.
std::string epk_pinned_at_text(std::chrono::system_clock::time_point t);

// Applies the key a heartbeat answer offered (its `epkPublicKey`; absent or null is nothing) to
// the pinned state under the configuration lock, saving only when something changed, and logs
// the decision under "tarnbeck_core::config::sync". Never fails: lock, load and save failures
// are logged and give kUnchanged (except that a removal is reported ignored even when its mark
// could not be saved).
EpkHeartbeatOutcome apply_epk_from_heartbeat(
    EpkConfigAccess& config, const std::optional<std::string>& offered_key,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnbeck::crypto
