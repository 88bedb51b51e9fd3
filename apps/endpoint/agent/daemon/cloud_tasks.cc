#include "apps/endpoint/agent/daemon/cloud_tasks.h"

#include <boost/asio/this_coro.hpp>
#include <set>

#include "apps/endpoint/agent/daemon/signaling_link.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/config/config_store.h"
#include "core/crypto/epk_heartbeat.h"
#include "core/sharelink/pending_store.h"
#include "core/sharelink/share_link_service.h"
#include "core/tasks/config_epk_access.h"
#include "core/tasks/pin_alert.h"
#include "core/tasks/task_auth.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kCloudTasksLog[] = "tarnbeck_agent::daemon";

// The receiver asks the gate before it admits an initiation.
class ReceiverKeyGate final : public transfer::KeyPinningGate {
 public:
  explicit ReceiverKeyGate(tasks::EpkGateState gate) : gate_(std::move(gate)) {}
  asio::awaitable<std::optional<std::string>> epk_block_reason() const override {
    co_return co_await gate_.epk_block_reason();
  }

 private:
  tasks::EpkGateState gate_;
};

// The key-pinning members of "config.toml", or none when it cannot be read.
struct PinnedState {
  std::optional<std::string> pinned_key;
  std::optional<std::string> pinned_fingerprint;
  std::optional<std::string> pending_key;
  bool removal_pending = false;
  std::optional<std::string> org_id;
};

std::optional<PinnedState> read_pinned_state(const fs::path& config_path) {
  auto cfg = config::load_config(config_path);
  if (!cfg) return std::nullopt;
  return PinnedState{cfg->epk_pinned_key, cfg->epk_pinned_fingerprint, cfg->epk_pending_key,
                     cfg->epk_removal_pending, cfg->org_id};
}

asio::awaitable<void> watch_handler_task(std::shared_ptr<tasks::CloudTaskHandler> handler,
                                         std::shared_ptr<signaling::SignalingEventChannel> events,
                                         std::shared_ptr<const std::atomic<bool>> stopping) {
  co_await tasks::run_cloud_task_handler(std::move(handler), std::move(events));
  if (stopping->load()) {
    EP_LOG_INFO(kCloudTasksLog, "[Agent] Handler task stopped with the agent");
    co_return;
  }
  EP_LOG_ERROR(kCloudTasksLog,
               "[Agent] Handler task exited unexpectedly! Browser connections will stop working.");
}

}  // namespace

CloudTasks::CloudTasks(std::shared_ptr<SignalingLink> signaling, std::shared_ptr<BlockingPool> pool,
                       std::shared_ptr<tasks::CloudTaskHandler> handler,
                       std::shared_ptr<tasks::TransferCancelChannel> transfer_cancel_queue,
                       std::shared_ptr<signaling::SignalingEventChannel> connect_message_queue)
    : signaling_(std::move(signaling)),
      pool_(std::move(pool)),
      handler_(std::move(handler)),
      transfer_cancel_queue_(std::move(transfer_cancel_queue)),
      connect_message_queue_(std::move(connect_message_queue)) {}

