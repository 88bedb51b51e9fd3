#include "apps/endpoint/agent/daemon/heartbeat_answer.h"

#include <set>
#include <vector>

#include "apps/endpoint/agent/daemon/config_epk_access.h"
#include "apps/endpoint/agent/daemon/device_identity.h"
#include "apps/endpoint/agent/daemon/share_sync.h"
#include "core/base/log.h"
#include "core/config/config_store.h"
#include "core/config/heartbeat_sync.h"
#include "core/config/locations.h"
#include "core/config/share_folder_rules.h"
#include "core/crypto/epk_heartbeat.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kHeartbeatAnswerLog[] = "tarnbeck_agent::daemon";

// What config.toml says after the heartbeat's share list was applied to it.
struct ConfigShares {
  config::ShareSyncStats stats;
  std::vector<p2p::LocalShare> served;  // authorised locally and still listed by the cloud
};

ConfigShares apply_listed_shares(const fs::path& config_path,
                                 const std::vector<config::HeartbeatShare>& listed,
                                 const std::set<std::string>& listed_ids) {
  ConfigShares out;
  out.stats = config::sync_shares_from_heartbeat(config::ConfigStore(config_path), listed);
  auto cfg = config::load_config(config_path);
  if (!cfg) {
    EP_LOG_DEBUG(kHeartbeatAnswerLog,
                 "[MemorySync] config.toml unreadable after the share sync: {}",
                 cfg.error().to_string());
    return out;
  }
  std::vector<config::AuthorizedShare> listed_here;
  for (const auto& s : cfg->authorized_shares) {
    if (!s.id.empty() && listed_ids.contains(s.id)) listed_here.push_back(s);
  }
  // A share whose folder is missing (an unmounted disk) is not served until it is back; the
  // start-up has warned about it already, so each heartbeat only notes it at debug level.
  std::optional<platform::AccountAccess> operator_account;
  for (auto& s :
       shares_the_rule_allows(shares_with_folders(std::move(listed_here), "[MemorySync]", false),
                              config_path, "[MemorySync]", false)) {
    // In machine mode a share made in a session is served only while it is its folder, and only
    // where the operator's account could read.
    const bool exact = s.made_in_session && config::is_machine_mode();
    if (exact && !operator_account) {
      operator_account = config::session_folder_rules_for(config_path).operator_account;
    }
    out.served.push_back(p2p::LocalShare{std::move(s.id), std::move(s.name),
                                         std::move(s.local_path), exact,
                                         exact ? operator_account : std::nullopt});
  }
  return out;
}

}  // namespace

asio::awaitable<void> apply_offered_org_key(fs::path config_path,
                                            std::shared_ptr<BlockingPool> pool,
                                            std::optional<std::string> offered_key) {
  auto apply = [path = std::move(config_path), key = std::move(offered_key)] {
    ConfigEpkAccess access(path);
    // Never fails: the key-pinning code logs its decision and any failure itself.
    return crypto::apply_epk_from_heartbeat(access, key);
  };
  const crypto::EpkHeartbeatOutcome outcome = co_await pool->run(std::move(apply));
  (void)outcome;
}

asio::awaitable<void> apply_heartbeat_answer(const HeartbeatAnswerTargets& targets,
                                             const HeartbeatResult& result,
                                             RwLock::WriteGuard& lock) {
  // Key pinning: the offered organisation key goes into the configuration.
  if (result.succeeded && targets.cloud_tasks) {
    co_await targets.cloud_tasks->refresh_key_pinning(result);
  } else if (result.succeeded) {
    fs::path config_path = targets.config_path;
    std::optional<std::string> key = result.epk_public_key;
    co_await apply_offered_org_key(std::move(config_path), targets.blocking_pool, std::move(key));
  }
  // Shares, while the heartbeat lock is still held.
  co_await sync_memory_shares(targets, result);
  lock.release();

  if (result.org_id || result.org_name) {
    auto update = [path = targets.config_path, id = result.org_id, name = result.org_name] {
      return update_org_from_heartbeat(path, id, name);
    };
    // A write that fails is tried again by the next heartbeat that names the organisation.
    (void)co_await targets.blocking_pool->run(std::move(update));
  }
  if (result.succeeded) {
    std::lock_guard guard(targets.update_hint_state->mu);
    targets.update_hint_state->text =
        result.update_available ? std::optional<std::string>(result.update_available->build)
                                : std::nullopt;
  }
}

asio::awaitable<void> sync_memory_shares(const HeartbeatAnswerTargets& targets,
                                         const HeartbeatResult& result) {
  if (!result.shares) co_return;
  std::vector<config::HeartbeatShare> listed;
  std::set<std::string> listed_ids;
  for (const auto& s : *result.shares) {
    listed.push_back(config::HeartbeatShare{s.id, s.name, s.local_path});
    listed_ids.insert(s.id);
  }
  auto apply = [path = targets.config_path, listed = std::move(listed), listed_ids] {
    return apply_listed_shares(path, listed, listed_ids);
  };
  ConfigShares config_shares = co_await targets.blocking_pool->run(std::move(apply));
  // What the node serves: the locally authorised shares the cloud still lists.
  std::vector<p2p::LocalShare>& entries = config_shares.served;
  std::set<std::string> wanted;
  for (const auto& e : entries) wanted.insert(e.id);
  const p2p::TarnNode& node = targets.node;
  const std::vector<std::string> held = co_await node.registered_share_ids();
  const std::set<std::string> held_set(held.begin(), held.end());
  std::vector<p2p::LocalShare> handler_entries = entries;
  std::vector<services::ShareFolder> watched;
  for (const auto& e : entries) {
    if (!e.path.empty()) watched.emplace_back(e.id, e.path);
  }
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  for (const auto& id : held) {
    if (wanted.contains(id)) continue;
    EP_LOG_INFO(kHeartbeatAnswerLog, "[MemorySync] Removing share: {}", id);
    std::string gone = id;
    co_await node.unregister_share(std::move(gone));
    ++removed;
  }
  for (auto& e : entries) {
    if (held_set.contains(e.id)) continue;
    EP_LOG_INFO(kHeartbeatAnswerLog, "[MemorySync] Adding share: {} ({})", e.name, e.id);
    p2p::LocalShare share = std::move(e);
    co_await node.register_share(std::move(share));
    ++added;
  }
  ShareSyncCounts handler;
  if (targets.cloud_tasks) {
    handler = co_await targets.cloud_tasks->sync_shares(std::move(handler_entries));
  }
  const config::ShareSyncStats& stats = config_shares.stats;
  if (stats.changed || added > 0 || removed > 0 || handler.added > 0 || handler.removed > 0) {
    EP_LOG_INFO(
        kHeartbeatAnswerLog, "[Daemon] Heartbeat sync: config={}, node=+{}-{}, agent=+{}-{}",
        stats.changed ? "changed" : "unchanged", added, removed, handler.added, handler.removed);
  }
  if (targets.folder_watching) {
    co_await targets.folder_watching->sync_folder_watchers(std::move(watched));
  }
}

}  // namespace tarnbeck::agent
