#include "apps/endpoint/agent/daemon/daemon_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <vector>

#include "apps/endpoint/agent/daemon/background_services.h"
#include "apps/endpoint/agent/daemon/cloud_session.h"
#include "apps/endpoint/agent/daemon/cloud_share_management.h"
#include "apps/endpoint/agent/daemon/cloud_tasks.h"
#include "apps/endpoint/agent/daemon/cloud_transfers.h"
#include "apps/endpoint/agent/daemon/connect_exchange.h"
#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/daemon/daemon_sync.h"
#include "apps/endpoint/agent/daemon/data_path.h"
#include "apps/endpoint/agent/daemon/default_share.h"
#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "apps/endpoint/agent/daemon/heartbeat_answer.h"
#include "apps/endpoint/agent/daemon/heartbeat_driver.h"
#include "apps/endpoint/agent/daemon/local_services.h"
#include "apps/endpoint/agent/daemon/loop_events.h"
#include "apps/endpoint/agent/daemon/nas_discovery.h"
#include "apps/endpoint/agent/daemon/nat_peer_link.h"
#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"
#include "apps/endpoint/agent/daemon/pid_file.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "apps/endpoint/agent/daemon/share_sync.h"
#include "apps/endpoint/agent/daemon/shuttle_apply.h"
#include "apps/endpoint/agent/daemon/signaling_link.h"
#include "apps/endpoint/agent/daemon/stale_partials.h"
#include "apps/endpoint/agent/daemon/startup_journals.h"
#include "apps/endpoint/agent/daemon/transfer_drain.h"
#include "apps/endpoint/agent/daemon/transfer_status_update.h"
#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/agent/daemon/update_notice.h"
#include "apps/endpoint/agent/pipe/nat_peer_connector.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/config_store.h"
#include "core/config/locations.h"
#include "core/config/share_folder_rules.h"
#include "core/config/utc_time.h"
#include "core/nat/nat_coordinator.h"
#include "core/sync/direct/direct_run.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/pair_run.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/tasks/pending_transfer_journal.h"
#include "core/tasks/sealing_key_journal.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kDaemonRunLog[] = "tarnbeck_agent::daemon";
constexpr std::size_t kTransferTaskQueueCapacity = 100;

// Exits 42 and 43 end the process at once: no drain, no stop of the node, the pid file stays
// (the supervisor reads the code and acts on it).
[[noreturn]] void exit_at_once(int code) {
  flush_log();
  std::_Exit(code);
}

