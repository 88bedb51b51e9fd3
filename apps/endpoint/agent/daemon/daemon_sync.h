// OVERVIEW: the daemon's side of folder sync: the trigger queue (100) and pair list the engine
// reads, the scheduler with its update queue (10), the activity tracker with its progress queue
// (256) and the one forwarder of "sync-progress" messages, what every heartbeat answer changes
// of them, and the delayed proof backfill of bidirectional pairs (pair_backfill.h).
//
//   auto sync = DaemonSync::create(clock, gate, self, {sync_state_dir(config_dir), pool});
//   for (auto& t : sync->start(ex, signaling->client())) background.push_back(std::move(t));
//   ... each heartbeat answer, after its shares:
//   co_await sync->apply_heartbeat(result, node);
//
// apply_heartbeat runs in the loop's task only; the queues, the list and the tracker are safe to
// share with the engine, the scheduler and the local services.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/node/tarn_node.h"
#include "core/signaling/sender.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/engine/sync_scheduler.h"
#include "core/sync/sync_engine.h"
#include "core/tasks/epk_gate.h"
#include "core/tasks/sync_auth_scope.h"

namespace tarnbeck::agent {

// Where the proof backfill of bidirectional pairs works: the state directory of the leg
// snapshots ("sync" in the configuration directory) and the blocking pool that hashes.
struct ProofBackfillSetup {
  std::filesystem::path sync_dir;
  std::shared_ptr<BlockingPool> pool;
};

// What the sync engine needs beyond the queues, the pair list, the activity tracker and the gate
// that DaemonSync holds.
struct SyncEngineParts {
  cloud::ApiClient api;
  std::string endpoint_id;
  std::optional<crypto::Key32> x25519_secret;
  std::shared_ptr<BlockingPool> pool;
  std::filesystem::path config_dir;
  sync::DirectRunFn direct_run;  // the direct pair run; empty: direct pairs fail visibly
};

// Runs the engine's loop as a task of its own and logs, at error level, that automatic sync has
// stopped when it ends (its trigger queue closed, or the task failed), unless |stopping| was set
// first: the agent is stopping, and the engine ends with it. Nothing restarts it.
boost::asio::awaitable<void> supervise_sync_engine(
    std::shared_ptr<sync::SyncEngine> engine,
    std::shared_ptr<const std::atomic<bool>> stopping = nullptr);

class DaemonSync {
 public:
  // |gate| is the cloud task handler's key-pinning gate; |self| this endpoint as the pair
  // scopes name it.
  static std::shared_ptr<DaemonSync> create(DaemonClock clock, tasks::EpkGateState gate,
                                            tasks::OwnSyncIdentity self,
                                            ProofBackfillSetup backfill);

  // Starts the scheduler and the progress forwarder (sending through |sender|).
  std::vector<TaskHandle<void>> start(boost::asio::any_io_executor ex,
                                      std::shared_ptr<signaling::SignalingSender> sender);
  // Builds the sync engine over the trigger queue and the pair list and starts it under
  // supervise_sync_engine. None when the engine cannot be built (logged).
  std::optional<TaskHandle<void>> start_engine(boost::asio::any_io_executor ex,
                                               SyncEngineParts parts);
  // Closes the queues the two tasks read, so they end, and aborts the backfills still waiting.
  // The engine's end that follows is the agent's stop, not a failure.
  void stop();
  // First thing when the agent stops: other parts stop before stop() and may close the engine's
  // trigger queue first; that end is no failure either.
  void mark_stopping() { stopping_->store(true); }

  // Inbound pairs into |node|'s pair tables, then the outbound pair list, the scheduler update
  // and the manual triggers; each only when the answer lists those pairs.
  boost::asio::awaitable<void> apply_heartbeat(const HeartbeatResult& result, p2p::TarnNode node);

  const std::shared_ptr<sync::SyncActivityTracker>& tracker() const { return tracker_; }
  const std::shared_ptr<sync::SyncTriggerQueue>& sync_trigger_queue() const {
    return sync_trigger_queue_;
  }
  const std::shared_ptr<sync::SyncPairList>& pairs() const { return pairs_; }
  std::shared_ptr<const tasks::EpkGateState> gate() const { return gate_; }

  DaemonSync(DaemonClock clock, tasks::EpkGateState gate, tasks::OwnSyncIdentity self,
             ProofBackfillSetup backfill);

 private:
  boost::asio::awaitable<void> apply_inbound(
      const std::vector<cloud::HeartbeatInboundSyncPair>& pairs, p2p::TarnNode node);
  boost::asio::awaitable<void> apply_heartbeat_sync_pairs(
      const std::vector<cloud::HeartbeatSyncPair>& pairs, p2p::TarnNode node);
  // None when |auth| verifies for kind "sync" as |task_id| with |scope| at |revision|.
  boost::asio::awaitable<bool> verifies(const crypto::EpkTaskAuthV1& auth, std::string task_id,
                                        nlohmann::json scope, std::uint64_t revision);

  DaemonClock clock_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const tasks::EpkGateState> gate_;
  tasks::OwnSyncIdentity self_;
  std::shared_ptr<sync::SyncTriggerQueue> sync_trigger_queue_ =
      std::make_shared<sync::SyncTriggerQueue>(sync::kSyncTriggerQueueCapacity);
  std::shared_ptr<sync::SyncPairList> pairs_ = std::make_shared<sync::SyncPairList>();
  std::shared_ptr<sync::ScheduleUpdateQueue> scheduler_update_queue_ =
      std::make_shared<sync::ScheduleUpdateQueue>(sync::kScheduleUpdateQueueCapacity);
  std::shared_ptr<sync::SyncActivityTracker> tracker_ =
      std::make_shared<sync::SyncActivityTracker>();
  std::shared_ptr<sync::ProgressQueue> progress_ =
      std::make_shared<sync::ProgressQueue>(sync::kProgressQueueCapacity);
  SyncTriggerMemory trigger_memory_;
  bool sync_blocked_last_heartbeat_ = false;
  ProofBackfillSetup backfill_;
  // Pairs whose backfill was started while the agent runs, and the tasks (aborted on drop).
  std::set<std::string> backfill_set_up_;
  std::vector<TaskHandle<void>> backfills_;
};

}  // namespace tarnbeck::agent
