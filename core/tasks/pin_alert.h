// OVERVIEW: key-pin alerts, the cloud's news of what a heartbeat did to the pinned organisation
// key: a first pin ("first-seen"), a different key offered ("mismatch") or an attempt to remove
// the pin ("removal-attempted"). send_epk_pin_alert turns the outcome of applying a heartbeat
// answer (crypto::apply_epk_from_heartbeat) into at most one short-lived task that sends one
// "epk-pin-alert" through a SignalingSender and logs the result; nobody waits for it and it is
// never retried.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/crypto/epk_heartbeat.h"
#include "core/signaling/sender.h"

namespace tarnbeck::tasks {

struct PinAlertRequest {
  std::string reason;  // "first-seen", "mismatch" or "removal-attempted"
  std::optional<std::string> pinned_fingerprint;
  std::optional<std::string> offered_fingerprint;  // none for "removal-attempted"
  bool operator==(const PinAlertRequest&) const = default;
};

// The alert a heartbeat outcome calls for, or none (unchanged, pending key cleared). kPinned
// gives "first-seen" and kPendingKey "mismatch", both with the offered key's fingerprint (none
// when the outcome holds none); kRemovalIgnored gives "removal-attempted" without one.
std::optional<PinAlertRequest> pin_alert_for(const crypto::EpkHeartbeatOutcome& outcome,
                                             std::optional<std::string> pinned_fingerprint);

// The "epk-pin-alert" message of |request| stamped with |now| (0 before the Unix epoch).
signaling::SignalingMessage new_epk_pin_alert(const PinAlertRequest& request, WallTime now);

// Builds the message at the current time, sends it and logs "[EPK] Pin alert emitted (reason:
// {})" or, when the sender refuses it, warns "[EPK] Failed to send pin alert: {}".
boost::asio::awaitable<void> forward_epk_pin_alert(
    PinAlertRequest request, std::shared_ptr<signaling::SignalingSender> sender,
    const Clock& clock = real_clock());

// Starts forward_epk_pin_alert on |ex| when |outcome| calls for an alert; returns at once.
// REQUIRES: |clock| outlives the task.
void send_epk_pin_alert(const boost::asio::any_io_executor& ex,
                        const crypto::EpkHeartbeatOutcome& outcome,
                        std::optional<std::string> pinned_fingerprint,
                        std::shared_ptr<signaling::SignalingSender> sender,
                        const Clock& clock = real_clock());

}  // namespace tarnbeck::tasks
