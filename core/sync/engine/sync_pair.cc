#include "core/sync/engine/sync_pair.h"

namespace tarnbeck::sync {

std::string_view sync_method_name(SyncMethod method) {
  return method == SyncMethod::kShuttle ? "shuttle" : "p2p";
}

std::string_view sync_direction_name(SyncDirection direction) {
  switch (direction) {
    case SyncDirection::kPull:
      return "pull";
    case SyncDirection::kBidirectional:
      return "bidirectional";
    case SyncDirection::kPush:
      break;
  }
  return "push";
}

SyncPairConfig from_heartbeat_pair(const cloud::HeartbeatSyncPair& pair, const SourceIdentity& self,
                                   std::optional<std::string> local_path,
                                   std::optional<std::string> share_name,
                                   std::optional<platform::AccountAccess> reader) {
  SyncPairConfig c;
  c.id = pair.id;
  c.direction = pair.direction;
  c.sync_method = pair.sync_method;
  c.source_share_id = pair.source_share_id;
  c.source_share_name = share_name ? std::move(share_name) : pair.source_share_name;
  c.source_local_path = std::move(local_path);
  c.source_reader = std::move(reader);
  c.source_endpoint_id = self.endpoint_id;
  c.source_peer_id = self.peer_id;
  c.source_x25519_public_key = self.x25519_key_b64;
  c.target_endpoint_id = pair.target_endpoint_id;
  c.target_endpoint_name = pair.target_endpoint_name;
  c.target_share_id = pair.target_share_id;
  c.target_share_name = pair.target_share_name;
  c.target_peer_id = pair.target_peer_id;
  c.target_multiaddrs = pair.target_multiaddrs;
  c.target_x25519_public_key = pair.target_x25519_public_key;
  c.target_sync_capabilities = pair.target_sync_capabilities;
  c.sync_delete = pair.sync_delete;
  c.schedule_secs = pair.schedule_secs;
  c.max_bandwidth_mbps = pair.max_bandwidth_mbps;
  c.sync_request_generation = pair.sync_request_generation;
  c.epk_task_auth = pair.epk_task_auth;
  c.epk_task_revision = pair.epk_task_revision;
  return c;
}

bool is_scheduled_pair(const SyncPairConfig& pair) { return pair.schedule_secs.has_value(); }

bool is_retry_eligible(const SyncPairConfig& pair) {
  if (is_scheduled_pair(pair)) return false;
  return !pair.sync_method || *pair.sync_method == "p2p" || *pair.sync_method == "shuttle";
}

SyncMethod run_method(const SyncPairConfig& pair) {
  return pair.sync_method && *pair.sync_method == "shuttle" ? SyncMethod::kShuttle
                                                            : SyncMethod::kP2p;
}

SyncDirection run_direction(const SyncPairConfig& pair) {
  if (pair.direction == "bidirectional") return SyncDirection::kBidirectional;
  if (pair.direction == "pull") return SyncDirection::kPull;
  return SyncDirection::kPush;
}

std::optional<std::uint64_t> run_request_generation(const SyncPairConfig& pair) {
  if (pair.sync_request_generation && *pair.sync_request_generation != 0) {
    return pair.sync_request_generation;
  }
  return std::nullopt;
}

const SyncPairConfig* find_pair(const std::vector<SyncPairConfig>& pairs, std::string_view id) {
  for (const auto& p : pairs) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string_view strip_reverse_suffix(std::string_view pair_id) {
  if (pair_id.ends_with(kReverseLegSuffix)) {
    pair_id.remove_suffix(kReverseLegSuffix.size());
  }
  return pair_id;
}

std::string_view trigger_name(const SyncTrigger& trigger) {
  struct Name {
    std::string_view operator()(const FileChanged&) const { return "file_changed"; }
    std::string_view operator()(const Scheduled&) const { return "scheduled"; }
    std::string_view operator()(const Manual&) const { return "manual"; }
    std::string_view operator()(const ConnectivityRetry&) const { return "connectivity_retry"; }
  };
  return std::visit(Name{}, trigger);
}

int trigger_priority(std::string_view name) {
  if (name == "manual") return 4;
  if (name == "scheduled") return 3;
  if (name == "connectivity_retry") return 2;
  if (name == "file_changed") return 1;
  return 0;
}

std::string_view merge_trigger_names(std::string_view current, std::string_view incoming) {
  return trigger_priority(incoming) > trigger_priority(current) ? incoming : current;
}

std::vector<std::string> pairs_named_by(const SyncTrigger& trigger,
                                        const std::vector<SyncPairConfig>& pairs) {
  std::vector<std::string> out;
  if (const auto* changed = std::get_if<FileChanged>(&trigger)) {
    for (const auto& p : pairs) {
      if (p.source_share_id == changed->share_id && !is_scheduled_pair(p)) out.push_back(p.id);
    }
    return out;
  }
  const std::string& id = std::visit(
      [](const auto& t) -> const std::string& {
        if constexpr (requires { t.pair_id; }) {
          return t.pair_id;
        } else {
          return t.share_id;
        }
      },
      trigger);
  if (find_pair(pairs, id) != nullptr) out.push_back(id);
  return out;
}

}  // namespace tarnbeck::sync
