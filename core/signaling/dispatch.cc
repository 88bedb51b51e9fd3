/*
 * Parses a received text frame, writes its log lines and puts at most one event on a channel. The
 * coroutine at the end drives the work: it parses, logs the masked message, then moves the message
 * into signaling_event_for, which picks a handler by the variant's alternative. That handler logs
 * its own line and moves the fields into the event. The channel and the pong flag are the state
 * shared with the caller. Logging has to come before each move, because a moved-from message no
 * longer holds reliable text.
 */
#include "core/signaling/dispatch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "core/base/log.h"
#include "core/base/redact.h"

namespace tarnbeck::signaling {
namespace {

constexpr std::string_view kDispatchTarget = kSignalingLogTarget;

// Inherits from every lambda it is given and pulls their call operators into one overload set, so
// std::visit can choose a handler by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the constructor arguments, since lambda types have no names that
// could be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Two text passes, the second working on the output of the first, so the result has both kinds of
// values replaced. No JSON parser is involved, which is why broken frames can go through it too.
std::string mask_signaling_text(std::string_view text) {
  std::string keyless = redact_json_member(text, "encryptionKey");
  return redact_presigned_credentials(keyless);
}

// Takes the message by value because the handlers strip it: they get mutable references and move
// strings and lists into the event.
std::optional<SignalingEvent> signaling_event_for(SignalingMessage message,
                                                  std::atomic<bool>& pong_received) {
  using Out = std::optional<SignalingEvent>;
  // Each handler spells out its return type, since std::visit needs the same type from all of them
  // and nullopt alone would deduce another. A handler for an exact type wins over the generic one
  // at the end, so a new kind without its own handler compiles and is dropped there. The cast
  // hands std::visit the variant base of the message.
  return std::visit(
      Overloaded{
          [](msg::Registered& m) -> Out {
            if (!m.success) return std::nullopt;
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Registered successfully");
            return SignalingEvent(events::Registered{});
          },
          [](msg::TransferTask& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received transfer task: {} (role: {})",
                        m.task.transfer_id, m.task.role);
            return SignalingEvent(events::TransferTask{std::move(m.task)});
          },
          [](msg::TransferCancel& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received transfer cancel: {}", m.transfer_id);
            return SignalingEvent(events::TransferCancel{std::move(m.transfer_id)});
          },
          [](msg::ShareLinkTask& m) -> Out {
            EP_LOG_INFO(kDispatchTarget,
                        "[Signaling] Received share-link upload task: stagingId={}",
                        m.task.staging_id);
            return SignalingEvent(events::ShareLinkTask{std::move(m.task)});
          },
          [](msg::FileopsRequest& m) -> Out {
            // Logs the id only; the request body goes into the event and is not part of this line.
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received fileops request: {}", m.request_id);
            return SignalingEvent(
                events::FileopsRequest{std::move(m.request_id), std::move(m.request)});
          },
          [](msg::EndpointRequest& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received endpoint request: {} protocol={}",
                        m.request_id, m.protocol);
            return SignalingEvent(
                events::EndpointRequest{std::move(m.request_id), std::move(m.protocol),
                                        std::move(m.request), std::move(m.epk_auth)});
          },
          [](msg::ConnectRequest& m) -> Out {
            EP_LOG_INFO(kDispatchTarget,
                        "[Signaling] Received connect-request {} from endpoint {} peer {}",
                        m.request_id, m.from_endpoint_id, m.peer_id);
            return SignalingEvent(events::ConnectRequest{
                std::move(m.request_id), std::move(m.from_endpoint_id), std::move(m.peer_id),
                std::move(m.multiaddrs), std::move(m.nat)});
          },
          [](msg::ConnectResponse& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received connect-response {} from peer {}",
                        m.request_id, m.peer_id);
            return SignalingEvent(
                events::ConnectResponse{std::move(m.request_id), std::move(m.peer_id),
                                        std::move(m.multiaddrs), std::move(m.nat)});
          },
          [](msg::EpkRotate& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received EPK rotation request (new fp: {})",
                        m.new_fingerprint);
            // The strings are moved, while the timestamp is a plain copy.
            return SignalingEvent(events::EpkRotate{std::move(m.new_public_key),
                                                    std::move(m.new_fingerprint),
                                                    std::move(m.rotation_signature), m.timestamp});
          },
          [](msg::SharesChanged& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received shares-changed ({} shares)",
                        m.shares.size());
            return SignalingEvent(events::SharesChanged{std::move(m.shares)});
          },
          [](msg::ForceLogout&) -> Out {
            EP_LOG_WARN(kDispatchTarget, "[Signaling] Received force-logout from cloud");
            return SignalingEvent(events::ForceLogout{});
          },
          [](msg::SyncManifestUpdated& m) -> Out {
            EP_LOG_INFO(kDispatchTarget,
                        "[Signaling] Received sync-manifest-updated: pair={} peer={} v={}",
                        m.sync_pair_id, m.peer_endpoint_id, m.version);
            return SignalingEvent(events::SyncManifestUpdated{std::move(m.sync_pair_id),
                                                              std::move(m.peer_endpoint_id),
                                                              m.version, std::move(m.r2_key)});
          },
          [](msg::SyncTriggerRequested& m) -> Out {
            EP_LOG_INFO(kDispatchTarget, "[Signaling] Received sync-trigger-requested: pair={}",
                        m.sync_pair_id);
            return SignalingEvent(events::SyncTriggerRequested{std::move(m.sync_pair_id)});
          },
          [&pong_received](msg::Pong&) -> Out {
            EP_LOG_DEBUG(kDispatchTarget, "[Signaling] Pong received");
            // Only ever sets the flag. Clearing it between keep-alive rounds is left to whoever
            // owns it.
            pong_received.store(true);
            return std::nullopt;
          },
          [](msg::Error& m) -> Out {
            EP_LOG_ERROR(kDispatchTarget, "[Signaling] Error: {}", m.message);
            return SignalingEvent(events::Error{std::move(m.message)});
          },
          // Kinds the agent only sends: the debug line is all.
          [](auto&) -> Out { return std::nullopt; },
      },
      static_cast<SignalingMessage::variant&>(message));
}

// The two shared pointers are held by value, so the channel and the flag stay alive while the send
// is suspended. as_tuple makes a failed send come back as an error code instead of an exception.
boost::asio::awaitable<void> dispatch_signaling_message(
    const std::string& text, std::shared_ptr<SignalingEventChannel> event_tx,
    std::shared_ptr<std::atomic<bool>> pong_received) {
  auto parsed = parse_signaling_message(text);
  if (!parsed) {
    // The parse error is masked as well as the raw frame, because it can quote input: an unknown
    // type name, for example, appears in its text.
    EP_LOG_WARN(kDispatchTarget, "[Signaling] Failed to parse message: {} | Raw: {}",
                mask_signaling_text(parsed.error().to_string()), mask_signaling_text(text));
    co_return;
  }
  // Must stay ahead of the next statement, which moves the parsed message away.
  EP_LOG_DEBUG(kDispatchTarget, "[Signaling] Parsed: {}",
               mask_signaling_text(signaling_message_debug(*parsed)));
  // The flag pointer is dereferenced for every readable frame, not just for a pong, so it must not
  // be null.
  std::optional<SignalingEvent> event = signaling_event_for(std::move(*parsed), *pong_received);
  // Returns before the channel is touched, so a pong takes effect even when the channel is closed
  // or full.
  if (!event) co_return;
  // A closed channel (the handler is gone) drops the event without a line.
  auto [ec] = co_await event_tx->async_send(std::move(*event),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace tarnbeck::signaling
