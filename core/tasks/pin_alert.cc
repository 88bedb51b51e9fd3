/*
 * Maps the result of applying a heartbeat answer to an optional alert, then to a message, then to
 * one send. The choice and the message are plain functions that need no executor; the last
 * function joins the stages and starts a detached coroutine when there is an alert.
 */
#include "core/tasks/pin_alert.h"

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using crypto::EpkHeartbeatOutcomeKind;
using detail::kHandlerTarget;

std::optional<PinAlertRequest> pin_alert_for(const crypto::EpkHeartbeatOutcome& outcome,
                                             std::optional<std::string> pinned_fingerprint) {
  std::optional<std::string> offered;
  // An empty fingerprint counts as none, so the message carries null and not an empty string.
  if (!outcome.fingerprint.empty()) offered = outcome.fingerprint;
  switch (outcome.kind) {
    case EpkHeartbeatOutcomeKind::kPinned:
      return PinAlertRequest{"first-seen", std::move(pinned_fingerprint), std::move(offered)};
    case EpkHeartbeatOutcomeKind::kPendingKey:
      return PinAlertRequest{"mismatch", std::move(pinned_fingerprint), std::move(offered)};
    case EpkHeartbeatOutcomeKind::kRemovalIgnored:
      // A fingerprint in the outcome is dropped here: pinned "F1" with outcome "F9" gives "F1" and
      // none.
      return PinAlertRequest{"removal-attempted", std::move(pinned_fingerprint), std::nullopt};
    case EpkHeartbeatOutcomeKind::kUnchanged:
    case EpkHeartbeatOutcomeKind::kPendingCleared:
      break;
  }
  return std::nullopt;
}

signaling::SignalingMessage new_epk_pin_alert(const PinAlertRequest& request, WallTime now) {
  const std::int64_t ms = to_unix_millis(now);
  // A time before 1970 gives a negative count; casting -5 to unsigned 64 bits would give
  // 18446744073709551611, so it becomes 0.
  return signaling::msg::EpkPinAlert{request.pinned_fingerprint, request.offered_fingerprint,
                                     request.reason, ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
}

// Request and sender are parameters by value, so the coroutine frame owns them while it is
// suspended; the clock is held by reference.
asio::awaitable<void> forward_epk_pin_alert(PinAlertRequest request,
                                            std::shared_ptr<signaling::SignalingSender> sender,
                                            const Clock& clock) {
  // The request is passed by reference and not moved, because its reason is logged after the send.
  signaling::SignalingMessage message = new_epk_pin_alert(request, clock.wall_now());
  Result<void> sent = co_await sender->send_message(std::move(message));
  if (sent) {
    EP_LOG_INFO(kHandlerTarget, "[EPK] Pin alert emitted (reason: {})", request.reason);
  } else {
    EP_LOG_WARN(kHandlerTarget, "[EPK] Failed to send pin alert: {}", sent.error().to_string());
  }
}

void send_epk_pin_alert(const asio::any_io_executor& ex, const crypto::EpkHeartbeatOutcome& outcome,
                        std::optional<std::string> pinned_fingerprint,
                        std::shared_ptr<signaling::SignalingSender> sender, const Clock& clock) {
  auto request = pin_alert_for(outcome, std::move(pinned_fingerprint));
  if (!request) return;
  spawn_detached(ex, forward_epk_pin_alert(std::move(*request), std::move(sender), clock),
                 "epk pin alert");
}

}  // namespace tarnbeck::tasks
