// OVERVIEW: the scope a sync pair's signed authorisation (kind "sync") must carry, seen from
// the three places that check one: an outbound pair of the heartbeat answer (forward or
// ":reverse" leg), an inbound pair, and a shuttle receipt. The callers then have the pair's
// authorisation verified through the key-pinning gate (EpkGateState::task_auth_error_message)
// against the task id and scope given here.
//
// The scope is an object of 13 keys: the source and target endpoint id, peer id, X25519 key and
// share id, "direction", "syncDelete", "scheduleSecs" and "maxBandwidthMbps" (null when the pair
// has none) and "syncMethod" ("p2p" when the pair has none). A pair id ending in ":reverse"
// names the reverse leg of a bidirectional pair, authorised by the forward pair's
// authorisation (the id without the suffix).
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/sync_pair.h"

namespace tarnbeck::tasks {

// This endpoint as the sync scopes name it.
struct OwnSyncIdentity {
  std::string endpoint_id;
  std::string peer_id;         // text form
  std::string x25519_key_b64;  // base64
};

// One side of a sync scope: its endpoint id, peer id, X25519 key and share id, each a text or
// null.
struct SyncScopeSide {
  nlohmann::json endpoint_id, peer_id, x25519, share_id;
};

// The 13-key scope object with |source| and |target| in their columns and the pair's values
// ("scheduleSecs" and "maxBandwidthMbps" null when absent, "syncMethod" "p2p" when absent).
nlohmann::json sync_scope_object(const SyncScopeSide& source, const SyncScopeSide& target,
                                 const std::string& direction, bool sync_delete,
                                 std::optional<std::uint32_t> schedule_secs,
                                 std::optional<std::uint32_t> max_bandwidth_mbps,
                                 const std::optional<std::string>& sync_method);

struct SyncAuthExpectation {
  std::string task_id;
  nlohmann::json scope;
};

// The forward column (this endpoint is the source) or, for a ":reverse" id, the reverse column
// (this endpoint is the target), with the pair id (without the suffix) as the task id.
SyncAuthExpectation outbound_sync_auth_scope(const cloud::HeartbeatSyncPair& pair,
                                             const OwnSyncIdentity& self);

// True only when |pair| carries an authorisation whose task id and object scope name this
// endpoint and the pair's remote side in the places its leg requires.
bool inbound_sync_auth_matches(const cloud::HeartbeatInboundSyncPair& pair,
                               const OwnSyncIdentity& self);

// The shuttle-receipt scope of |pair| (the pair's own values), or the refusal
// ("EPK_TASK_AUTH_INVALID: ...") when an identity of either side is missing or the target is not
// this endpoint.
std::variant<nlohmann::json, std::string> shuttle_sync_auth_scope(const cloud::SyncPairDetail& pair,
                                                                  const OwnSyncIdentity& self);

}  // namespace tarnbeck::tasks
