#include "core/config/heartbeat_sync.h"

#include <set>

#include "core/config/log.h"
#include "platform/backtrace.h"

namespace tarnbeck::config {

std::string_view epk_pin_on_clear_name(EpkPinOnClear v) {
  return v == EpkPinOnClear::kReset ? "Reset" : "Preserve";
}

ShareSyncStats rebuild_share_list(std::vector<AuthorizedShare>& shares,
                                  const std::vector<HeartbeatShare>& heartbeat) {
  std::set<std::string> listed;
  for (const auto& h : heartbeat) listed.insert(h.id);
  using Pair = std::pair<std::string, std::string>;
  ShareSyncStats stats;
  std::set<Pair> cloud_pairs;
  for (const auto& s : shares) {
    if (s.id.empty()) continue;
    if (!listed.contains(s.id)) ++stats.removed;
    cloud_pairs.insert({s.name, s.local_path});
  }
  std::vector<AuthorizedShare> next;
  std::set<Pair> seen;
  for (const auto& s : shares) {
    if (s.id.empty() || !listed.contains(s.id)) continue;
    if (seen.insert({s.name, s.local_path}).second) next.push_back(s);
  }
  for (const auto& s : shares) {
    if (!s.id.empty()) continue;
    Pair p{s.name, s.local_path};
    if (cloud_pairs.contains(p)) continue;
    if (seen.insert(p).second) next.push_back(s);
  }
  stats.total = static_cast<std::uint32_t>(next.size());
  stats.changed = stats.removed != 0 || stats.removed + stats.total < shares.size();
  if (stats.changed) shares = std::move(next);
  return stats;
}

ShareSyncStats sync_shares_from_heartbeat(const ConfigStore& store,
                                          const std::vector<HeartbeatShare>& heartbeat) {
  auto log = detail::logger(detail::kSyncTarget);
  auto lock = store.lock_config_file();
  if (!lock) {
    log->warn("[HeartbeatSync] Failed to lock config: {}", lock.error().message);
    return {};
  }
  auto config = store.read_config_file();
  if (!config) {
    log->warn("[HeartbeatSync] Failed to load config: {}", config.error().message);
    return {};
  }
  ShareSyncStats stats = rebuild_share_list(config->authorized_shares, heartbeat);
  if (!stats.changed) return stats;
  if (auto w = store.write_config_file(*config); !w) {
    log->warn("[HeartbeatSync] Failed to save config: {}", w.error().message);
  } else {
    log->info("[HeartbeatSync] Synced shares: +{} added, -{} removed, {} total", stats.added,
              stats.removed, stats.total);
  }
  return stats;
}

Result<void> clear_endpoint_data(const ConfigStore& store, EpkPinOnClear pin) {
  auto log = detail::logger(detail::kSyncTarget);
  if (log->enabled(LogLevel::kWarn)) {
    log->warn(
        "[UNPAIR-TRACE] clear_endpoint_data(epk_pin={}) — wiping local endpoint identity. "
        "Backtrace:\n{}",
        epk_pin_on_clear_name(pin), platform::current_backtrace());
  }
  auto r = store.update_config([pin](EndpointConfig& c) {
    c.endpoint_id.reset();
    c.endpoint_name.reset();
    c.endpoint_type.reset();
    c.endpoint_token.reset();
    c.org_id.reset();
    c.org_name.reset();
    c.owner_user_id.reset();
    c.authorized_shares.clear();
    if (pin == EpkPinOnClear::kReset) clear_epk_state(c);
  });
  if (!r) {
    Error e = std::move(r).error();
    e.message = "Failed to update config: " + e.message;
    return e;
  }
  log->info("[HeartbeatSync] Endpoint data cleared (device identity preserved, epk_pin: {})",
            epk_pin_on_clear_name(pin));
  return ok();
}

}  // namespace tarnbeck::config
