// OVERVIEW: SignalingEvent, what the signaling client hands the cloud task handler: connection
// changes (connected, disconnected, reconnecting, reconnect refused) and the received messages
// the agent acts on, each owning its payload. Events travel, in the order they happen, on one
// bounded SignalingEventChannel (capacity kSignalingEventCapacity) that the daemon creates; the
// client holds it shared and the handler is its only receiver. A full channel holds the
// connection back; a closed one makes the client drop its events silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/async/channel.h"
#include "core/cloud/records/transfer_task.h"
#include "core/crypto/epk_records.h"
#include "core/signaling/message.h"
#include "core/signaling/nat_offer.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::signaling {

namespace events {

// A WebSocket handshake succeeded (first connection or reconnect).
struct Connected {
  bool operator==(const Connected&) const = default;
};
// A connection ended.
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// A reconnect attempt starts; the first attempt after a loss is 1.
struct Reconnecting {
  std::uint32_t attempt = 0;
  bool operator==(const Reconnecting&) const = default;
};
// The server rejected a reconnect (HTTP 401, 403 or 404) and reconnecting stopped.
struct ReconnectFailed {
  bool operator==(const ReconnectFailed&) const = default;
};
// "registered" with success true arrived.
struct Registered {
  bool operator==(const Registered&) const = default;
};
struct TransferTask {
  cloud::TransferTask task;
  bool operator==(const TransferTask&) const = default;
};
struct TransferCancel {
  std::string transfer_id;
  bool operator==(const TransferCancel&) const = default;
};
struct ShareLinkTask {
  ShareLinkUploadRequest request;
  bool operator==(const ShareLinkTask&) const = default;
};
// Never produced by the client; the handler ignores it.
struct SignatureUpdate {
  SignatureUpdateEvent update;
  bool operator==(const SignatureUpdate&) const = default;
};
struct FileopsRequest {
  std::string request_id;
  nlohmann::json request;
  bool operator==(const FileopsRequest&) const = default;
};
struct EndpointRequest {
  std::string request_id;
  std::string protocol;
  nlohmann::json request;
  std::optional<crypto::EpkAuthEnvelope> epk_auth;
  bool operator==(const EndpointRequest&) const = default;
};
// "targetEndpointId" of the message is not carried.
struct ConnectRequest {
  std::string request_id;
  std::string from_endpoint_id;
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  std::optional<NatTraversalOffer> nat;
  bool operator==(const ConnectRequest&) const = default;
};
// "fromEndpointId" and "targetEndpointId" of the message are not carried.
struct ConnectResponse {
  std::string request_id;
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  std::optional<NatTraversalOffer> nat;
  bool operator==(const ConnectResponse&) const = default;
};
struct EpkRotate {
  std::string new_public_key;
  std::string new_fingerprint;
  std::string rotation_signature;
  std::uint64_t timestamp = 0;
  bool operator==(const EpkRotate&) const = default;
};
struct SharesChanged {
  std::vector<SharesChangedEntry> shares;
  bool operator==(const SharesChanged&) const = default;
};
struct ForceLogout {
  bool operator==(const ForceLogout&) const = default;
};
struct SyncManifestUpdated {
  std::string sync_pair_id;
  std::string peer_endpoint_id;
  std::int64_t version = 0;
  std::string r2_key;
  bool operator==(const SyncManifestUpdated&) const = default;
};
struct SyncTriggerRequested {
  std::string sync_pair_id;
  bool operator==(const SyncTriggerRequested&) const = default;
};
// "error" arrived from the cloud.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace events

struct SignalingEvent
    : std::variant<events::Connected, events::Disconnected, events::Reconnecting,
                   events::ReconnectFailed, events::Registered, events::TransferTask,
                   events::TransferCancel, events::ShareLinkTask, events::SignatureUpdate,
                   events::FileopsRequest, events::EndpointRequest, events::ConnectRequest,
                   events::ConnectResponse, events::EpkRotate, events::SharesChanged,
                   events::ForceLogout, events::SyncManifestUpdated, events::SyncTriggerRequested,
                   events::Error> {
  using variant::variant;
};

inline constexpr std::size_t kSignalingEventCapacity = 100;

// The event channel: many senders (the client's tasks), one receiver (the cloud task handler).
using SignalingEventChannel = Channel<SignalingEvent>;

// A new event channel of capacity kSignalingEventCapacity.
inline std::shared_ptr<SignalingEventChannel> make_signaling_event_channel() {
  return std::make_shared<SignalingEventChannel>(kSignalingEventCapacity);
}

}  // namespace tarnbeck::signaling
