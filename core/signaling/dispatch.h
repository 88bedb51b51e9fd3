// OVERVIEW: what happens to one received text frame: it is read as a SignalingMessage, logged
// and, for the kinds the agent acts on, turned into one SignalingEvent on the event channel.
// A "pong" only sets the keep-alive flag; kinds the agent only sends, and a "registered" whose
// success is false, show in the debug line and are dropped. Nothing is answered to the cloud.
//
// Log lines (target kSignalingLogTarget) never show a content key ("encryptionKey") or the
// credentials of presigned URLs (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token),
// also not in the raw text of a frame that fails to read.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/signaling/event.h"
#include "core/signaling/message.h"

namespace tarnbeck::signaling {

inline constexpr std::string_view kSignalingLogTarget = "tarnbeck_core::signaling::client";

// |text| with content keys and presigned-URL credentials shown as "<redacted>"; everything else
// stays byte for byte. Works on any text, JSON or not.
std::string mask_signaling_text(std::string_view text);

// Logs |message| by its kind and returns the event it stands for, if any. A "pong" stores true
// into |pong_received| and returns none.
std::optional<SignalingEvent> signaling_event_for(SignalingMessage message,
                                                  std::atomic<bool>& pong_received);

// Reads |text| (one received text frame), logs it and hands its event to |event_tx|, waiting for
// room; a closed channel drops the event silently. Never fails: a frame that does not read is
// logged at warn with the reading error and the masked raw text, and dropped.
// REQUIRES: |text| and |pong_received| outlive the call (await it directly).
boost::asio::awaitable<void> dispatch_signaling_message(
    const std::string& text, std::shared_ptr<SignalingEventChannel> event_tx,
    std::shared_ptr<std::atomic<bool>> pong_received);

}  // namespace tarnbeck::signaling