std::shared_ptr<CloudTasks> CloudTasks::create(asio::any_io_executor ex, const DaemonConfig& config,
                                               std::shared_ptr<SignalingLink> signaling,
                                               std::shared_ptr<BlockingPool> pool,
                                               CloudTaskWakes wakes) {
  auto replies = std::make_shared<tasks::ReplyQueue>(signaling->client());
  tasks::EpkGateState gate(config.config_path);
  auto context =
      std::make_shared<sharelink::ShareLinkUploadContext>(sharelink::ShareLinkUploadContext{
          .api = cloud::with_token(cloud::new_api_client(config.api_url), config.endpoint_token),
          .signaling = replies,
          .transfer_client = sharelink::new_transfer_client(),
          .pending_dir = sharelink::pending_share_link_dir(config.config_path.parent_path()),
          .pool = pool,
          .gate = gate,
          .time_scale = wakes.time_scale,
      });
  auto intake = std::make_shared<sharelink::ShareLinkService>(ex, std::move(context));
  const double scale = wakes.time_scale > 1.0 ? wakes.time_scale : 1.0;
  auto handler = std::make_shared<tasks::CloudTaskHandler>(tasks::CloudTaskHandler{
      .config_path = config.config_path,
      .endpoint_id = config.endpoint_id,
      .replies = replies,
      .share_table = std::make_shared<tasks::HandlerShares>(std::move(intake)),
      .pool = pool,
      .gate = gate,
      .relayed = std::make_shared<tasks::NoRelayedRequests>(replies),
      .transfer_task_tx = std::move(wakes.transfer_task_queue),
      .transfer_cancel_tx =
          std::make_shared<tasks::TransferCancelChannel>(kTransferCancelQueueCapacity),
      .connect_event_tx =
          std::make_shared<signaling::SignalingEventChannel>(kConnectMessageQueueCapacity),
      .logout_signal = std::move(wakes.logout_signal),
      .manifest_wake = std::move(wakes.manifest_wake),
      .heartbeat_wake = std::move(wakes.heartbeat_wake),
      .share_reconcile_tx = nullptr,
      .share_link_replay_period = std::chrono::nanoseconds(static_cast<std::int64_t>(
          static_cast<double>(std::chrono::nanoseconds(tasks::kShareLinkReplayPeriod).count()) /
          scale)),
  });
  auto cancels = handler->transfer_cancel_tx;
  auto connects = handler->connect_event_tx;
  return std::make_shared<CloudTasks>(std::move(signaling), std::move(pool), std::move(handler),
                                      std::move(cancels), std::move(connects));
}

asio::awaitable<void> CloudTasks::apply_startup_key_state(const HeartbeatResult& initial) {
  const tasks::EpkGateState& gate = handler_->gate;
  auto read = [path = *handler_->config_path] { return config::load_config(path); };
  Result<config::EndpointConfig> cfg = co_await pool_->run(std::move(read));
  if (cfg) {
    const auto& pinned = cfg->epk_pinned_key;
    const bool key_mismatch =
        initial.succeeded && pinned && initial.epk_public_key && *initial.epk_public_key != *pinned;
    const bool key_withdrawn = initial.succeeded && pinned && !initial.epk_public_key;
    co_await gate.set_epk_org_id(cfg->org_id);
    co_await gate.update_epk_verifier(cfg->epk_pinned_key);
    co_await gate.set_epk_pending_accept(cfg->epk_pending_key.has_value() || key_mismatch);
    co_await gate.set_epk_removal_pending(cfg->epk_removal_pending || key_withdrawn);
    if (initial.succeeded) co_await gate.set_epk_required(initial.epk_in_force);
  } else {
    EP_LOG_WARN(kCloudTasksLog,
                "[EPK] Failed to load config during startup; blocking until reconciliation: {}",
                cfg.error().to_string());
    co_await gate.set_epk_pending_accept(true);
    if (initial.succeeded) co_await gate.set_epk_required(initial.epk_in_force);
  }
  if (initial.succeeded && !initial.file_request_revocations.empty()) {
    co_await tasks::verify_file_request_revocation(initial.file_request_revocations, gate);
  }
}

