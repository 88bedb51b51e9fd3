#include "core/tasks/sync_auth_scope.h"

#include <optional>

namespace tarnbeck::tasks {
using nlohmann::json;

namespace {

constexpr std::string_view kReverseSuffix = ":reverse";

bool is_reverse_leg(std::string_view id) { return id.ends_with(kReverseSuffix); }
std::string forward_id(std::string_view id) {
  return std::string(is_reverse_leg(id) ? id.substr(0, id.size() - kReverseSuffix.size()) : id);
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json number_or_null(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }

using Side = SyncScopeSide;

template <class Pair>
json sync_scope(const Side& source, const Side& target, const Pair& pair) {
  return sync_scope_object(source, target, pair.direction, pair.sync_delete, pair.schedule_secs,
                           pair.max_bandwidth_mbps, pair.sync_method);
}

// The scope member |key| is a string equal to |want|.
bool equals(const json& scope, const char* key, std::string_view want) {
  auto it = scope.find(key);
  return it != scope.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The presence rule of an X25519 key: a string member must equal the pair's key, which must then
// be present; a missing or non-string member requires the pair to have none.
bool key_matches(const json& scope, const char* key, const std::optional<std::string>& pair_key) {
  auto it = scope.find(key);
  if (it == scope.end() || !it->is_string()) return !pair_key;
  return pair_key && it->get_ref<const std::string&>() == *pair_key;
}

}  // namespace

json sync_scope_object(const SyncScopeSide& source, const SyncScopeSide& target,
                       const std::string& direction, bool sync_delete,
                       std::optional<std::uint32_t> schedule_secs,
                       std::optional<std::uint32_t> max_bandwidth_mbps,
                       const std::optional<std::string>& sync_method) {
  json s = json::object();
  s["sourceEndpointId"] = source.endpoint_id;
  s["sourcePeerId"] = source.peer_id;
  s["sourceX25519PublicKey"] = source.x25519;
  s["sourceShareId"] = source.share_id;
  s["targetEndpointId"] = target.endpoint_id;
  s["targetPeerId"] = target.peer_id;
  s["targetX25519PublicKey"] = target.x25519;
  s["targetShareId"] = target.share_id;
  s["direction"] = direction;
  s["syncDelete"] = sync_delete;
  s["scheduleSecs"] = number_or_null(schedule_secs);
  s["maxBandwidthMbps"] = number_or_null(max_bandwidth_mbps);
  s["syncMethod"] = sync_method.value_or("p2p");
  return s;
}

SyncAuthExpectation outbound_sync_auth_scope(const cloud::HeartbeatSyncPair& pair,
                                             const OwnSyncIdentity& self) {
  Side own{self.endpoint_id, self.peer_id, self.x25519_key_b64, {}};
  Side remote{pair.target_endpoint_id,
              text_or_null(pair.target_peer_id),
              text_or_null(pair.target_x25519_public_key),
              {}};
  if (is_reverse_leg(pair.id)) {
    remote.share_id = pair.target_share_id;
    own.share_id = pair.source_share_id;
    return {forward_id(pair.id), sync_scope(remote, own, pair)};
  }
  own.share_id = pair.source_share_id;
  remote.share_id = pair.target_share_id;
  return {pair.id, sync_scope(own, remote, pair)};
}

bool inbound_sync_auth_matches(const cloud::HeartbeatInboundSyncPair& pair,
                               const OwnSyncIdentity& self) {
  if (!pair.epk_task_auth || !pair.epk_task_auth->scope.is_object()) return false;
  const json& scope = pair.epk_task_auth->scope;
  if (pair.epk_task_auth->task_id != forward_id(pair.id)) return false;
  if (!is_reverse_leg(pair.id)) {
    return equals(scope, "sourceEndpointId", pair.remote_endpoint_id) &&
           equals(scope, "sourcePeerId", pair.remote_peer_id) &&
           key_matches(scope, "sourceX25519PublicKey", pair.remote_x25519_public_key) &&
           equals(scope, "targetEndpointId", self.endpoint_id) &&
           equals(scope, "targetPeerId", self.peer_id) &&
           equals(scope, "targetX25519PublicKey", self.x25519_key_b64) &&
           equals(scope, "targetShareId", pair.local_share_id);
  }
  return equals(scope, "direction", "bidirectional") &&
         equals(scope, "sourceEndpointId", self.endpoint_id) &&
         equals(scope, "sourcePeerId", self.peer_id) &&
         equals(scope, "sourceX25519PublicKey", self.x25519_key_b64) &&
         equals(scope, "sourceShareId", pair.local_share_id) &&
         equals(scope, "targetEndpointId", pair.remote_endpoint_id) &&
         equals(scope, "targetPeerId", pair.remote_peer_id) &&
         key_matches(scope, "targetX25519PublicKey", pair.remote_x25519_public_key);
}

std::variant<json, std::string> shuttle_sync_auth_scope(const cloud::SyncPairDetail& pair,
                                                        const OwnSyncIdentity& self) {
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&pair.source_endpoint_id, "sync source endpoint identity is unavailable"},
      {&pair.target_endpoint_id, "sync target endpoint identity is unavailable"},
      {&pair.source_peer_id, "sync source PeerId is unavailable"},
      {&pair.source_x25519_public_key, "sync source X25519 identity is unavailable"},
      {&pair.target_peer_id, "sync target PeerId is unavailable"},
      {&pair.target_x25519_public_key, "sync target X25519 identity is unavailable"},
  };
  for (const auto& [value, what] : required) {
    if (!*value) return std::string("EPK_TASK_AUTH_INVALID: ") + what;
  }
  if (*pair.target_endpoint_id != self.endpoint_id || *pair.target_peer_id != self.peer_id ||
      *pair.target_x25519_public_key != self.x25519_key_b64) {
    return std::string("EPK_TASK_AUTH_INVALID: sync target identity does not match this endpoint");
  }
  Side source{*pair.source_endpoint_id, *pair.source_peer_id, *pair.source_x25519_public_key,
              pair.source_share_id};
  Side target{*pair.target_endpoint_id, *pair.target_peer_id, *pair.target_x25519_public_key,
              pair.target_share_id};
  return sync_scope(source, target, pair);
}

}  // namespace tarnbeck::tasks
