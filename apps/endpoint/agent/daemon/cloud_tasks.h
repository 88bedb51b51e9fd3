// OVERVIEW: the daemon's side of the cloud task handler: the handler itself with the queues and
// wake-ups through which it reaches the loop, the key-pinning state it is given at start-up and
// after every heartbeat, its share table, and its task.
//
//   auto tasks = CloudTasks::create(ex, config, signaling, pool, wakes, transfer_task_queue);
//   co_await tasks->apply_startup_key_state(initial_heartbeat);   // before anything is served
//   data.set_key_pinning_gate(tasks->receiver_gate());
//   co_await tasks->register_startup_shares(shares);
//   background.push_back(tasks->start(ex));                        // the handler's loop
//   ...
//   co_await tasks->refresh_key_pinning(result);                   // each heartbeat answer
//   co_await tasks->stop();                                         // shutdown
//
// Until the handler's task starts, signaling events wait in the event queue (up to its 100).
// The connect-message queue (capacity 32) is read by the loop's connect-exchange arm.
//
// Thread-safety: the key-pinning refresh and the share sync run in the loop's task only; the
// handler's own state is guarded by its locks.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon.h"
#include "apps/endpoint/agent/daemon/heartbeat.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/async/task.h"
#include "core/config/endpoint_config.h"
#include "core/protocols/local_share.h"
#include "core/tasks/cloud_task_handler.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::agent {

class SignalingLink;

inline constexpr std::size_t kTransferCancelQueueCapacity = 100;
inline constexpr std::size_t kConnectMessageQueueCapacity = 32;

// What the loop hands the handler: its wake-ups and the transfer-task queue.
struct CloudTaskWakes {
  std::shared_ptr<Notify> logout_signal;
  std::shared_ptr<Notify> heartbeat_wake;
  std::shared_ptr<Notify> manifest_wake;
  std::shared_ptr<tasks::TransferTaskChannel> transfer_task_queue;
  // The daemon clock's scale: share-link waits and the replay period shrink by it.
  double time_scale = 1.0;
};

// Added and removed counts of one share sync.
struct ShareSyncCounts {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

class CloudTasks {
 public:
  // The handler over |signaling|'s client and event queue, its gate reading and writing beside
  // |config|'s "config.toml".
  static std::shared_ptr<CloudTasks> create(boost::asio::any_io_executor ex,
                                            const DaemonConfig& config,
                                            std::shared_ptr<SignalingLink> signaling,
                                            std::shared_ptr<BlockingPool> pool,
                                            CloudTaskWakes wakes);

  // The key-pinning state of "config.toml" and the first heartbeat, then that heartbeat's
  // file-request revocations. An unreadable configuration leaves the handler refusing with
  // "EPK_PENDING_ACCEPT" until a heartbeat reconciles it.
  boost::asio::awaitable<void> apply_startup_key_state(const HeartbeatResult& initial);

  // The heartbeat answer's key-pinning refresh: organisation id, the three gate flags, the
  // offered key applied to "config.toml" (the verifier installed on a first pin), one pin alert
  // per change and one per removal period (queued on the signaling connection itself, so its
  // line tells whether the connection took it), and the answer's file-request revocations.
  // Runs only for a successful answer; does nothing otherwise.
  boost::asio::awaitable<void> refresh_key_pinning(const HeartbeatResult& result);

  // Registers each share with the handler ("[Agent] Registering {} Shares with agent handler");
  // a share made in a session is served for |operator_account| when there is one (machine mode).
  boost::asio::awaitable<void> register_startup_shares(
      std::vector<config::AuthorizedShare> shares,
      std::optional<platform::AccountAccess> operator_account = std::nullopt);
  // Brings the handler's share table in line with |entries|, logging each change.
  boost::asio::awaitable<ShareSyncCounts> sync_shares(std::vector<p2p::LocalShare> entries);

  // The receiver's view of the gate.
  std::shared_ptr<transfer::KeyPinningGate> receiver_gate() const;

  // Starts the handler's loop in a task watched for an unexpected end. Call once.
  std::vector<TaskHandle<void>> start(boost::asio::any_io_executor ex);
  // First thing when the agent stops: the handler's end that follows is no failure.
  void mark_stopping() { stopping_->store(true); }
  // After the loop's tasks were stopped: refuses further replies, so their sender ends.
  void stop();

  const std::shared_ptr<tasks::CloudTaskHandler>& handler() const { return handler_; }
  const std::shared_ptr<tasks::TransferCancelChannel>& transfer_cancel_queue() const {
    return transfer_cancel_queue_;
  }
  // The "connect-request" and "connect-response" messages the handler forwards.
  const std::shared_ptr<signaling::SignalingEventChannel>& connect_message_queue() const {
    return connect_message_queue_;
  }

  CloudTasks(std::shared_ptr<SignalingLink> signaling, std::shared_ptr<BlockingPool> pool,
             std::shared_ptr<tasks::CloudTaskHandler> handler,
             std::shared_ptr<tasks::TransferCancelChannel> transfer_cancel_queue,
             std::shared_ptr<signaling::SignalingEventChannel> connect_message_queue);

 private:
  std::shared_ptr<SignalingLink> signaling_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<tasks::CloudTaskHandler> handler_;
  std::shared_ptr<tasks::TransferCancelChannel> transfer_cancel_queue_;
  std::shared_ptr<signaling::SignalingEventChannel> connect_message_queue_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // Whether the removal-pending period of the last heartbeat was already alerted.
  bool removal_alert_sent_ = false;
};

}  // namespace tarnbeck::agent
