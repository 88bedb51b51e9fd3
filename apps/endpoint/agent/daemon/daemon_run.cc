#include "apps/endpoint/agent/daemon/daemon_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <map>
#include <limits>
#include <set>

#include "apps/endpoint/agent/daemon/config_epk_access.h"
#include "apps/endpoint/agent/daemon/connectivity.h"
#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/daemon/external_addrs.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "apps/endpoint/agent/daemon/local_services.h"
#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "apps/endpoint/agent/daemon/share_sync.h"
#include "apps/endpoint/agent/daemon/startup_journals.h"
#include "apps/endpoint/agent/daemon/transfer_status_update.h"
#include "apps/endpoint/agent/device_identity.h"
#include "apps/endpoint/agent/exit_codes.h"
#include "apps/endpoint/agent/pid_file.h"
#include "apps/endpoint/agent/public_ip.h"
#include "apps/endpoint/agent/stale_partials.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/async/rw_lock.h"
#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/config_store.h"
#include "core/config/heartbeat_sync.h"
#include "core/config/locations.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_heartbeat.h"
#include "core/node/tarn_node.h"
#include "core/protocols/serving/share_serving.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string_view cloud_status_text(protocols::TransferStatus status) {
  switch (status) {
    case protocols::TransferStatus::kPending: return "pending";
    case protocols::TransferStatus::kInProgress:
    case protocols::TransferStatus::kVerifying: return "transferring";
    case protocols::TransferStatus::kCompleted: return "completed";
    case protocols::TransferStatus::kFailed: return "failed";
    case protocols::TransferStatus::kCancelled: return "cancelled";
  }
  return "pending";
}

namespace {

constexpr char kLog[] = "tarnbeck_agent::daemon";
constexpr std::size_t kTransferTaskQueueCapacity = 100;
constexpr std::chrono::seconds kQuickRetryDelay{3};
constexpr std::chrono::seconds kSlowRetryDelay{60};
constexpr std::uint32_t kQuickRetries = 3;
constexpr std::chrono::seconds kDrainLimit{300};
constexpr std::chrono::seconds kNodeStopLimit{10};

// Exits 42 and 43 end the process at once: no drain, no stop of the node, the pid file stays
// (the supervisor reads the code and acts on it).
[[noreturn]] void exit_at_once(int code) {
  flush_log();
  std::_Exit(code);
}

std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// ---------------------------------------------------------------- loop events and sources

struct LoopEvent {
  enum class Kind : std::uint8_t {
    kHeartbeatWake,
    kNodeEvent,
    kTransferTask,
    kTransferStatus,
    kSigint,
    kSigterm,
    kIpcShutdown,
    kLogout,
  };
  Kind kind = Kind::kHeartbeatWake;
  std::optional<p2p::NodeEvent> node_event;
  std::optional<cloud::TransferTask> task;
  std::optional<TransferStatusUpdate> status;
};
using LoopChannel = Channel<LoopEvent>;

asio::awaitable<void> forward_event(std::shared_ptr<LoopChannel> out, LoopEvent event) {
  auto [ec] = co_await out->async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> notify_source(std::shared_ptr<Notify> signal, std::shared_ptr<LoopChannel> out,
                                    LoopEvent::Kind kind) {
  for (;;) {
    auto woke = co_await signal->wait();
    if (!woke) co_return;
    LoopEvent event;
    event.kind = kind;
    co_await forward_event(out, std::move(event));
  }
}

asio::awaitable<void> node_event_source(std::shared_ptr<Channel<p2p::NodeEvent>> in,
                                        std::shared_ptr<LoopChannel> out) {
  for (;;) {
    auto got = co_await in->receive();
    if (!got) co_return;
    LoopEvent event;
    event.kind = LoopEvent::Kind::kNodeEvent;
    event.node_event = std::move(*got);
    co_await forward_event(out, std::move(event));
  }
}

asio::awaitable<void> task_source(std::shared_ptr<Channel<cloud::TransferTask>> in,
                                  std::shared_ptr<LoopChannel> out) {
  for (;;) {
    auto got = co_await in->receive();
    if (!got) co_return;
    LoopEvent event;
    event.kind = LoopEvent::Kind::kTransferTask;
    event.task = std::move(*got);
    co_await forward_event(out, std::move(event));
  }
}

asio::awaitable<void> status_source(std::shared_ptr<Channel<TransferStatusUpdate>> in,
                                    std::shared_ptr<LoopChannel> out) {
  for (;;) {
    auto got = co_await in->receive();
    if (!got) co_return;
    LoopEvent event;
    event.kind = LoopEvent::Kind::kTransferStatus;
    event.status = std::move(*got);
    co_await forward_event(out, std::move(event));
  }
}

asio::awaitable<void> signal_source(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<LoopChannel> out) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    LoopEvent event;
    // An error of the console signal counts as the signal itself.
    event.kind = number == SIGTERM ? LoopEvent::Kind::kSigterm : LoopEvent::Kind::kSigint;
    co_await forward_event(out, std::move(event));
  }
}

