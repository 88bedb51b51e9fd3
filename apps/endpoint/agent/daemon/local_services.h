// OVERVIEW: what the daemon hands to its local services (the pipe server; later the local web
// server) once its data path is up, and the start of those services.
//
// run_daemon fills one DaemonServices after the peer gate and before its main loop, calls
// start_local_services with it and keeps the returned task handles; at shutdown it aborts them.
// Everything in DaemonServices is shared: the services read the connectivity tracker under its
// lock, and notify the daemon through the three signals (a notification while the loop is busy
// is remembered, one at most).
//
// Thread-safety: the members are set before start_local_services and not replaced afterwards;
// what changes sits behind its own lock.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/connectivity.h"
#include "apps/endpoint/agent/daemon/signaling_link.h"
#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/base/async/rw_lock.h"
#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/endpoint_keys.h"
#include "core/node/tarn_node.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::tasks {
class CloudTaskHandler;
}  // namespace tarnbeck::tasks

namespace tarnbeck::agent {

// The heartbeat's connectivity tracker behind the asynchronous read-write lock its readers take.
struct SharedConnectivity {
  explicit SharedConnectivity(MonoTime created) : tracker(created) {}
  RwLock lock;
  ConnectivityTracker tracker;  // guarded by lock
};

struct DaemonServices {
  std::string api_url;
  std::filesystem::path config_path;
  // The installed web interface (served by the web server; ".build" names its build) and the
  // progress of its download ("uiDownload").
  std::filesystem::path ui_dir;
  std::shared_ptr<UiDownloadSlot> ui_download = std::make_shared<UiDownloadSlot>();
  std::shared_ptr<p2p::TarnNode> node;
  // The standard cloud client with the token in force and the endpoint id; the daemon replaces
  // both when a newer token takes over (CloudSession::swap_token).
  std::shared_ptr<pipe::CloudStanding> cloud_standing;
  std::shared_ptr<const crypto::EndpointKeys> identity;
  std::optional<config::TransferTuning> transfer_tuning;
  std::shared_ptr<transfer::DataChannelConnector> data_channel_connector;
  std::shared_ptr<transfer::DataChannelLauncher> data_channel_launcher;
  // Opens a link to another endpoint for a pipe send (the NAT coordinator's connect).
  std::shared_ptr<pipe::PeerConnector> peer_connector;

  std::shared_ptr<SharedConnectivity> connectivity;
  // The cloud signaling connection: its connected flag for the status, its client for the
  // progress of sends started over the pipe. Null: no signaling (reported as disconnected).
  std::shared_ptr<SignalingLink> signaling;
  // The cloud task handler, whose key-pinning state the local key-pinning routes change.
  // Null: those changes are saved to "config.toml" only.
  std::shared_ptr<tasks::CloudTaskHandler> task_handler;
  // The live sync runs: the status counts the active ones. Null: none.
  std::shared_ptr<sync::SyncActivityTracker> sync_activity;
  // The latest update hint of a heartbeat (the build it names), read by the status.
  std::shared_ptr<pipe::UpdateHint> update_hint_state = std::make_shared<pipe::UpdateHint>();

  // The agent's blocking file work, its transfer progress (one object for every reader) and
  // the count of transfers the receiver has claimed.
  std::shared_ptr<BlockingPool> blocking_pool;
  std::shared_ptr<transfer::SharedProgress> shared_progress;
  std::shared_ptr<std::atomic<std::uint64_t>> active_transfer_count;
  // Drain mode before an update: set by the supervisor's prepare-shutdown, read by the daemon's
  // dispatch of cloud transfer tasks, which refuses new ones while it is set.
  std::shared_ptr<std::atomic<bool>> draining_for_update =
      std::make_shared<std::atomic<bool>>(false);
  // Sends started over the pipe; the daemon drains them at shutdown with its own transfers.
  std::shared_ptr<pipe::TransferTasks> pipe_transfers = std::make_shared<pipe::TransferTasks>();
  // Marks of pipe sends whose cloud record is open (loaded before the pipe starts). Null: none.
  std::shared_ptr<pipe::OpenTransferMarks> open_transfers;

  // Notifications to the daemon's loop.
  std::shared_ptr<Notify> ipc_shutdown = std::make_shared<Notify>();    // pipe "shutdown"
  std::shared_ptr<Notify> logout_signal = std::make_shared<Notify>();   // unpair, decline
  std::shared_ptr<Notify> heartbeat_wake = std::make_shared<Notify>();  // local state changed
};

// Starts the local services on |ex| for |services|: the pipe server, the transfer monitor, the
// session-expiry purge and the local web server. Returns the tasks to abort at shutdown.
// An error ends the daemon's start-up with it (a pipe server that cannot start is fatal); a web
// server that cannot bind is logged, shown in the status ("web_ui_error") and tried again every
// 30 s while the agent runs on without it.
boost::asio::awaitable<Result<std::vector<TaskHandle<void>>>> start_local_services(
    boost::asio::any_io_executor ex, std::shared_ptr<DaemonServices> services);

}  // namespace tarnbeck::agent