asio::awaitable<void> CloudTasks::refresh_key_pinning(const HeartbeatResult& result) {
  if (!result.succeeded) co_return;
  const tasks::EpkGateState& gate = handler_->gate;
  const fs::path config_path = *handler_->config_path;
  co_await gate.set_epk_org_id(result.org_id);

  auto read = [config_path] { return read_pinned_state(config_path); };
  const std::optional<PinnedState> before = co_await pool_->run(read);
  const std::optional<std::string> pinned = before ? before->pinned_key : std::nullopt;
  const bool key_changed = pinned && result.epk_public_key && *result.epk_public_key != *pinned;
  const bool removal_attempted = pinned && !result.epk_public_key;
  if (key_changed || !before) co_await gate.set_epk_pending_accept(true);
  if (removal_attempted) co_await gate.set_epk_removal_pending(true);
  co_await gate.set_epk_required(result.epk_in_force);

  auto apply = [config_path, key = result.epk_public_key] {
    tasks::ConfigEpkAccess access(config_path);
    return crypto::apply_epk_from_heartbeat(access, key);
  };
  const crypto::EpkHeartbeatOutcome outcome = co_await pool_->run(std::move(apply));
  const std::optional<PinnedState> after = co_await pool_->run(read);
  if (outcome.kind == crypto::EpkHeartbeatOutcomeKind::kPinned) {
    co_await gate.update_epk_verifier(result.epk_public_key);
  }
  bool pending_accept = true;
  bool removal_pending = removal_attempted;
  if (after) {
    pending_accept = key_changed || after->pending_key.has_value();
    removal_pending = removal_attempted || after->removal_pending;
  }
  co_await gate.set_epk_pending_accept(pending_accept);
  co_await gate.set_epk_removal_pending(removal_pending);

  // One alert per change, and one per removal-pending period: an attempted removal is alerted
  // again only after the period ended.
  const bool alerted_before = removal_alert_sent_;
  removal_alert_sent_ = removal_pending;
  const bool repeat_removal =
      outcome.kind == crypto::EpkHeartbeatOutcomeKind::kRemovalIgnored && alerted_before;
  if (!repeat_removal) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> fingerprint = before ? before->pinned_fingerprint : std::nullopt;
    // Straight to the connection: the alert's own task may wait for room, and its line says
    // whether the connection took it.
    tasks::send_epk_pin_alert(ex, outcome, std::move(fingerprint), signaling_->client());
  }
  if (!result.file_request_revocations.empty()) {
    co_await tasks::verify_file_request_revocation(result.file_request_revocations, gate);
  }
}

asio::awaitable<void> CloudTasks::register_startup_shares(
    std::vector<config::AuthorizedShare> shares,
    std::optional<platform::AccountAccess> operator_account) {
  EP_LOG_INFO(kCloudTasksLog, "[Agent] Registering {} Shares with agent handler", shares.size());
  for (auto& share : shares) {
    EP_LOG_INFO(kCloudTasksLog, "[Agent] Adding Share to handler: {} ({})", share.name, share.id);
    std::string id = share.id;
    std::string name = share.name;
    std::string path = share.local_path;
    co_await handler_->share_table->register_share_and_replay(
        std::move(id), std::move(name), std::move(path),
        share.made_in_session ? operator_account : std::nullopt);
  }
}

asio::awaitable<ShareSyncCounts> CloudTasks::sync_shares(std::vector<p2p::LocalShare> entries) {
  ShareSyncCounts counts;
  std::set<std::string> wanted;
  for (const auto& e : entries) wanted.insert(e.id);
  tasks::HandlerShares& shares = *handler_->share_table;
  const std::vector<std::string> held = co_await shares.registered_share_ids();
  const std::set<std::string> held_set(held.begin(), held.end());
  for (const auto& id : held) {
    if (wanted.contains(id)) continue;
    EP_LOG_INFO(kCloudTasksLog, "[MemorySync] Removing share: {}", id);
    std::string gone = id;
    co_await shares.remove_registered_share(std::move(gone));
    ++counts.removed;
  }
  for (auto& e : entries) {
    if (held_set.contains(e.id)) continue;
    EP_LOG_INFO(kCloudTasksLog, "[MemorySync] Adding share: {} ({})", e.name, e.id);
    co_await shares.register_share_and_replay(std::move(e.id), std::move(e.name), std::move(e.path),
                                              std::move(e.reader));
    ++counts.added;
  }
  co_return counts;
}

std::shared_ptr<transfer::KeyPinningGate> CloudTasks::receiver_gate() const {
  return std::make_shared<ReceiverKeyGate>(handler_->gate);
}

std::vector<TaskHandle<void>> CloudTasks::start(asio::any_io_executor ex) {
  std::vector<TaskHandle<void>> started;
  started.push_back(
      spawn_task(ex, watch_handler_task(handler_, signaling_->signaling_event_queue(), stopping_),
                 "cloud task handler"));
  return started;
}

void CloudTasks::stop() {
  handler_->replies->close();
  connect_message_queue_->close();
  transfer_cancel_queue_->close();
}

}  // namespace tarnbeck::agent