// Puts the journaled tasks into the transfer queue in order, waiting while it is full, so more
// tasks than the queue holds drain into the loop as it runs instead of blocking the start-up.
asio::awaitable<void> replay_journaled(std::shared_ptr<Channel<cloud::TransferTask>> queue,
                                       std::vector<cloud::TransferTask> tasks) {
  for (auto& task : tasks) {
    EP_LOG_INFO(kLog, "[P2P] Replaying journaled transfer on startup: {}", task.transfer_id);
    auto [ec] = co_await queue->async_send(std::move(task), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> register_with_node(p2p::TarnNode node, std::string id, std::string name,
                                         std::string path) {
  p2p::LocalShare share;
  share.id = std::move(id);
  share.name = std::move(name);
  share.path = std::move(path);
  co_await node.register_share(std::move(share));
}

asio::awaitable<void> wait_timer(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Aborts every task of |tasks|, waits until each has ended, and empties the list.
asio::awaitable<void> stop_tasks(std::vector<TaskHandle<void>>& tasks) {
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)co_await task.join();
  tasks.clear();
}

asio::awaitable<Result<LoopEvent>> next_event(std::shared_ptr<LoopChannel> events) {
  co_return co_await events->receive();
}

// ---------------------------------------------------------------- the run

enum class TickEnd { kContinue, kShutdown, kExitTokenRejected };

class DaemonRun {
 public:
  DaemonRun(DaemonConfig config, asio::any_io_executor ex)
      : config_(std::move(config)),
        ex_(std::move(ex)),
        clock_(DaemonClock::from_env()),
        clients_(new_api_clients(config_.api_url, config_.endpoint_token)),
        heartbeat_timer_(ex_) {}

  asio::awaitable<Result<int>> run();

 private:
  asio::awaitable<Result<int>> run_steps();
  asio::awaitable<void> stop_everything();
  asio::awaitable<void> stop_node();
  asio::awaitable<Result<void>> start_node();
  asio::awaitable<void> announce_public_address();
  HeartbeatInputs heartbeat_inputs(std::vector<std::string> listen, bool signaling) const;
  asio::awaitable<HeartbeatResult> heartbeat_once();
  // Start-up heartbeat: nothing to go on with, an exit code, or the error that ends the daemon.
  asio::awaitable<Result<std::optional<int>>> initial_heartbeat();
  asio::awaitable<Result<void>> startup_shares_and_journals();
  void startup_tuning();
  void configure_receiver();
  asio::awaitable<Result<void>> start_services();
  void add_source(asio::awaitable<void> source, std::string name);

  asio::awaitable<int> main_loop();
  asio::awaitable<TickEnd> heartbeat_tick();
  asio::awaitable<void> apply_heartbeat_answer(HeartbeatResult& result, RwLock::WriteGuard& lock);
  asio::awaitable<void> sync_memory_shares(const HeartbeatResult& result);
  asio::awaitable<void> hot_swap_token(std::string token, std::optional<std::string> endpoint_id);
  asio::awaitable<void> handle_status_update(TransferStatusUpdate update);
  asio::awaitable<void> shutdown();

  DaemonConfig config_;
  asio::any_io_executor ex_;
  DaemonClock clock_;
  ApiClients clients_;
  std::shared_ptr<SharedApiClient> shared_api_ = std::make_shared<SharedApiClient>(clients_.api);

  std::optional<crypto::EndpointKeys> identity_;
  std::string ed25519_text_;
  std::string x25519_text_;
  std::shared_ptr<Channel<p2p::NodeEvent>> node_events_ =
      std::make_shared<Channel<p2p::NodeEvent>>(p2p::kNodeEventQueueCapacity);
  std::optional<p2p::TarnNode> node_;
  std::string peer_id_text_;
  // The data path the node serves: the shares, their file work, the transfer receiver.
  std::shared_ptr<p2p::ShareTable> shares_ = std::make_shared<p2p::ShareTable>();
  std::shared_ptr<BlockingPool> blocking_pool_ = std::make_shared<BlockingPool>(4, 256);
  std::shared_ptr<transfer::TransferReceiver> receiver_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_transfer_count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<transfer::SharedProgress> shared_progress_ =
      std::make_shared<transfer::SharedProgress>();
  std::optional<asio::ip::address_v4> public_ip_;

  HeartbeatResult initial_heartbeat_;
  std::vector<config::AuthorizedShare> startup_shares_;
  std::shared_ptr<Channel<cloud::TransferTask>> transfer_tasks_ =
      std::make_shared<Channel<cloud::TransferTask>>(kTransferTaskQueueCapacity);
  std::shared_ptr<Channel<TransferStatusUpdate>> transfer_status_ =
      std::make_shared<Channel<TransferStatusUpdate>>(kTransferStatusQueueCapacity);
  std::optional<config::TransferTuning> tuning_;

  std::shared_ptr<asio::signal_set> signals_;
  std::shared_ptr<LoopChannel> events_ = std::make_shared<LoopChannel>(1);
  std::vector<TaskHandle<void>> sources_;
  std::vector<TaskHandle<void>> background_;
  std::vector<TaskHandle<void>> services_tasks_;
  std::shared_ptr<DaemonServices> services_ = std::make_shared<DaemonServices>();
  std::shared_ptr<Notify> manifest_wake_ = std::make_shared<Notify>();

  asio::steady_timer heartbeat_timer_;
  std::shared_ptr<RwLock> heartbeat_lock_ = std::make_shared<RwLock>();
  std::shared_ptr<SharedConnectivity> connectivity_ =
      std::make_shared<SharedConnectivity>(clock_.now());
  std::uint32_t auth_failure_streak_ = 0;
  std::optional<DaemonClock::time_point> first_auth_failure_at_;
  // Transfer tasks being sent, by transfer id; drained at shutdown.
  std::shared_ptr<std::mutex> active_mu_ = std::make_shared<std::mutex>();
  std::map<std::string, TaskHandle<void>> active_transfer_handles_;
};

asio::awaitable<Result<void>> DaemonRun::start_node() {
  auto identity = load_device_identity(config_.config_path);
  if (!identity) co_return std::move(identity).error();
  identity_.emplace(std::move(*identity));
  ed25519_text_ = crypto::ed25519_public_key_text(*identity_);
  x25519_text_ = crypto::x25519_public_key_text(*identity_);
  EP_LOG_INFO(kLog, "Ed25519 public key: {}", ed25519_text_);
  EP_LOG_INFO(kLog, "X25519 public key: {}", x25519_text_);

  p2p::NodeConfig node_config;
  for (const char* text : {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
    auto addr = p2p::Multiaddr::parse(text);
    EP_CHECK(addr.has_value());
    node_config.listen_addrs.push_back(std::move(*addr));
  }
  node_config.identity_seed = identity_->signing.seed().bytes();
  node_config.events = node_events_;
  node_config.e2e_secret =
      std::make_shared<const std::array<std::uint8_t, 32>>(identity_->agreement_secret.bytes());
  node_config.gate = std::make_shared<p2p::PeerGate>();
  node_config.shares = shares_;
  receiver_ = std::make_shared<transfer::TransferReceiver>(
      shares_, std::optional<crypto::Key32>(identity_->agreement_secret.bytes()), blocking_pool_);
  receiver_->set_peer_gate(node_config.gate);
  node_config.transfer_handler = receiver_;
  auto bulk_slot = std::make_shared<protocols::BulkReceiverSlot>();
  bulk_slot->set(receiver_);
  node_config.bulk_slot = bulk_slot;
  node_config.share_handler = std::make_shared<protocols::ShareServing>(shares_, blocking_pool_);
  asio::any_io_executor ex = ex_;
  auto started = co_await p2p::TarnNode::start(std::move(ex), std::move(node_config));
  if (!started) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("Failed to start P2P node: {}", started.error().to_string()));
  }
  node_.emplace(std::move(*started));
  peer_id_text_ = node_->peer_id().to_base58();
  EP_LOG_INFO(kLog, "P2P node started with peer ID: {}", peer_id_text_);
  co_return ok();
}

asio::awaitable<void> DaemonRun::announce_public_address() {
  public_ip_ = co_await detect_public_ip();
  if (!public_ip_) {
    EP_LOG_WARN(kLog, "Could not detect public IP, will use raw listening addresses");
    co_return;
  }
  EP_LOG_INFO(kLog, "Detected public IP: {}", public_ip_->to_string());
  const std::vector<p2p::Multiaddr> listen = co_await node_->listen_addrs();
  for (const auto& addr : listen) {
    p2p::Multiaddr external = external_address_for(addr, *public_ip_);
    auto added = co_await node_->add_external_address(std::move(external));
    (void)added;
  }
}

HeartbeatInputs DaemonRun::heartbeat_inputs(std::vector<std::string> listen, bool signaling) const {
  HeartbeatInputs in;
  in.endpoint_id = config_.endpoint_id;
  in.config_path = config_.config_path;
  in.peer_id = peer_id_text_;
  in.ed25519_public_key = ed25519_text_;
  in.x25519_public_key = x25519_text_;
  in.listen_addrs = std::move(listen);
  in.signaling_connected = signaling;
  return in;
}

asio::awaitable<HeartbeatResult> DaemonRun::heartbeat_once() {
  std::vector<std::string> listen;
  for (const auto& addr : co_await node_->listen_addrs()) listen.push_back(addr.to_string());
  HeartbeatInputs inputs = heartbeat_inputs(std::move(listen), false);
  const cloud::ApiClient client = clients_.heartbeat;
  co_return co_await send_heartbeat(client, std::move(inputs));
}

asio::awaitable<Result<std::optional<int>>> DaemonRun::initial_heartbeat() {
  auto only_unauthorized = [](const HeartbeatResult& r) {
    return r.unauthorized && !r.endpoint_deleted && !r.binding_invalid && !r.api_incompatible;
  };
  HeartbeatResult result = co_await heartbeat_once();
  std::uint32_t streak = result.unauthorized ? 1 : 0;
  std::optional<DaemonClock::time_point> first_failure;
  if (result.unauthorized) first_failure = clock_.now();

  for (std::uint32_t quick = 1; quick <= kQuickRetries && only_unauthorized(result); ++quick) {
    EP_LOG_WARN(kLog,
                "[Daemon] Initial heartbeat returned 401 (attempt {}/4) — retrying in 3s in case "
                "the just-paired token hasn't propagated cloud-side yet",
                quick);
    co_await clock_.wait(kQuickRetryDelay);
    result = co_await heartbeat_once();
    if (result.unauthorized) streak = saturating_inc(streak);
  }
  while (only_unauthorized(result)) {
    if (!first_failure) first_failure = clock_.now();
    std::string base_url = config_.api_url;
    const bool health = co_await cross_check_auth_failure(std::move(base_url));
    const auto now = clock_.now();
    if (auth_failure_exit_due(streak, first_failure, now, health)) {
      EP_LOG_ERROR(kLog,
                   "[UNPAIR-TRACE] [Daemon] Startup heartbeat was persistently rejected ({} "
                   "consecutive 401s across >= {}s, /api/health healthy). Exiting with code {}. "
                   "endpoint_id={}. Re-pair with `tarnbeck unpair --local-only && tarnbeck pair`.",
                   streak, kAuthFailureMinAge.count(), kExitTokenRejected, config_.endpoint_id);
      co_return std::optional<int>(kExitTokenRejected);
    }
    EP_LOG_WARN(kLog,
                "[Daemon] Suppressing startup auth-failure exit: streak={}/{}, age={}s, "
                "health_ok={}. Retrying in {}s.",
                streak, kAuthFailureStreakThreshold,
                std::chrono::duration_cast<std::chrono::seconds>(now - *first_failure).count(),
                health ? "true" : "false", kSlowRetryDelay.count());
    co_await clock_.wait(kSlowRetryDelay);
    result = co_await heartbeat_once();
    if (result.unauthorized) streak = saturating_inc(streak);
  }
  if (result.endpoint_deleted || result.binding_invalid) {
    const std::string reason = result.endpoint_deleted
                                   ? "endpoint deleted from cloud"
                                   : "binding invalidated by cloud (org / user / membership change)";
    EP_LOG_ERROR(kLog,
                 "[UNPAIR-TRACE] [Daemon] {} — clearing credentials and shutting down. "
                 "endpoint_id={}",
                 reason, config_.endpoint_id);
    clear_endpoint_credentials(config_.config_path, config_.endpoint_id);
    co_return Error(Errc::kPermission, reason);
  }
  if (result.api_incompatible) {
    EP_LOG_ERROR(kLog,
                 "[Daemon] Cloud API is newer than this binary supports. Exiting with code {} to "
                 "trigger supervisor update.",
                 kExitApiNewer);
    co_return std::optional<int>(kExitApiNewer);
  }
  initial_heartbeat_ = std::move(result);
  co_return std::optional<int>();
}

asio::awaitable<Result<void>> DaemonRun::startup_shares_and_journals() {
  if (initial_heartbeat_.succeeded) {
    ConfigEpkAccess access(config_.config_path);
    (void)crypto::apply_epk_from_heartbeat(access, initial_heartbeat_.epk_public_key);
  }
  const p2p::TarnNode node = *node_;
  RegisterShareFn registrar = [node](std::string id, std::string name, std::string path) {
    return register_with_node(node, std::move(id), std::move(name), std::move(path));
  };
  std::string endpoint_id = config_.endpoint_id;
  fs::path config_path = config_.config_path;
  std::optional<fs::path> shares_path = config_.shares_config_path;
  cloud::ApiClient api = clients_.api;
  auto shares = co_await sync_and_register_shares(std::move(endpoint_id), std::move(config_path),
                                                  std::move(shares_path), std::move(api),
                                                  std::move(registrar));
  if (!shares) co_return std::move(shares).error();
  startup_shares_ = std::move(*shares);

  // Sweeps of files that interrupted work left behind.
  std::vector<fs::path> roots;
  for (const auto& share : startup_shares_) {
    if (!share.local_path.empty()) roots.emplace_back(share.local_path);
  }
  if (!roots.empty()) {
    auto sweep = [roots = std::move(roots)] { return sweep_stale_partials(roots, kStalePartialMaxAge); };
    const SweepSummary summary = co_await blocking_pool_->run(std::move(sweep));
    if (summary.removed > 0) {
      EP_LOG_INFO(kLog,
                  "[Cleanup] Startup sweep removed {} stale transfer partial(s) across {} share(s)",
                  summary.removed, summary.shares);
    }
  }
  const fs::path dir = config_.config_path.parent_path();
  (void)sweep_sealing_key_journal(sealing_keys_dir(dir), kStalePartialMaxAge,
                                  fs::file_time_type::clock::now());

  std::vector<cloud::TransferTask> journaled = read_pending_transfers(pending_transfers_dir(dir));
  if (!journaled.empty()) {
    background_.push_back(
        spawn_task(ex_, replay_journaled(transfer_tasks_, std::move(journaled)), "journal replay"));
  }
  co_return ok();
}

void DaemonRun::startup_tuning() {
  config::TransferTuning tuning = machine_transfer_tuning();
  if (auto cfg = config::load_config(config::config_path()); cfg && cfg->transfer) {
    config::apply_config_overrides(tuning, *cfg->transfer);
  }
  config::apply_env_overrides(tuning);
  tuning_ = tuning;
}

void DaemonRun::configure_receiver() {
  if (tuning_) receiver_->set_transfer_tuning(*tuning_);
  receiver_->set_active_transfer_counter(active_transfer_count_);
  receiver_->set_completion_context(transfer::CompletionContext{
      config_.api_url, config_.endpoint_token, clients_.api.transport()});
  receiver_->set_progress_sink(shared_progress_);
}

void DaemonRun::add_source(asio::awaitable<void> source, std::string name) {
  TaskHandle<void> handle = spawn_task(ex_, std::move(source), std::move(name));
  handle.set_abort_on_drop(true);
  sources_.push_back(std::move(handle));
}

asio::awaitable<Result<void>> DaemonRun::start_services() {
  // The configuration holds the endpoint's token and keys: owner-only, whatever mode we run in.
  const fs::path dir = config_.config_path.parent_path();
  if (auto locked = lock_config_dir_acl(dir); !locked) {
    EP_LOG_WARN(kLog, "[DaemonAPI] DACL lock on {} failed: {}", dir.string(),
                locked.error().to_string());
  }
  if (auto locked = lock_config_file_acl(config_.config_path); !locked) {
    EP_LOG_WARN(kLog, "[DaemonAPI] DACL lock on config.toml failed: {}", locked.error().to_string());
  }
  services_->endpoint_id = config_.endpoint_id;
  services_->api_url = config_.api_url;
  services_->config_path = config_.config_path;
  services_->node = std::make_shared<p2p::TarnNode>(*node_);
  services_->api_client = clients_.api;
  services_->identity = std::make_shared<const crypto::EndpointKeys>(*identity_);
  services_->transfer_tuning = tuning_;
  services_->connectivity = connectivity_;
  services_->blocking_pool = blocking_pool_;
  services_->shared_progress = shared_progress_;
  services_->active_transfer_count = active_transfer_count_;
  auto started = co_await start_local_services(ex_, services_);
  if (!started) co_return std::move(started).error();
  services_tasks_ = std::move(*started);
  co_return ok();
}

asio::awaitable<Result<int>> DaemonRun::run() {
  EP_LOG_INFO(kLog, "Starting endpoint daemon...");
  if (auto pid = acquire_pid_file(); !pid) co_return std::move(pid).error();
  Result<int> result = co_await run_steps();
  // A start-up that fails after the pid file was taken stops what it had started, so the
  // process ends with its error and leaves nothing running.
  if (!result) co_await stop_everything();
  co_return result;
}

// Asks the node to stop and waits (a bounded time) until its run loop has ended, so nothing of
// it is still running when the runtime goes away.
asio::awaitable<void> DaemonRun::stop_node() {
  if (!node_) co_return;
  co_await node_->shutdown();
  asio::steady_timer limit(ex_, kNodeStopLimit);
  auto stopped = node_->wait_stopped();
  auto expired = wait_timer(&limit);
  (void)co_await select(std::move(stopped), std::move(expired));
}

// The end of every way out through the loop or after a failed start-up: local services, pid
// file, signal handling, the loop's sources and background tasks, then the node.
asio::awaitable<void> DaemonRun::stop_everything() {
  co_await stop_tasks(services_tasks_);
  remove_pid_file();
  if (signals_) {
    boost::system::error_code ignored;
    signals_->cancel(ignored);
  }
  co_await stop_tasks(sources_);
  co_await stop_tasks(background_);
  co_await stop_node();
}

asio::awaitable<Result<int>> DaemonRun::run_steps() {
  // Ctrl+C and SIGTERM are caught from here on; the loop acts on them once it runs, and the
  // start-up's own long waits give way to them.
  signals_ = std::make_shared<asio::signal_set>(ex_, SIGINT, SIGTERM);
  add_source(signal_source(signals_, events_), "signals");

  if (auto node = co_await start_node(); !node) co_return std::move(node).error();
  co_await announce_public_address();

  {
    // Only the signal source runs yet, so an event here is Ctrl+C or SIGTERM.
    auto heartbeat = initial_heartbeat();
    auto signalled = next_event(events_);
    auto first = co_await select(std::move(heartbeat), std::move(signalled));
    if (first.index() == 1) {
      const auto& event = std::get<1>(first);
      if (event && event->kind == LoopEvent::Kind::kSigterm) {
        EP_LOG_INFO(kLog, "Received SIGTERM, shutting down...");
      } else {
        EP_LOG_INFO(kLog, "Received SIGINT, shutting down...");
      }
      co_await shutdown();
      co_return kExitOk;
    }
    auto& outcome = std::get<0>(first);
    if (!outcome) co_return std::move(outcome).error();
    if (*outcome) exit_at_once(**outcome);
  }

  if (auto shares = co_await startup_shares_and_journals(); !shares) co_return std::move(shares).error();
  startup_tuning();
  configure_receiver();
  receiver_->start_receiver_tasks(ex_);

  // Only paired peers may use this node: the gate is loaded from the cloud and kept fresh.
  background_.push_back(spawn_task(
      ex_, run_peer_gate_refresh(shared_api_, node_->gate(), config_.config_path, clock_),
      "peer gate refresh"));

  if (auto services = co_await start_services(); !services) co_return std::move(services).error();

  add_source(notify_source(services_->heartbeat_wake, events_, LoopEvent::Kind::kHeartbeatWake),
             "heartbeat wake");
  add_source(notify_source(services_->ipc_shutdown, events_, LoopEvent::Kind::kIpcShutdown),
             "ipc shutdown");
  add_source(notify_source(services_->logout_signal, events_, LoopEvent::Kind::kLogout),
             "logout signal");
  add_source(node_event_source(node_events_, events_), "node events");
  add_source(task_source(transfer_tasks_, events_), "transfer tasks");
  add_source(status_source(transfer_status_, events_), "transfer status");

  {
    auto guard = co_await connectivity_->lock.write();
    if (initial_heartbeat_.succeeded) {
      record_heartbeat_outcome(connectivity_->tracker, HeartbeatOutcome::kSuccess, clock_.now());
    }
  }
  EP_LOG_INFO(kLog, "Endpoint daemon running. Press Ctrl+C to stop.");
  const int code = co_await main_loop();
  co_return code;
}

// ---------------------------------------------------------------- the loop

asio::awaitable<int> DaemonRun::main_loop() {
  heartbeat_timer_.expires_after(std::chrono::seconds(0));  // the first heartbeat goes at once
  for (;;) {
    auto timer = wait_timer(&heartbeat_timer_);
    auto event = next_event(events_);
    auto first = co_await select(std::move(timer), std::move(event));
    if (first.index() == 0) {
      const TickEnd end = co_await heartbeat_tick();
      if (end == TickEnd::kExitTokenRejected) exit_at_once(kExitTokenRejected);
      if (end == TickEnd::kShutdown) break;
      continue;
    }
    auto& got = std::get<1>(first);
    if (!got) break;  // every source has gone: nothing can wake the loop any more
    LoopEvent ev = std::move(*got);
    bool leave = false;
    switch (ev.kind) {
      case LoopEvent::Kind::kHeartbeatWake:
        EP_LOG_DEBUG(kLog, "[Heartbeat] Woken by local state change or cloud doorbell");
        heartbeat_timer_.expires_after(std::chrono::seconds(0));
        manifest_wake_->notify_one();
        break;
      case LoopEvent::Kind::kNodeEvent:
        if (ev.node_event) {
          std::visit(
              [](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, p2p::NodeEvent::PeerConnected>) {
                  EP_LOG_DEBUG(kLog, "[P2P] Peer connected: {}", e.peer.to_base58());
                } else if constexpr (std::is_same_v<E, p2p::NodeEvent::PeerDisconnected>) {
                  EP_LOG_DEBUG(kLog, "[P2P] Peer disconnected: {}", e.peer.to_base58());
                } else if constexpr (std::is_same_v<E, p2p::NodeEvent::ConnectionError>) {
                  EP_LOG_DEBUG(kLog, "[P2P] Connection error with {}: {}", e.peer, e.error);
                } else {
                  EP_LOG_DEBUG(kLog, "[P2P] Listening on {}", e.addr);
                }
              },
              ev.node_event->event);
        }
        break;
      case LoopEvent::Kind::kTransferTask:
        // The task's journal stays on disk, so it is offered again at the next start.
        if (ev.task) {
          EP_LOG_WARN(kLog, "[P2P] Transfer task {} not started: this agent cannot run cloud "
                      "transfer tasks yet", ev.task->transfer_id);
        }
        break;
      case LoopEvent::Kind::kTransferStatus:
        if (ev.status) co_await handle_status_update(std::move(*ev.status));
        break;
      case LoopEvent::Kind::kSigint:
        EP_LOG_INFO(kLog, "Received SIGINT, shutting down...");
        leave = true;
        break;
      case LoopEvent::Kind::kSigterm:
        EP_LOG_INFO(kLog, "Received SIGTERM, shutting down...");
        leave = true;
        break;
      case LoopEvent::Kind::kIpcShutdown:
        EP_LOG_INFO(kLog, "[Daemon] IPC Shutdown received — graceful exit.");
        leave = true;
        break;
      case LoopEvent::Kind::kLogout:
        EP_LOG_WARN(kLog,
                    "[UNPAIR-TRACE] logout_signal received (web 'unpair' button OR `tarnbeck epk "
                    "decline` OR cloud force-logout) endpoint_id={} — clearing credentials + "
                    "shutting down.",
                    config_.endpoint_id);
        clear_endpoint_credentials(config_.config_path, config_.endpoint_id);
        leave = true;
        break;
    }
    if (leave) break;
  }
  co_await shutdown();
  co_return kExitOk;
}

asio::awaitable<void> DaemonRun::hot_swap_token(std::string token,
                                                std::optional<std::string> endpoint_id) {
  config_.endpoint_token = std::move(token);
  clients_ = new_api_clients(config_.api_url, config_.endpoint_token);
  // Everything that holds a client uses the new token from now on, not the loop alone.
  shared_api_->set(clients_.api);
  configure_receiver();
  if (endpoint_id) config_.endpoint_id = std::move(*endpoint_id);
  auth_failure_streak_ = 0;
  first_auth_failure_at_.reset();
  {
    auto guard = co_await connectivity_->lock.write();
    record_heartbeat_outcome(connectivity_->tracker, HeartbeatOutcome::kSuccess, clock_.now());
  }
  heartbeat_timer_.expires_after(std::chrono::seconds(0));
}

asio::awaitable<TickEnd> DaemonRun::heartbeat_tick() {
  auto locked = co_await heartbeat_lock_->write();
  if (!locked) co_return TickEnd::kContinue;
  RwLock::WriteGuard lock = std::move(*locked);
  HeartbeatResult result = co_await heartbeat_once();

  auto newer_token_on_disk = [this]() -> std::optional<config::EndpointConfig> {
    auto cfg = config::load_config(config_.config_path);
    if (cfg && cfg->endpoint_token && !cfg->endpoint_token->empty() &&
        *cfg->endpoint_token != config_.endpoint_token) {
      return std::move(*cfg);
    }
    return std::nullopt;
  };

  HeartbeatOutcome outcome = HeartbeatOutcome::kTransientFailure;
  if (result.endpoint_deleted || result.binding_invalid) {
    if (auto cfg = newer_token_on_disk()) {
      EP_LOG_INFO(kLog,
                  "[Daemon] {} but a newer token is on disk (re-pair race) — hot-swapping "
                  "instead of clearing.",
                  result.binding_invalid ? "BINDING_INVALID" : "endpoint_deleted");
      std::string token = *cfg->endpoint_token;
      std::optional<std::string> id = cfg->endpoint_id;
      co_await hot_swap_token(std::move(token), std::move(id));
      co_return TickEnd::kContinue;
    }
    EP_LOG_ERROR(kLog,
                 "[UNPAIR-TRACE] [Daemon] {} — clearing credentials and shutting down. "
                 "endpoint_id={}",
                 result.binding_invalid
                     ? "binding invalidated by cloud (org / user / membership change)"
                     : "endpoint deleted from cloud",
                 config_.endpoint_id);
    clear_endpoint_credentials(config_.config_path, config_.endpoint_id);
    co_return TickEnd::kShutdown;
  }
  if (result.unauthorized) {
    if (auto cfg = newer_token_on_disk()) {
      EP_LOG_INFO(kLog, "[Daemon] Token changed on disk (likely device-code re-login). "
                        "Hot-swapping token.");
      std::string token = *cfg->endpoint_token;
      std::optional<std::string> id = cfg->endpoint_id;
      co_await hot_swap_token(std::move(token), std::move(id));
      co_return TickEnd::kContinue;
    }
    auth_failure_streak_ = saturating_inc(auth_failure_streak_);
    if (!first_auth_failure_at_) first_auth_failure_at_ = clock_.now();
    EP_LOG_ERROR(kLog, "[Daemon] Heartbeat 401 ({}/{}). Re-login via web UI to recover.",
                 auth_failure_streak_, kAuthFailureStreakThreshold);
    outcome = HeartbeatOutcome::kAuthFailure;
    if (auth_failure_streak_ >= kAuthFailureStreakThreshold) {
      std::string base_url = config_.api_url;
      const bool health = co_await cross_check_auth_failure(std::move(base_url));
      const auto now = clock_.now();
      if (auth_failure_exit_due(auth_failure_streak_, first_auth_failure_at_, now, health)) {
        EP_LOG_ERROR(kLog,
                     "[UNPAIR-TRACE] [Daemon] Cloud persistently rejected this endpoint's token "
                     "({} consecutive 401s across >= {}s, /api/health healthy). Exiting with "
                     "code {}. endpoint_id={}. Re-pair with `tarnbeck unpair --local-only && "
                     "tarnbeck pair`.",
                     auth_failure_streak_, kAuthFailureMinAge.count(), kExitTokenRejected,
                     config_.endpoint_id);
        co_return TickEnd::kExitTokenRejected;
      }
      EP_LOG_WARN(kLog,
                  "[Daemon] Suppressing auth-failure exit: streak={}/{}, age={}s, health_ok={}. "
                  "Continuing with backoff.",
                  auth_failure_streak_, kAuthFailureStreakThreshold,
                  std::chrono::duration_cast<std::chrono::seconds>(now - *first_auth_failure_at_)
                      .count(),
                  health ? "true" : "false");
    }
  } else if (result.succeeded) {
    auth_failure_streak_ = 0;
    first_auth_failure_at_.reset();
    outcome = HeartbeatOutcome::kSuccess;
  }

  std::uint32_t delay = 0;
  {
    auto guard = co_await connectivity_->lock.write();
    record_heartbeat_outcome(connectivity_->tracker, outcome, clock_.now());
    delay = heartbeat_delay(connectivity_->tracker);
  }
  heartbeat_timer_.expires_after(clock_.real(std::chrono::seconds(delay)));
  if (outcome != HeartbeatOutcome::kSuccess) {
    EP_LOG_DEBUG(kLog, "[Daemon] Heartbeat outcome={} → next attempt in {}s",
                 outcome_name(outcome), delay);
  }
  co_await apply_heartbeat_answer(result, lock);
  co_return TickEnd::kContinue;
}

asio::awaitable<void> DaemonRun::apply_heartbeat_answer(HeartbeatResult& result,
                                                        RwLock::WriteGuard& lock) {
  // Key pinning: the offered organisation key goes into the configuration.
  if (result.succeeded) {
    ConfigEpkAccess access(config_.config_path);
    (void)crypto::apply_epk_from_heartbeat(access, result.epk_public_key);
  }
  // Shares, while the heartbeat lock is still held.
  co_await sync_memory_shares(result);
  lock.release();

  if (result.org_id || result.org_name) {
    (void)update_org_from_heartbeat(config_.config_path, result.org_id, result.org_name);
  }
  if (result.succeeded) {
    std::lock_guard guard(services_->update_hint->mu);
    services_->update_hint->text =
        result.update_available ? std::optional<std::string>(result.update_available->build)
                                : std::nullopt;
  }
}

asio::awaitable<void> DaemonRun::sync_memory_shares(const HeartbeatResult& result) {
  if (!result.shares) co_return;
  std::vector<config::HeartbeatShare> listed;
  std::set<std::string> listed_ids;
  for (const auto& s : *result.shares) {
    listed.push_back(config::HeartbeatShare{s.id, s.name, s.local_path});
    listed_ids.insert(s.id);
  }
  const config::ShareSyncStats stats =
      config::sync_shares_from_heartbeat(config::ConfigStore(config_.config_path), listed);
  auto cfg = config::load_config(config_.config_path);
  // What the node serves: the locally authorised shares the cloud still lists.
  std::vector<p2p::LocalShare> entries;
  if (cfg) {
    for (const auto& s : cfg->authorized_shares) {
      if (!s.id.empty() && listed_ids.contains(s.id)) {
        entries.push_back(p2p::LocalShare{s.id, s.name, s.local_path});
      }
    }
  }
  std::set<std::string> wanted;
  for (const auto& e : entries) wanted.insert(e.id);
  const std::vector<std::string> held = co_await node_->registered_share_ids();
  const std::set<std::string> held_set(held.begin(), held.end());
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  for (const auto& id : held) {
    if (wanted.contains(id)) continue;
    EP_LOG_INFO(kLog, "[MemorySync] Removing share: {}", id);
    std::string gone = id;
    co_await node_->unregister_share(std::move(gone));
    ++removed;
  }
  for (auto& e : entries) {
    if (held_set.contains(e.id)) continue;
    EP_LOG_INFO(kLog, "[MemorySync] Adding share: {} ({})", e.name, e.id);
    p2p::LocalShare share = std::move(e);
    co_await node_->register_share(std::move(share));
    ++added;
  }
  if (stats.changed || added > 0 || removed > 0) {
    EP_LOG_INFO(kLog, "[Daemon] Heartbeat sync: config={}, node=+{}-{}, agent=+{}-{}",
                stats.changed ? "changed" : "unchanged", added, removed, 0, 0);
  }
}

asio::awaitable<void> DaemonRun::handle_status_update(TransferStatusUpdate update) {
  const cloud::ApiClient client = clients_.api;
  if (update.status == protocols::TransferStatus::kFailed) {
    const std::string error = update.error.value_or("Transfer failed");
    auto sent = co_await cloud::set_transfer_status(client, update.transfer_id, "failed",
                                                    update.completed_chunks, error);
    (void)sent;
    co_return;
  }
  std::optional<std::string_view> error;
  if (update.error) error = *update.error;
  auto sent = co_await cloud::set_transfer_status(client, update.transfer_id,
                                                  cloud_status_text(update.status),
                                                  update.completed_chunks, error);
  if (!sent) {
    EP_LOG_WARN(kLog, "Failed to update transfer status: {}", cloud::describe_api_error(sent.error()));
  }
}

asio::awaitable<void> DaemonRun::shutdown() {
  std::map<std::string, TaskHandle<void>> draining;
  {
    std::lock_guard guard(*active_mu_);
    draining.swap(active_transfer_handles_);
  }
  // Sends started over the pipe are drained too: a local copy is not cut off by a restart.
  const std::size_t pipe_sends = services_->pipe_transfers->running();
  if (!draining.empty() || pipe_sends > 0) {
    EP_LOG_INFO(kLog, "Draining {} active transfer(s) (up to 300s)...", draining.size() + pipe_sends);
    const auto deadline = clock_.now() + kDrainLimit;
    for (auto& [id, handle] : draining) {
      const auto now = clock_.now();
      if (now >= deadline) break;
      auto joined = handle.join();
      auto limit = clock_.wait(deadline - now);
      (void)co_await select(std::move(joined), std::move(limit));
    }
    const auto now = clock_.now();
    if (pipe_sends > 0 && now < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.real(deadline - now));
      co_await services_->pipe_transfers->drain(left);
    }
  }
  EP_LOG_INFO(kLog, "Shutting down...");
  co_await stop_everything();
}

}  // namespace

asio::awaitable<Result<int>> run_daemon_impl(DaemonConfig config) {
  DaemonRun run(std::move(config), co_await asio::this_coro::executor);
  co_return co_await run.run();
}

}  // namespace tarnbeck::agent
