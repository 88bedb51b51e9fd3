// OVERVIEW: the daemon's heartbeat: the start-up heartbeat with its retries and exits, the
// periodic heartbeat on its timer with the connectivity tracker and the auth-failure streak,
// the token hot swap when config.toml holds a newer token, and the answer's effects
// (heartbeat_answer.h).
//
//   HeartbeatDriver heartbeat(ex, clock, session, data, pool, update_hint_state);
//   auto first = co_await heartbeat.initial();        // none, an exit code, or an error
//   ...
//   heartbeat.schedule_now();
//   co_await heartbeat.wait_due();                    // raced against the loop's events
//   TickEnd end = co_await heartbeat.tick();
//
// Thread-safety: owned by the daemon's run, one call at a time; the connectivity tracker is
// shared with the status readers behind its own lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/endpoint/agent/daemon/background_services.h"
#include "apps/endpoint/agent/daemon/cloud_session.h"
#include "apps/endpoint/agent/daemon/cloud_tasks.h"
#include "apps/endpoint/agent/daemon/cloud_transfers.h"
#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/daemon/daemon_sync.h"
#include "apps/endpoint/agent/daemon/data_path.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "apps/endpoint/agent/daemon/local_services.h"
#include "apps/endpoint/agent/daemon/signaling_link.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/base/result.h"

namespace tarnbeck::agent {

enum class TickEnd { kContinue, kShutdown, kExitCodeAuthFailed };

class HeartbeatDriver {
 public:
  HeartbeatDriver(boost::asio::any_io_executor ex, DaemonClock clock, CloudSession& session,
                  DataPath& data, std::shared_ptr<pipe::UpdateHint> update_hint_state)
      : clock_(clock),
        session_(session),
        data_(data),
        update_hint_state_(std::move(update_hint_state)),
        heartbeat_timer_(ex),
        connectivity_(std::make_shared<SharedConnectivity>(clock_.now())) {}

  const std::shared_ptr<SharedConnectivity>& connectivity() const { return connectivity_; }
  // The heartbeat lock, which a shares reconciliation holds for its whole run (so the two never
  // overlap).
  const std::shared_ptr<RwLock>& heartbeat_lock() const { return heartbeat_lock_; }
  // The signaling connection from the moment it exists: its connected flag goes into every
  // later heartbeat and the answer's health lines, and a token hot swap reaches its client.
  void set_signaling(std::shared_ptr<SignalingLink> signaling) {
    signaling_ = std::move(signaling);
  }
  // The cloud task handler from the moment it exists: each answer refreshes its key-pinning
  // state and its share table.
  void set_cloud_tasks(std::shared_ptr<CloudTasks> tasks) { cloud_tasks_ = std::move(tasks); }
  // The folder-sync side from the moment it exists: each answer updates its pairs and triggers.
  void set_sync(std::shared_ptr<DaemonSync> sync) { sync_ = std::move(sync); }
  void set_folder_watching(std::shared_ptr<FolderWatching> watching) {
    folder_watching_ = std::move(watching);
  }
  // The answer's pending transfers go there, one after the other, after each answer.
  void set_cloud_transfers(std::shared_ptr<CloudTransfers> transfers) {
    cloud_transfers_ = std::move(transfers);
  }

  // The start-up heartbeat: three quick retries of a bare 401 (3 s apart), then a slow retry
  // every 60 s until the auth-failure exit is due. None to go on with (the answer is kept for
  // initial_result()); exit code 43 (token rejected) or 42 (cloud API newer); or the error that
  // ends the daemon (endpoint deleted, binding invalid: credentials cleared first).
  boost::asio::awaitable<Result<std::optional<int>>> initial();
  const HeartbeatResult& initial_result() const { return initial_; }
  // Counts the start-up heartbeat, whatever its outcome, in the connectivity tracker.
  boost::asio::awaitable<void> record_initial_outcome();

  // The next heartbeat goes at once.
  void schedule_now();
  // Waits until the next heartbeat is due (or the wait is cancelled).
  boost::asio::awaitable<void> wait_due();
  // One heartbeat under the heartbeat lock: classification, the tracker and the next delay, a
  // token hot swap or the end of the daemon, then the answer's effects.
  boost::asio::awaitable<TickEnd> tick();

 private:
  boost::asio::awaitable<HeartbeatResult> once();
  boost::asio::awaitable<void> hot_swap_token(std::string token,
                                              std::optional<std::string> endpoint_id);
  // A token in config.toml that differs from the one in use, with the configuration it came in.
  boost::asio::awaitable<std::optional<config::EndpointConfig>> newer_token_on_disk();
  boost::asio::awaitable<void> clear_credentials();

  DaemonClock clock_;
  CloudSession& session_;
  DataPath& data_;
  std::shared_ptr<pipe::UpdateHint> update_hint_state_;
  boost::asio::steady_timer heartbeat_timer_;
  std::shared_ptr<RwLock> heartbeat_lock_ = std::make_shared<RwLock>();
  std::shared_ptr<SharedConnectivity> connectivity_;
  std::shared_ptr<SignalingLink> signaling_;  // none before the start-up creates it
  std::shared_ptr<CloudTasks> cloud_tasks_;   // likewise
  std::shared_ptr<DaemonSync> sync_;
  std::shared_ptr<FolderWatching> folder_watching_;
  HeartbeatResult initial_;
  std::shared_ptr<CloudTransfers> cloud_transfers_;
  std::uint32_t auth_failure_streak_ = 0;
  std::optional<DaemonClock::time_point> first_auth_failure_at_;
};

}  // namespace tarnbeck::agent
