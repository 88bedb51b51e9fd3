// OVERVIEW: what a heartbeat's answer changes besides the heartbeat schedule: the offered
// organisation key (key pinning), the shares of config.toml and those the node serves, the
// organisation facts and the update hint of the status. The file work runs on the daemon's
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apps/endpoint/agent/daemon/background_services.h"
#include "apps/endpoint/agent/daemon/cloud_tasks.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/node/tarn_node.h"

namespace tarnbeck::agent {

struct HeartbeatAnswerTargets {
  std::filesystem::path config_path;
  p2p::TarnNode node;
  std::shared_ptr<BlockingPool> blocking_pool;
  std::shared_ptr<pipe::UpdateHint> update_hint_state;
  // The cloud task handler's side; none before it exists (the offered key still goes into
  // "config.toml").
  std::shared_ptr<CloudTasks> cloud_tasks;
  // Watches the served shares' folders; none before it exists.
  std::shared_ptr<FolderWatching> folder_watching;
};

// Applies |offered_key| to the key pinning of config.toml under its lock; the decision is
// logged by the key-pinning code.
boost::asio::awaitable<void> apply_offered_org_key(std::filesystem::path config_path,
                                                   std::shared_ptr<BlockingPool> pool,
                                                   std::optional<std::string> offered_key);

// Applies |result|: key pinning (successful answers only: the handler's gate, "config.toml" and
// the pin alerts), then the shares while |lock| (the heartbeat lock) is still held, then
// releases |lock| and records the organisation facts and (successful answers only) the update
// hint.
boost::asio::awaitable<void> apply_heartbeat_answer(const HeartbeatAnswerTargets& targets,
                                                    const HeartbeatResult& result,
                                                    RwLock::WriteGuard& lock);

// When the answer lists shares: drops from config.toml the cloud-linked shares it no longer
// lists, then makes the node serve, and the cloud task handler hold, exactly the locally
// authorised shares the cloud still lists and whose folder is there, logging each share added
// or removed and one summary line when anything changed.
boost::asio::awaitable<void> sync_memory_shares(const HeartbeatAnswerTargets& targets,
                                                const HeartbeatResult& result);

}  // namespace tarnbeck::agent