// Puts the journaled tasks into the transfer queue in order, waiting while it is full, so more
// tasks than the queue holds drain into the loop as it runs instead of blocking the start-up.
asio::awaitable<void> replay_journaled(std::shared_ptr<Channel<cloud::TransferTask>> queue,
                                       std::vector<cloud::TransferTask> tasks) {
  for (auto& task : tasks) {
    EP_LOG_INFO(kDaemonRunLog, "[P2P] Replaying journaled transfer on startup: {}",
                task.transfer_id);
    auto [ec] = co_await queue->async_send(std::move(task), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void log_hash_cache_prune(const Result<std::uint32_t>& pruned) {
  if (!pruned) {
    EP_LOG_WARN(kDaemonRunLog, "[Cleanup] Sender hash cache sweep failed: {}",
                pruned.error().message);
  } else if (*pruned > 0) {
    EP_LOG_INFO(kDaemonRunLog, "[Cleanup] Removed {} stale sender hash cache file(s)", *pruned);
  }
}

asio::awaitable<void> register_with_node(p2p::TarnNode node, std::string id, std::string name,
                                         std::string path,
                                         std::optional<platform::AccountAccess> session_reader) {
  p2p::LocalShare share;
  share.id = std::move(id);
  share.name = std::move(name);
  share.path = std::move(path);
  share.exact_folder = session_reader.has_value();
  share.reader = std::move(session_reader);
  co_await node.register_share(std::move(share));
}

// The transfer tuning: automatic values, then those of the configuration file in use (the one
// --config names, when it does), then the environment's.
config::TransferTuning startup_tuning(const fs::path& config_path) {
  config::TransferTuning tuning = machine_transfer_tuning();
  if (auto cfg = config::load_config(config_path); cfg && cfg->transfer) {
    config::apply_config_overrides(tuning, *cfg->transfer);
  }
  config::apply_env_overrides(tuning);
  return tuning;
}

// The configuration holds the endpoint's token and keys: owner-only, whatever mode we run in.
// Only what is the agent's own changes mode: the file in use, and its folder when that is the
// agent's configuration directory (a folder such as /etc holding a file named with --config is
// left as it is). In machine mode the directory stays open to search by name (0711, never to
// listing), so the desktop program of a signed-in user can open the published web port file.
void lock_configuration(const fs::path& config_path) {
  const fs::path dir = config_path.parent_path();
  if (config_dir_is_agents(dir, config_path, config::config_dir())) {
    const unsigned mode = config::is_machine_mode() ? 0711 : 0700;
    if (auto locked = lock_config_dir_acl(dir, mode); !locked) {
      EP_LOG_WARN(kDaemonRunLog, "[DaemonAPI] DACL lock on {} failed: {}", dir.string(),
                  locked.error().to_string());
    }
  } else {
    EP_LOG_INFO(kDaemonRunLog,
                "[DaemonAPI] Leaving the mode of {} unchanged: not the agent's own folder",
                dir.string());
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(config_path, ec))) return;
  if (!config_file_is_agents(config_path)) {
    EP_LOG_WARN(kDaemonRunLog,
                "[DaemonAPI] Leaving the mode of {} unchanged: not a file of this user",
                config_path.string());
    return;
  }
  if (auto locked = lock_config_file_acl(config_path); !locked) {
    EP_LOG_WARN(kDaemonRunLog, "[DaemonAPI] DACL lock on config.toml failed: {}",
                locked.error().to_string());
  }
}

// ---------------------------------------------------------------- the run

// The start-up sequence, the loop's event dispatch and the stop of everything; each concern
// beside it is a component of its own (DataPath, CloudSession, HeartbeatDriver, LoopSources,
// the transfer drain).
class DaemonRun {
 public:
  DaemonRun(DaemonConfig config, asio::any_io_executor ex)
      : ex_(std::move(ex)),
        clock_(DaemonClock::from_env()),
        session_(std::move(config)),
        data_(ex_, blocking_pool_),
        heartbeat_(ex_, clock_, session_, data_, services_->update_hint_state),
        sources_(ex_, events_) {}

  asio::awaitable<Result<int>> run();

 private:
  asio::awaitable<Result<int>> run_steps();
  asio::awaitable<Result<void>> startup_shares_and_journals();
  asio::awaitable<void> start_signaling();
  asio::awaitable<void> start_cloud_tasks();
  void start_share_management();
  void start_cloud_transfers();
  asio::awaitable<void> start_sync_engine();
  sync::DirectRunFn direct_sync_runner();
  asio::awaitable<void> start_shuttle_applier();
  asio::awaitable<Result<void>> start_services();
  asio::awaitable<int> main_loop();
  // Handles one event of the loop; true when the loop ends with it.
  asio::awaitable<bool> dispatch(LoopEvent event);
  asio::awaitable<void> handle_status_update(TransferStatusUpdate update);
  asio::awaitable<void> shutdown();
  asio::awaitable<void> stop_everything();
  const DaemonConfig& config() const { return session_.config(); }

  asio::any_io_executor ex_;
  DaemonClock clock_;
  // Blocking file work of the daemon and of the data path it serves.
  std::shared_ptr<BlockingPool> blocking_pool_ = std::make_shared<BlockingPool>(4, 256);
  std::shared_ptr<DaemonServices> services_ = std::make_shared<DaemonServices>();
  std::shared_ptr<LoopChannel> events_ = std::make_shared<LoopChannel>(1);
  CloudSession session_;
  DataPath data_;
  HeartbeatDriver heartbeat_;
  LoopSources sources_;
  std::vector<TaskHandle<void>> background_;
  std::vector<TaskHandle<void>> services_tasks_;
  std::shared_ptr<Channel<cloud::TransferTask>> transfer_task_queue_ =
      std::make_shared<Channel<cloud::TransferTask>>(kTransferTaskQueueCapacity);
  std::shared_ptr<Channel<TransferStatusUpdate>> transfer_status_queue_ =
      std::make_shared<Channel<TransferStatusUpdate>>(kTransferStatusQueueCapacity);
  std::shared_ptr<Notify> manifest_wake_ = std::make_shared<Notify>();
  std::shared_ptr<SignalingLink> signaling_;         // from start_signaling() on
  std::shared_ptr<CloudTasks> cloud_tasks_;          // from start_signaling() on
  std::shared_ptr<nat::NatCoordinator> nat_;         // from start_signaling() on
  std::shared_ptr<DaemonSync> sync_;                 // from start_signaling() on
  std::shared_ptr<FolderWatching> folder_watching_;  // from start_signaling() on
  // The authorised shares registered at start-up, handed to the cloud task handler.
  std::vector<config::AuthorizedShare> startup_shares_;
  // The chunked receives the start-up sweep kept for a resume.
  std::shared_ptr<HeldReceives> held_receives_ = std::make_shared<HeldReceives>();
  std::shared_ptr<ActiveTransfers> active_transfer_handles_ = std::make_shared<ActiveTransfers>();
  std::shared_ptr<CloudTransfers> cloud_transfers_;  // from start_cloud_transfers() on
  // The shuttle chunk index opened at start-up, for the applier of pending manifests; none when
  // it could not be opened (each apply then opens its own).
  std::shared_ptr<shuttle::ChunkIndex> chunk_index_;
};

asio::awaitable<Result<void>> DaemonRun::startup_shares_and_journals() {
  if (heartbeat_.initial_result().succeeded) {
    fs::path config_path = config().config_path;
    std::optional<std::string> key = heartbeat_.initial_result().epk_public_key;
    co_await apply_offered_org_key(std::move(config_path), blocking_pool_, std::move(key));
  }
  const p2p::TarnNode node = data_.node();
  RegisterShareFn registrar = [node](std::string id, std::string name, std::string path,
                                     std::optional<platform::AccountAccess> session_reader) {
    return register_with_node(node, std::move(id), std::move(name), std::move(path),
                              std::move(session_reader));
  };
  std::string endpoint_id = config().endpoint_id;
  fs::path config_path = config().config_path;
  std::optional<fs::path> shares_path = config().shares_config_path;
  cloud::ApiClient api = session_.clients().api_client;
  RegisterShareFn for_sync = registrar;
  auto shares = co_await sync_and_register_shares(std::move(endpoint_id), std::move(config_path),
                                                  std::move(shares_path), std::move(api),
                                                  std::move(for_sync), blocking_pool_);
  if (!shares) co_return std::move(shares).error();
  // The default share joins the list (or moves) before the sweeps see the share roots.
  {
    const fs::path machine_root = machine_root_from_env(config::process_env());
    DefaultShareContext ctx{
        config::default_share_folder(config::LocationContext::from_process(), machine_root),
        config().config_path,
        config().endpoint_id,
        session_.clients().api_client,
        registrar,
        blocking_pool_};
    *shares = co_await ensure_default_share(std::move(ctx), std::move(*shares));
  }
  startup_shares_ = *shares;

  // Sweeps of files that interrupted work left behind.
  std::vector<fs::path> roots;
  for (const auto& share : *shares) {
    if (!share.local_path.empty()) roots.emplace_back(share.local_path);
  }
  if (!roots.empty()) {
    StalePartialSweep sweep = sweep_stale_partials;
    const std::chrono::nanoseconds max_age = kStalePartialMaxAge;
    auto swept = run_startup_sweep(*blocking_pool_, std::move(roots), max_age, std::move(sweep));
    std::optional<SweepSummary> summary = co_await std::move(swept);
    if (summary) {
      std::lock_guard lock(held_receives_->mu);
      held_receives_->list = std::move(summary->held);
    }
  }
  // Stale sender hash cache files and sealing keys go (the sweep logs what it removed), then
  // the journaled transfers are offered to the loop again.
  auto journals = [dir = config().config_path.parent_path()] {
    log_hash_cache_prune(transfer::prune_sender_hash_cache(dir, kStalePartialMaxAge,
                                                           fs::file_time_type::clock::now()));
    (void)sweep_sealing_key_journal(tasks::sealing_keys_dir(dir), kStalePartialMaxAge,
                                    fs::file_time_type::clock::now());
    return read_pending_transfers(tasks::pending_transfers_dir(dir));
  };
  std::vector<cloud::TransferTask> journaled = co_await blocking_pool_->run(std::move(journals));
  if (!journaled.empty()) {
    background_.push_back(spawn_task(
        ex_, replay_journaled(transfer_task_queue_, std::move(journaled)), "journal replay"));
  }
  co_return ok();
}

// The signaling connection: its event queue and client, the first connect in a task of its own
// (the start-up never waits for the network), every holder of the client, and the cloud task
// handler that will read the events (its task starts at the end of the start-up).
asio::awaitable<void> DaemonRun::start_signaling() {
  signaling_ = SignalingLink::create(ex_, config(), data_.peer_id_text(), clock_.scale());
  signaling_->start_first_connect();
  cloud_tasks_ =
      CloudTasks::create(ex_, config(), signaling_, blocking_pool_,
                         CloudTaskWakes{services_->logout_signal, services_->heartbeat_wake,
                                        manifest_wake_, transfer_task_queue_, clock_.scale()});
  nat_ = nat::NatCoordinator::new_nat_coordinator(
      ex_, data_.node(), signaling_->client(),
      nat::NatCoordinatorOptions{.local_endpoint_id = config().endpoint_id,
                                 .env = config::process_env(),
                                 .time_scale = clock_.scale()});
  heartbeat_.set_signaling(signaling_);
  heartbeat_.set_cloud_tasks(cloud_tasks_);
  // Folder sync: pairs, triggers, scheduler, activity and its progress forwarder.
  sync_ = DaemonSync::create(
      clock_, cloud_tasks_->handler()->gate,
      {config().endpoint_id, data_.peer_id_text(), data_.x25519_text()},
      ProofBackfillSetup{sync::sync_state_dir(config().config_path.parent_path()), blocking_pool_});
  for (auto& task : sync_->start(ex_, signaling_->client())) background_.push_back(std::move(task));
  heartbeat_.set_sync(sync_);
  folder_watching_ = FolderWatching::start(ex_, blocking_pool_, signaling_->client(),
                                           sync_->sync_trigger_queue(), clock_.scale());
  heartbeat_.set_folder_watching(folder_watching_);
  services_->sync_activity = sync_->tracker();
  data_.install_folder_sync(config().config_path, sync_->tracker(), sync_->pairs());
  data_.set_progress_reporter(signaling_->progress_reporter());
  services_->signaling = signaling_;
  services_->task_handler = cloud_tasks_->handler();
  co_await start_shuttle_applier();
}

// Pending shuttle manifests: reconciled on every manifest wake-up, applied in tasks of their own.
asio::awaitable<void> DaemonRun::start_shuttle_applier() {
  ShuttleApplierParts parts;
  parts.api = std::make_shared<const cloud::ApiClient>(session_.clients().api_client);
  parts.endpoint_id = config().endpoint_id;
  parts.peer_id = data_.peer_id_text();
  parts.x25519_b64 = data_.x25519_text();
  parts.x25519_secret = data_.identity().agreement_secret.bytes();
  parts.shares = data_.shares();
  parts.activity = sync_->tracker();
  parts.gate = std::make_shared<const tasks::EpkGateState>(cloud_tasks_->handler()->gate);
  parts.pool = blocking_pool_;
  // Finding the index makes its folder.
  auto where = [id = config().endpoint_id, dir = config().config_path.parent_path()] {
    auto path = shuttle::chunk_index_path(config::LocationContext::from_process(), id);
    return path ? *path : dir / "shuttle-index" / (id + ".sqlite");
  };
  parts.index_path = co_await blocking_pool_->run(std::move(where));
  parts.wake = manifest_wake_;
  std::shared_ptr<ShuttleApplier> applier = ShuttleApplier::create(ex_, std::move(parts));
  co_await applier->open_shared_index();
  background_.push_back(applier->start());
}

// The handler is given the configured shares, then its loop starts; events that arrived
// meanwhile waited in the queue and are handled in their order.
asio::awaitable<void> DaemonRun::start_cloud_tasks() {
  std::vector<config::AuthorizedShare> registered = startup_shares_;
  // In machine mode the shares made in a session are served for the operator's account.
  std::optional<platform::AccountAccess> operator_account;
  if (config::is_machine_mode()) {
    auto find = [path = config().config_path] {
      return config::session_folder_rules_for(path).operator_account;
    };
    operator_account = co_await blocking_pool_->run(std::move(find));
  }
  co_await cloud_tasks_->register_startup_shares(std::move(startup_shares_),
                                                 std::move(operator_account));
  startup_shares_.clear();
  // On a NAS that asks for it, the folders not shared yet become shares before the loop starts.
  NasDiscoveryParts nas{session_.clients().api_client,
                        config().endpoint_id,
                        config().config_path,
                        machine_root_from_env(config::process_env()),
                        blocking_pool_,
                        [shares = cloud_tasks_->handler()->share_table](
                            std::string id, std::string name, std::string path) {
                          return shares->register_share_and_replay(std::move(id), std::move(name),
                                                                   std::move(path));
                        }};
  co_await discover_nas_shares(std::move(nas), std::move(registered));
  start_share_management();
  for (auto& task : cloud_tasks_->start(ex_)) background_.push_back(std::move(task));
  sources_.add(cancel_source(cloud_tasks_->transfer_cancel_queue(), events_), "transfer cancels");
  sources_.add(connect_source(cloud_tasks_->connect_message_queue(), events_), "connect messages");
}

// Relayed requests and cloud share management, before the handler's loop starts: the relay
// answers "endpoint-request", and "sync-shares" goes through the queue to the shares worker,
// which holds the heartbeat lock for each run.
void DaemonRun::start_share_management() {
  tasks::CloudTaskHandler& handler = *cloud_tasks_->handler();
  auto shares_reconcile_queue =
      std::make_shared<tasks::ShareReconcileQueue>(tasks::kShareReconcileQueueCapacity);
  handler.share_reconcile_tx = shares_reconcile_queue;
  const fs::path machine_root = machine_root_from_env(config::process_env());
  handler.relayed = make_cloud_relay(handler, machine_root, clock_, data_.active_transfer_count());
  SharesWorkerParts parts{session_.shared_api(),
                          config().endpoint_id,
                          config().config_path,
                          machine_root,
                          handler.share_table,
                          data_.shares(),
                          blocking_pool_,
                          folder_watching_->share_watcher_sync(),
                          std::make_shared<tasks::CurrentShares>(),
                          heartbeat_.heartbeat_lock()};
  background_.push_back(
      start_shares_worker(ex_, std::move(shares_reconcile_queue), std::move(parts)));
}

// Cloud transfer tasks: sends, object-store receipts and the per-peer queues, fed by the loop.
void DaemonRun::start_cloud_transfers() {
  std::optional<crypto::Key32> secret = data_.identity().agreement_secret.bytes();
  // Running sends and object-store receipts count among the agent's running transfers.
  active_transfer_handles_->running = data_.active_transfer_count();
  CloudTransferParts parts{ex_,
                           clock_,
                           session_.clients().api_client,
                           data_.node(),
                           config().endpoint_id,
                           cloud_tasks_->handler()->gate,
                           config().config_path.parent_path(),
                           data_.tuning() ? *data_.tuning() : machine_transfer_tuning(),
                           data_.data_channel_connector(),
                           data_.data_channel_launcher(),
                           signaling_->progress_reporter(),
                           data_.shared_progress(),
                           blocking_pool_,
                           secret,
                           active_transfer_handles_,
                           nat_,
                           services_->draining_for_update};
  cloud_transfers_ = std::make_shared<CloudTransfers>(std::move(parts));
  heartbeat_.set_cloud_transfers(cloud_transfers_);
  sources_.add(peer_wait_source(cloud_transfers_->wait_expiries(), events_), "peer waits");
  sources_.add(nat_retry_source(cloud_transfers_->nat_retry_ticks(), events_), "nat retry ticks");
}

// The direct pair run the engine calls: this endpoint's node, its NAT coordinator as the peer
// link, the data channel for chunked sends, and the leg snapshots of the configuration folder.
sync::DirectRunFn DaemonRun::direct_sync_runner() {
  sync::DirectRunContext shared;
  shared.node = data_.node();
  shared.pool = blocking_pool_;
  shared.state_dir = sync::sync_state_dir(config().config_path.parent_path());
  PeerAddressLookup lookup = [standing = session_.cloud_standing()](std::string endpoint_id) {
    return listed_peer_addresses(standing->api_client(), std::move(endpoint_id));
  };
  shared.connector = std::make_shared<NatSyncPeerLink>(nat_, std::move(lookup));
  shared.x25519_secret = data_.identity().agreement_secret.bytes();
  shared.data_channel = std::make_shared<const sync::SyncDataChannelContext>(
      sync::SyncDataChannelContext{data_.data_channel_connector(), data_.data_channel_launcher(),
                                   data_.tuning() ? *data_.tuning() : machine_transfer_tuning()});
  return [shared](sync::DirectRunCall call) {
    sync::DirectRunContext context = shared;
    context.reporter = std::move(call.activity);
    context.mount_probe = std::move(call.mount_test);
    return sync::run_p2p_sync(
        std::move(context),
        sync::DirectRunRequest{std::move(call.pair), std::move(call.activity_id), call.link_first});
  };
}

// The shuttle chunk index, then the folder-sync engine under its supervisor. A chunk index
// that cannot be opened does not hold the engine back.
asio::awaitable<void> DaemonRun::start_sync_engine() {
  struct OpenedIndex {
    Result<fs::path> path;
    Result<std::shared_ptr<shuttle::ChunkIndex>> index;
  };
  auto open = [id = config().endpoint_id] {
    auto path = shuttle::chunk_index_path(config::LocationContext::from_process(), id);
    auto index = path ? shuttle::ChunkIndex::open_chunk_index(*path)
                      : Result<std::shared_ptr<shuttle::ChunkIndex>>(path.error());
    return OpenedIndex{std::move(path), std::move(index)};
  };
  OpenedIndex opened = co_await blocking_pool_->run(std::move(open));
  const Result<fs::path>& path = opened.path;
  Result<std::shared_ptr<shuttle::ChunkIndex>>& index = opened.index;
  if (!index) {
    EP_LOG_WARN(kDaemonRunLog,
                "[Daemon] Failed to open shuttle chunk index at {}: {} — shuttle receive will "
                "skip pre-filter and retry on each apply",
                path ? path->string() : std::string("(none)"), index.error().to_string());
  } else {
    chunk_index_ = *index;
  }
  SyncEngineParts parts{session_.clients().api_client,
                        config().endpoint_id,
                        data_.identity().agreement_secret.bytes(),
                        blocking_pool_,
                        config().config_path.parent_path(),
                        direct_sync_runner()};
  if (auto engine = sync_->start_engine(ex_, std::move(parts))) {
    background_.push_back(std::move(*engine));
  }
}

asio::awaitable<Result<void>> DaemonRun::start_services() {
  auto lock = [path = config().config_path] { lock_configuration(path); };
  co_await blocking_pool_->run(std::move(lock));
  // A failed write of the post-update notice only costs the user the notice.
  auto notice = [path = update_notice_path(config().config_path)] {
    return record_update_notice(path, config::format_rfc3339_utc_offset(config::utc_now()));
  };
  (void)co_await blocking_pool_->run(std::move(notice));
  services_->api_url = config().api_url;
  services_->config_path = config().config_path;
  services_->ui_dir = choose_ui_dir(config().config_path);
  background_.push_back(spawn_task(ex_,
                                   check_ui_updates(config().api_url, services_->ui_dir,
                                                    services_->ui_download, clock_, blocking_pool_),
                                   "web interface download"));
  services_->node = std::make_shared<p2p::TarnNode>(data_.node());
  services_->cloud_standing = session_.cloud_standing();
  services_->identity = std::make_shared<const crypto::EndpointKeys>(data_.identity());
  services_->transfer_tuning = data_.tuning();
  services_->data_channel_connector = data_.data_channel_connector();
  services_->data_channel_launcher = data_.data_channel_launcher();
  services_->peer_connector = std::make_shared<pipe::NatPeerConnector>(nat_);
  services_->connectivity = heartbeat_.connectivity();
  services_->blocking_pool = blocking_pool_;
  services_->shared_progress = data_.shared_progress();
  services_->active_transfer_count = data_.active_transfer_count();
  // Before the pipe accepts a send: what is marked now was left by an earlier run.
  if (config().config_path.has_parent_path()) {
    auto load = [dir = config().config_path.parent_path()] {
      return pipe::OpenTransferMarks::load(dir);
    };
    services_->open_transfers = co_await blocking_pool_->run(std::move(load));
  }
  auto started = co_await start_local_services(ex_, services_);
  if (!started) co_return std::move(started).error();
  services_tasks_ = std::move(*started);
  co_return ok();
}

asio::awaitable<Result<int>> DaemonRun::run() {
  EP_LOG_INFO(kDaemonRunLog, "Starting endpoint daemon...");
  auto acquire = [] { return acquire_pid_file(); };
  if (auto pid = co_await blocking_pool_->run(acquire); !pid) co_return std::move(pid).error();
  Result<int> result = co_await run_steps();
  // A start-up that fails after the pid file was taken stops what it had started, so the
  // process ends with its error and leaves nothing running.
  if (!result) co_await stop_everything();
  co_return result;
}

// The end of every way out through the loop or after a failed start-up: local services, pid
// file, signal handling, the loop's sources and background tasks, then the node.
asio::awaitable<void> DaemonRun::stop_everything() {
  // From here on the loops that end do so because the agent stops.
  if (cloud_tasks_) cloud_tasks_->mark_stopping();
  if (sync_) sync_->mark_stopping();
  co_await stop_tasks(services_tasks_);
  auto unlink_pid = [] { remove_pid_file(); };  // logs its own outcome
  co_await blocking_pool_->run(unlink_pid);
  co_await sources_.stop();
  if (folder_watching_) co_await folder_watching_->stop();
  if (sync_) sync_->stop();
  co_await stop_tasks(background_);
  if (cloud_tasks_) cloud_tasks_->stop();
  if (signaling_) {
    // With the handler gone, a client that still reports drops its events instead of waiting.
    signaling_->stop_reconnecting();
    signaling_->close_events();
  }
  co_await data_.stop();
}

asio::awaitable<Result<int>> DaemonRun::run_steps() {
  // Ctrl+C and SIGTERM are caught from here on; the loop acts on them once it runs, and the
  // start-up's own long waits give way to them.
  sources_.catch_signals();

  if (auto node = co_await data_.start(config().config_path); !node) {
    co_return std::move(node).error();
  }
  co_await data_.announce_public_address();

  {
    // Only the signal source runs yet, so an event here is Ctrl+C or SIGTERM.
    auto heartbeat = heartbeat_.initial();
    auto signalled = next_event(events_);
    auto first = co_await select(std::move(heartbeat), std::move(signalled));
    if (first.index() == 1) {
      const auto& event = std::get<1>(first);
      if (event && event->kind == LoopEvent::Kind::kSigterm) {
        EP_LOG_INFO(kDaemonRunLog, "Received SIGTERM, shutting down...");
      } else {
        EP_LOG_INFO(kDaemonRunLog, "Received SIGINT, shutting down...");
      }
      co_await shutdown();
      co_return kExitOk;
    }
    auto& outcome = std::get<0>(first);
    if (!outcome) co_return std::move(outcome).error();
    if (*outcome) exit_at_once(**outcome);
  }

  if (auto shares = co_await startup_shares_and_journals(); !shares) {
    co_return std::move(shares).error();
  }
  co_await start_signaling();
  co_await folder_watching_->sync_folder_watchers(watched_share_folders(startup_shares_));
  // Before anything is served, the handler learns the key-pinning state.
  co_await cloud_tasks_->apply_startup_key_state(heartbeat_.initial_result());
  auto tune = [path = config().config_path] { return startup_tuning(path); };
  config::TransferTuning tuning = co_await blocking_pool_->run(std::move(tune));
  data_.set_tuning(std::move(tuning));
  data_.configure_receiver(config(), session_.clients().api_client);
  data_.set_key_pinning_gate(cloud_tasks_->receiver_gate());
  data_.start_receiver_tasks();
  {
    // What the start-up sweep held: a receive the running receiver took up again stays.
    std::lock_guard lock(held_receives_->mu);
    held_receives_->live = [receiver = data_.receiver()](std::string_view id) {
      return receiver && receiver->lookup_active_transfer(id) != nullptr;
    };
  }
  co_await data_.start_data_channel();

  // Only paired peers may use this node: the gate is loaded from the cloud and kept fresh.
  background_.push_back(
      spawn_task(ex_,
                 run_peer_gate_refresh(session_.shared_api(), data_.node().gate(),
                                       config().config_path, clock_, blocking_pool_),
                 "peer gate refresh"));

  if (auto services = co_await start_services(); !services) {
    co_return std::move(services).error();
  }
  // The user push channel; "supervisor.log" lies beside the configuration file.
  UserChannelParts channel;
  channel.api_url = config().api_url;
  channel.endpoint_token = config().endpoint_token;
  channel.endpoint_id = config().endpoint_id;
  channel.log_anchor = config().config_path;
  channel.pool = blocking_pool_;
  channel.progress = data_.shared_progress();
  channel.cloud_standing = session_.cloud_standing();
  channel.time_scale = clock_.scale();
  channel.open_transfers = services_->open_transfers;
  channel.held_receives = held_receives_;
  start_user_channel(ex_, std::move(channel));

  sources_.add(notify_source(services_->heartbeat_wake, events_, LoopEvent::Kind::kHeartbeatWake),
               "heartbeat wake");
  sources_.add(notify_source(services_->ipc_shutdown, events_, LoopEvent::Kind::kIpcShutdown),
               "ipc shutdown");
  sources_.add(notify_source(services_->logout_signal, events_, LoopEvent::Kind::kLogout),
               "logout signal");
  sources_.add(node_event_source(data_.node_events(), events_), "node events");
  sources_.add(task_source(transfer_task_queue_, events_), "transfer tasks");
  sources_.add(status_source(transfer_status_queue_, events_), "transfer status");
  co_await start_cloud_tasks();
  start_cloud_transfers();
  co_await start_sync_engine();

  co_await heartbeat_.record_initial_outcome();
  EP_LOG_INFO(kDaemonRunLog, "Endpoint daemon running. Press Ctrl+C to stop.");
  const int code = co_await main_loop();
  co_return code;
}

// ---------------------------------------------------------------- the loop

asio::awaitable<int> DaemonRun::main_loop() {
  heartbeat_.schedule_now();  // the first heartbeat goes at once
  // An event taken in the turn the heartbeat won waits here for the next turn, never dropped.
  auto pending = std::make_shared<EventSlot>();
  for (;;) {
    if (!*pending) {
      auto due = heartbeat_.wait_due();
      auto event = next_event_into(events_, pending);
      auto first = co_await select(std::move(due), std::move(event));
      if (first.index() == 0) {
        const TickEnd end = co_await heartbeat_.tick();
        if (end == TickEnd::kExitCodeAuthFailed) exit_at_once(kExitCodeAuthFailed);
        if (end == TickEnd::kShutdown) break;
        continue;
      }
      if (!*pending) continue;  // cannot happen: the receive won, so it took something
    }
    Result<LoopEvent> got = std::move(**pending);
    pending->reset();
    if (!got) break;  // every source has gone: nothing can wake the loop any more
    LoopEvent ev = std::move(*got);
    if (co_await dispatch(std::move(ev))) break;
  }
  co_await shutdown();
  co_return kExitOk;
}

asio::awaitable<bool> DaemonRun::dispatch(LoopEvent ev) {
  switch (ev.kind) {
    case LoopEvent::Kind::kHeartbeatWake:
      EP_LOG_DEBUG(kDaemonRunLog, "[Heartbeat] Woken by local state change or cloud doorbell");
      heartbeat_.schedule_now();
      manifest_wake_->notify_one();
      co_return false;
    case LoopEvent::Kind::kNodeEvent:
      if (ev.node_event) {
        log_node_event(*ev.node_event);
        if (const auto* up = std::get_if<p2p::NodeEvent::PeerConnected>(&ev.node_event->event)) {
          // A NAT session waiting for this peer learns of the connection, then the peer's
          // queued transfers go.
          p2p::PeerId peer = up->peer;
          co_await nat_->on_peer_connected(std::move(peer));
          co_await cloud_transfers_->on_peer_connected(up->peer);
        }
      }
      co_return false;
    case LoopEvent::Kind::kConnectMessage:
      if (ev.connect) co_await handle_connect_message(*nat_, std::move(*ev.connect));
      co_return false;
    case LoopEvent::Kind::kTransferTask:
      if (ev.task) {
        const cloud::TransferTask& t = *ev.task;
        EP_LOG_INFO(kDaemonRunLog, "[Signaling] Received transfer task: {} (role: {}, method: {})",
                    t.transfer_id, t.role,
                    t.transfer_method ? "Some(\"" + *t.transfer_method + "\")" : "None");
        co_await cloud_transfers_->on_task(std::move(*ev.task), "Signaling");
      }
      co_return false;
    case LoopEvent::Kind::kTransferCancel:
      if (ev.cancel_id) co_await cloud_transfers_->handle_transfer_cancel(std::move(*ev.cancel_id));
      co_return false;
    case LoopEvent::Kind::kPeerWaitExpired:
      if (ev.peer_id) co_await cloud_transfers_->on_peer_wait_expired(std::move(*ev.peer_id));
      co_return false;
    case LoopEvent::Kind::kNatRetryTick:
      co_await cloud_transfers_->on_nat_retry_tick();
      co_return false;
    case LoopEvent::Kind::kTransferStatus:
      if (ev.status) co_await handle_status_update(std::move(*ev.status));
      co_return false;
    case LoopEvent::Kind::kSigint:
      EP_LOG_INFO(kDaemonRunLog, "Received SIGINT, shutting down...");
      co_return true;
    case LoopEvent::Kind::kSigterm:
      EP_LOG_INFO(kDaemonRunLog, "Received SIGTERM, shutting down...");
      co_return true;
    case LoopEvent::Kind::kIpcShutdown:
      EP_LOG_INFO(kDaemonRunLog, "[Daemon] IPC Shutdown received — graceful exit.");
      co_return true;
    case LoopEvent::Kind::kLogout: {
      EP_LOG_WARN(kDaemonRunLog,
                  "[UNPAIR-TRACE] logout_signal received (web 'unpair' button OR `tarnbeck epk "
                  "decline` OR cloud force-logout) endpoint_id={} — clearing credentials + "
                  "shutting down.",
                  config().endpoint_id);
      auto clear = [path = config().config_path, id = config().endpoint_id] {
        clear_endpoint_credentials(path, id);  // logs its own failures
      };
      co_await blocking_pool_->run(std::move(clear));
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> DaemonRun::handle_status_update(TransferStatusUpdate update) {
  const cloud::ApiClient client = session_.clients().api_client;
  co_await report_transfer_status_update(client, std::move(update));
}

asio::awaitable<void> DaemonRun::shutdown() {
  if (cloud_transfers_) cloud_transfers_->stop();
  co_await drain_transfers(clock_, *active_transfer_handles_, *services_->pipe_transfers);
  // A signaling connection that ends from now on is not opened again.
  if (signaling_) signaling_->stop_reconnecting();
  EP_LOG_INFO(kDaemonRunLog, "Shutting down...");
  co_await stop_everything();
}

}  // namespace

asio::awaitable<Result<int>> run_daemon_impl(DaemonConfig config) {
  DaemonRun run(std::move(config), co_await asio::this_coro::executor);
  co_return co_await run.run();
}

}  // namespace tarnbeck::agent
