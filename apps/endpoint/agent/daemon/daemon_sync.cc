/*
 * Turns each heartbeat answer into work for the sync engine. Inbound pairs replace the node's pair
 * tables. Outbound pairs become the engine's pair list, a schedule update and, where a run is due,
 * a manual trigger. The engine and the scheduler run as tasks that share the trigger queue with
 * this class, so the pair list is replaced before a trigger for one of its pairs is queued. A full
 * queue never blocks the heartbeat: what does not fit is dropped and sent again from a later
 * answer. Stopping marks the flag first and closes the queues after it.
 */
#include "apps/endpoint/agent/daemon/daemon_sync.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>

#include "apps/endpoint/agent/daemon/pair_backfill.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/rfc3339.h"
#include "core/peer/peer_id.h"
#include "core/sync/engine/progress_forwarder.h"

namespace tarnbeck::agent {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDaemonSyncLog = "tarnbeck_agent::daemon";

// Absent and unparsable text both give none, so a malformed time reads like a pair that was never
// synced. The cast drops the fraction: 90.9 seconds past the epoch gives 90.
std::optional<std::int64_t> unix_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

// The engine runs in a child task so that its failure comes back as the result of join() and can
// be logged here, instead of ending this coroutine too.
asio::awaitable<void> supervise_sync_engine(std::shared_ptr<sync::SyncEngine> engine,
                                            std::shared_ptr<const std::atomic<bool>> stopping) {
  const auto ex = co_await asio::this_coro::executor;
  TaskHandle<void> task = spawn_task(ex, sync::run_sync_engine(std::move(engine)), "sync engine");
  // Ties the engine to this coroutine: when the supervisor is aborted, the dropped handle aborts
  // the engine with it.
  task.set_abort_on_drop(true);
  auto ended = co_await task.join();
  // Cancelled: the engine stops with the agent, which is no failure of sync.
  if (!ended && ended.error().code == Errc::kCancelled) co_return;
  // Read only after the engine has ended, so a flag set at any time before that counts. With a
  // null flag, every end except cancellation is logged as an error.
  if (stopping && stopping->load()) {
    EP_LOG_INFO(kDaemonSyncLog, "[SyncEngine] Engine stopped with the agent");
    co_return;
  }
  const std::string_view reason = ended ? "trigger channel closed" : "engine task panicked";
  EP_LOG_ERROR(kDaemonSyncLog,
               "[SyncEngine] Engine task exited ({}) — automatic sync has stopped for this "
               "endpoint until the agent restarts.",
               reason);
}

// The returned handle is the supervisor's, not the engine's. On none the caller can carry on; only
// the engine is missing.
std::optional<TaskHandle<void>> DaemonSync::start_engine(asio::any_io_executor ex,
                                                         SyncEngineParts parts) {
  auto engine = sync::SyncEngine::create_sync_engine(sync_trigger_queue_, pairs_);
  if (!engine) {
    EP_LOG_ERROR(kDaemonSyncLog, "[SyncEngine] {}", engine.error().message);
    return std::nullopt;
  }
  // The sleep callback holds its own copy of the clock, so it does not depend on this object's
  // lifetime.
  const DaemonClock clock = clock_;
  (*engine)
      ->with_trigger_sender(sync_trigger_queue_)
      .with_api_client(std::move(parts.api))
      .with_endpoint_id(std::move(parts.endpoint_id))
      .with_activity_reporter(tracker_)
      .with_handler_shared_state(gate_)
      .with_blocking_pool(std::move(parts.pool))
      .with_config_dir(std::move(parts.config_dir))
      .with_direct_run(std::move(parts.direct_run))
      .with_sleep([clock](std::chrono::steady_clock::duration d) { return clock.wait(d); });
  if (parts.x25519_secret) (*engine)->with_x25519_static(*parts.x25519_secret);
  return spawn_task(ex, supervise_sync_engine(std::move(*engine), stopping_),
                    "sync engine supervisor");
}

std::shared_ptr<DaemonSync> DaemonSync::create(DaemonClock clock, tasks::EpkGateState gate,
                                               tasks::OwnSyncIdentity self,
                                               ProofBackfillSetup backfill) {
  auto sync =
      std::make_shared<DaemonSync>(clock, std::move(gate), std::move(self), std::move(backfill));
  // The tracker gets its publisher here and not in the constructor, so an object built without
  // create() reports no progress. stop() detaches it again.
  sync->tracker_->set_progress_publisher(sync->progress_);
  return sync;
}

DaemonSync::DaemonSync(DaemonClock clock, tasks::EpkGateState gate, tasks::OwnSyncIdentity self,
                       ProofBackfillSetup backfill)
    : clock_(clock),
      gate_(std::make_shared<const tasks::EpkGateState>(std::move(gate))),
      self_(std::move(self)),
      backfill_(std::move(backfill)) {}

std::vector<TaskHandle<void>> DaemonSync::start(
    asio::any_io_executor ex, std::shared_ptr<signaling::SignalingSender> sender) {
  std::vector<TaskHandle<void>> tasks;
  const DaemonClock clock = clock_;
  sync::SchedulerClock scheduler_clock{
      [clock] { return clock.now(); }, sync::steady_scheduler_clock().wall_unix,
      [clock](std::chrono::steady_clock::duration d) { return clock.real(d); }};
  tasks.push_back(spawn_task(ex,
                             sync::run_sync_scheduler(scheduler_update_queue_, sync_trigger_queue_,
                                                      std::move(scheduler_clock)),
                             "sync scheduler"));
  tasks.push_back(spawn_task(ex,
                             sync::run_sync_progress_publisher(progress_, std::move(sender),
                                                               [clock] { return clock.now(); }),
                             "sync progress forwarder"));
  return tasks;
}

void DaemonSync::stop() {
  // Must precede the closing of the trigger queue: the supervisor reads this flag when the engine
  // ends, and would otherwise report a normal stop as an error.
  stopping_->store(true);
  // Detached before the progress queue closes, so the tracker no longer publishes into a closed
  // queue.
  tracker_->set_progress_publisher(nullptr);
  progress_->close();
  scheduler_update_queue_->close();
  sync_trigger_queue_->close();
  for (auto& task : backfills_) task.abort();
  backfills_.clear();
}

// True when the gate returns no refusal text. |auth| is held by reference across the wait, so the
// caller must keep it alive until the result is there.
asio::awaitable<bool> DaemonSync::verifies(const crypto::EpkTaskAuthV1& auth, std::string task_id,
                                           nlohmann::json scope, std::uint64_t revision) {
  std::string kind = "sync";
  auto refusal = co_await gate_->task_auth_error_message(auth, std::move(kind), std::move(task_id),
                                                         std::move(scope), revision);
  co_return !refusal.has_value();
}

asio::awaitable<void> DaemonSync::apply_heartbeat(const HeartbeatResult& result,
                                                  p2p::TarnNode node) {
  // An absent list leaves the previous state alone, while a present but empty one is applied and
  // clears it.
  if (result.inbound_sync_pairs) co_await apply_inbound(*result.inbound_sync_pairs, node);
  if (result.sync_pairs) co_await apply_heartbeat_sync_pairs(*result.sync_pairs, node);
}

asio::awaitable<void> DaemonSync::apply_inbound(
    const std::vector<cloud::HeartbeatInboundSyncPair>& pairs, p2p::TarnNode node) {
  // Both sets are built from nothing on each call and replace the node's tables whole, so a pair
  // missing from the answer loses its entry.
  std::map<std::string, p2p::InboundSyncPair> allowed;
  std::set<std::string> blocked;
  for (const auto& p : pairs) {
    if (co_await gate_->epk_enforced()) {
      if (!p.epk_task_auth) {
        EP_LOG_WARN(kDaemonSyncLog,
                    "[FolderSync] Ignoring pair {} without TarnSignet task authorization", p.id);
        continue;
      }
      // Cheap checks come before the awaited verification. Revision 0 is refused even if both
      // sides say 0, and 5 against 4 is refused as well. The match with this pair is essential:
      // the verification below is given the authorization's own scope, so it cannot tell whether
      // that scope belongs to this pair.
      bool valid = p.epk_task_revision != 0 && p.epk_task_revision == p.epk_task_auth->revision &&
                   tasks::inbound_sync_auth_matches(p, self_);
      if (valid) {
        // Verification uses the id without its reverse suffix, while |allowed| and |blocked| keep
        // the full id.
        std::string task_id(sync::strip_reverse_suffix(p.id));
        nlohmann::json scope = p.epk_task_auth->scope;
        valid = co_await verifies(*p.epk_task_auth, std::move(task_id), std::move(scope),
                                  p.epk_task_revision);
      }
      if (!valid) {
        EP_LOG_WARN(kDaemonSyncLog,
                    "[FolderSync] Ignoring pair {} with invalid TarnSignet task authorization",
                    p.id);
        blocked.insert(p.id);
        continue;
      }
    }
    auto peer = p2p::PeerId::parse(p.remote_peer_id);
    if (!peer) {
      EP_LOG_WARN(kDaemonSyncLog, "[FolderSync] Ignoring pair {} with invalid remote PeerId: {}",
                  p.id, peer.error().to_string());
      continue;
    }
    // If an id occurs twice among the accepted pairs, the last one wins.
    allowed.insert_or_assign(p.id, p2p::InboundSyncPair{p.local_share_id, *peer});
  }
  const auto& tables = node.sync_pairs();
  co_await tables->replace_inbound_pairs(std::move(allowed));
  co_await tables->set_lock_pending(std::move(blocked));
}

asio::awaitable<void> DaemonSync::apply_heartbeat_sync_pairs(
    const std::vector<cloud::HeartbeatSyncPair>& pairs, p2p::TarnNode node) {
  const std::vector<p2p::LocalShare> shares = co_await node.registered_shares();
  const sync::SourceIdentity source{self_.endpoint_id, self_.peer_id, self_.x25519_key_b64};
  std::vector<sync::SyncPairConfig> list;
  sync::ScheduleUpdate update;
  for (const auto& q : pairs) {
    // Unlike for inbound pairs, the outcome here only selects a log line; the pair goes into the
    // list and the schedule either way.
    if (co_await gate_->epk_enforced()) {
      if (!q.epk_task_auth) {
        EP_LOG_WARN(kDaemonSyncLog,
                    "[SyncEngine] Pair {} has no TarnSignet task authorization; keeping it "
                    "configured so the run fails visibly",
                    q.id);
      } else {
        bool valid = q.epk_task_revision != 0;
        if (valid) {
          // The scope is derived from the pair and this endpoint's identity, not taken from the
          // authorization, so an authorization issued for other terms does not verify.
          auto expected = tasks::outbound_sync_auth_scope(q, self_);
          valid = co_await verifies(*q.epk_task_auth, std::move(expected.task_id),
                                    std::move(expected.scope), q.epk_task_revision);
        }
        if (!valid) {
          EP_LOG_WARN(kDaemonSyncLog,
                      "[SyncEngine] Pair {} has invalid TarnSignet task authorization; keeping "
                      "it configured so the run fails visibly",
                      q.id);
        }
      }
    }
    std::optional<std::string> path, name;
    std::optional<platform::AccountAccess> reader;
    // Without a matching share, path, name and reader stay empty and the pair is still listed.
    for (const auto& s : shares) {
      if (s.id == q.source_share_id) {
        path = s.path;
        name = s.name;
        reader = s.reader;
        break;
      }
    }
    list.push_back(
        sync::from_heartbeat_pair(q, source, std::move(path), std::move(name), std::move(reader)));
    update.push_back(sync::ScheduleEntry{unix_seconds(q.last_synced_at), q.id, q.schedule_secs});
  }
  // The update holds an entry for every pair in the answer, so a dropped one loses nothing that
  // the next full list does not bring.
  if (!scheduler_update_queue_->try_send(update)) {
    EP_LOG_WARN(kDaemonSyncLog,
                "[Daemon] scheduler update queue full — deferring to next heartbeat");
  }
  if (backfill_.pool) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Has to run before |list| is moved into the shared pair list below. |backfill_set_up_|
    // carries over between heartbeats, so a pair already started is not started again.
    for (BackfillPair& pair : pairs_to_backfill(list, backfill_set_up_)) {
      std::string name = "sync backfill " + pair.id;
      TaskHandle<void> task =
          spawn_task(ex,
                     run_delayed_backfill(clock_, kPairBackfillDelay, backfill_.pool,
                                          backfill_.sync_dir, std::move(pair)),
                     std::move(name));
      task.set_abort_on_drop(true);
      // The handle aborts its task when dropped, so it must be kept here; left as a local, it
      // would cancel the backfill at the end of this iteration.
      backfills_.push_back(std::move(task));
    }
  }
  {
    // The lock covers only the replacement and is released before the next wait.
    auto guard = co_await pairs_->lock.write();
    // Compares counts only: one pair exchanged for another is not logged.
    if (pairs_->pairs.size() != list.size()) {
      EP_LOG_INFO(kDaemonSyncLog, "[Daemon] Heartbeat sync: {} sync pairs (was {})", list.size(),
                  pairs_->pairs.size());
    }
    pairs_->pairs = std::move(list);
  }
  const bool blocked_now = (co_await gate_->epk_block_reason()).has_value();
  // Acts on the change from blocked to unblocked only. Blocked last time and free now clears the
  // memory, so pairs already triggered while blocked are triggered again; free both times leaves
  // it alone.
  if (sync_blocked_last_heartbeat_ && !blocked_now) {
    trigger_memory_ = SyncTriggerMemory{};
    EP_LOG_INFO(kDaemonSyncLog,
                "[Daemon] TarnSignet no longer blocks sync on this device → re-kicking sync pairs");
  }
  sync_blocked_last_heartbeat_ = blocked_now;
  for (const auto& id : pairs_needing_sync(pairs, trigger_memory_)) {
    EP_LOG_INFO(
        kDaemonSyncLog,
        "[Daemon] Sync pair {} needs sync (trigger request or never synced) → Manual trigger", id);
    sync::SyncTrigger trigger = sync::Manual{id};
    if (!sync_trigger_queue_->try_send(trigger)) {
      EP_LOG_WARN(kDaemonSyncLog,
                  "[Daemon] sync trigger queue full — manual trigger for {} retries next heartbeat",
                  id);
      // The trigger was not queued, so its record is removed; otherwise the next heartbeat would
      // take the pair as already triggered and skip it.
      trigger_memory_.reasons.erase(id);
      trigger_memory_.triggered_unscheduled.erase(id);
    }
  }
}

}  // namespace tarnbeck::agent
