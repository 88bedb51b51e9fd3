// OVERVIEW: what the daemon adds to the cloud task handler for relayed requests and cloud share
// management: the relay that answers "endpoint-request" (tasks::CloudRelay), the bounded queue
// of "sync-shares" requests, and the shares worker that runs one reconciliation at a time with
// the daemon's context (the current API client, endpoint id, "config.toml", the node's and the
// handler's share tables, the folder watchers, the current share list and the heartbeat lock).
//
// The NAS is detected under the machine root: "/" on a real machine; the setting
// TARNBECK_MACHINE_ROOT roots it in another folder (tests build a NAS's files and volumes
// there). The sync-shares wait of 120 s runs on the daemon's clock (sped up in tests).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"
#include "core/base/async/task.h"
#include "core/config/env.h"
#include "core/tasks/relayed_requests.h"
#include "core/tasks/share_reconciliation.h"

namespace tarnbeck::agent {

// TARNBECK_MACHINE_ROOT when set to a non-empty text, else "/".
std::filesystem::path machine_root_from_env(const config::EnvLookup& env);

// The relay of |handler|'s parts (its share_reconcile_tx included: set it first).
// REQUIRES: |handler|'s required members are set.
std::shared_ptr<tasks::CloudRelay> make_cloud_relay(
    const tasks::CloudTaskHandler& handler, std::filesystem::path machine_root,
    const DaemonClock& clock, std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers);

struct SharesWorkerParts {
  std::shared_ptr<SharedApiClient> api;  // read at every run: a token swap reaches the worker
  std::string endpoint_id;
  std::filesystem::path config_path;
  std::filesystem::path machine_root;
  std::shared_ptr<tasks::HandlerShares> handler_shares;
  std::shared_ptr<p2p::ShareTable> node_shares;
  std::shared_ptr<BlockingPool> pool;
  // Brings the folder watchers in line with each run's kept shares.
  tasks::SyncShareWatchers sync_watchers;
  std::shared_ptr<tasks::CurrentShares> current_shares;
  std::shared_ptr<RwLock> heartbeat_lock;
};

// Starts run_shares_reconciliation on |queue| as the task "shares worker"; it ends when the
// queue is closed or the task is aborted (which closes the queue).
// REQUIRES: every member of |parts| is set.
TaskHandle<void> start_shares_worker(const boost::asio::any_io_executor& ex,
                                     std::shared_ptr<tasks::ShareReconcileQueue> queue,
                                     SharesWorkerParts parts);

}  // namespace tarnbeck::agent
