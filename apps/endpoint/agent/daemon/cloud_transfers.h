// OVERVIEW: the daemon's cloud transfer tasks: each task from signaling or from a heartbeat's
// pending transfers is gated, authorised, resolved and handed on: to a send with attempts
// (tasks::send_items_with_retries), to the object-store receiver, or to the queue of the target
// peer, where it waits until that peer connects or its 60-second wait ends. While any peer has a
// queue, a 5-second tick retries the shared NAT session of each peer still not connected, with
// back-off. Between the attempts of a peer-to-peer send, a dropped link is re-established
// through the NAT coordinator. Cancels stop the transfer wherever it is and remove its files of
// resumption.
//
//   CloudTransfers transfers(parts);
//   co_await transfers.on_task(std::move(task), "Signaling");   // in the loop, one at a time
//   co_await transfers.on_peer_connected(peer);                 // "[P2P] Peer connected"
//   co_await transfers.on_peer_wait_expired(peer_id);           // from wait_expiries()
//   co_await transfers.handle_transfer_cancel(transfer_id);
//   co_await transfers.on_nat_retry_tick();                    // from nat_retry_ticks()
//
// A transfer id is taken once: while it is queued, sent or received, and for 60 s after it was
// let go (its send or receipt ended, or it was refused, timed out or cancelled), a repeated task
// is skipped ("[{source}] Skipping already-active transfer: {}", at debug level).
// A peer's wait is withdrawn when its queue is dispatched or emptied by cancels, so a later
// queue for that peer gets its full 60 s. While the agent drains for an update, every new task
// is dropped ("[{source}] Draining for update - {verb} transfer {}") without telling the cloud,
// which sends it again later; what already runs goes on.
//
// Thread-safety: every member runs in the daemon loop's task; sends and receipts run in tasks
// of their own and share only ActiveTransfers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/crypto_types.h"
#include "core/node/tarn_node.h"
#include "core/tasks/cloud_send.h"
#include "core/tasks/epk_gate.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::transfer {
class DataChannelConnector;
class DataChannelLauncher;
}  // namespace tarnbeck::transfer

namespace tarnbeck::nat {
class NatCoordinator;
}  // namespace tarnbeck::nat

namespace tarnbeck::agent {

inline constexpr std::chrono::seconds kPeerWait{60};
inline constexpr std::chrono::seconds kDispatchLinger{60};
inline constexpr std::chrono::seconds kNatRetryTick{5};

struct CloudTransferParts {
  boost::asio::any_io_executor ex;
  DaemonClock clock;
  cloud::ApiClient api;
  p2p::TarnNode node;
  std::string endpoint_id;
  tasks::EpkGateState gate;
  std::filesystem::path config_dir;
  config::TransferTuning tuning;
  std::shared_ptr<transfer::DataChannelConnector> connector;
  std::shared_ptr<transfer::DataChannelLauncher> launcher;
  std::shared_ptr<transfer::ProgressReporter> reporter;
  std::shared_ptr<transfer::SharedProgress> shared_progress;
  std::shared_ptr<BlockingPool> pool;
  std::optional<crypto::Key32> x25519_secret;
  std::shared_ptr<tasks::ActiveTransfers> active_transfer_handles;
  // Opens the link to a peer that is not connected; its last failure names the time-out's stage.
  std::shared_ptr<nat::NatCoordinator> nat;
  // Set once the supervisor asked the agent to drain before an update. Null: never set.
  std::shared_ptr<const std::atomic<bool>> draining_for_update;
};

class CloudTransfers {
 public:
  explicit CloudTransfers(CloudTransferParts parts);

  // Takes one task (|source|: "Signaling" or "Heartbeat"); returns once it was handed on,
  // queued or refused (refusals are reported to the cloud).
  boost::asio::awaitable<void> on_task(cloud::TransferTask task, std::string_view source);
  // A transfer the heartbeat answer lists: claimed under "Heartbeat", logged "[Heartbeat]
  // Dispatching pending transfer: {} ({}, method={}, role={})", then handled as a task.
  boost::asio::awaitable<void> on_pending_transfer(cloud::PendingTransfer pending);
  // Dispatches the peer's queue.
  boost::asio::awaitable<void> on_peer_connected(p2p::PeerId peer);
  // The peer's 60 s are over: its queue is dispatched when it connected meanwhile, else failed.
  boost::asio::awaitable<void> on_peer_wait_expired(std::string peer);
  // Stops the transfer and removes its files of resumption.
  boost::asio::awaitable<void> handle_transfer_cancel(std::string transfer_id);
  // The 5-second tick, running while some peer has a queue: each peer still not connected gets
  // a retry of its shared NAT session when its back-off allows ("[P2P] Retrying shared NAT
  // session for peer {} — pending {} transfer(s)").
  boost::asio::awaitable<void> on_nat_retry_tick();
  // Withdraws every peer wait (shutdown).
  void stop();

  // The peer ids whose wait ended, for the loop.
  const std::shared_ptr<Channel<std::string>>& wait_expiries() const { return expiries_; }
  // The NAT retry ticks, for the loop. A tick the loop has not taken yet makes a later one drop.
  const std::shared_ptr<Channel<std::string>>& nat_retry_ticks() const { return retry_ticks_; }
  const std::shared_ptr<tasks::ActiveTransfers>& active_transfer_handles() const {
    return parts_.active_transfer_handles;
  }

 private:
  struct PendingPeerTransfer {
    cloud::TransferTask task;
    std::filesystem::path share_root;
  };
  struct NatRetryState {
    std::uint32_t attempts = 0;  // saturating
    DaemonClock::time_point last_attempt;
  };

  // Takes |transfer_id| unless it is queued, running or was let go less than 60 s ago, or the
  // agent drains for an update (|verb| names what becomes of the task in that line).
  bool claim_transfer_dispatch(const std::string& transfer_id, std::string_view source,
                               std::string_view verb);
  boost::asio::awaitable<void> handle_transfer_task(cloud::TransferTask task);
  boost::asio::awaitable<void> send_transfer_attempt(cloud::TransferTask task,
                                                     std::filesystem::path share_root);
  boost::asio::awaitable<void> start_object_store_send(cloud::TransferTask task,
                                                       std::filesystem::path share_root);
  boost::asio::awaitable<void> start_receive(cloud::TransferTask task);
  boost::asio::awaitable<void> fail(const cloud::TransferTask& task, std::string error,
                                    std::string phase, std::string side, std::string transport);
  boost::asio::awaitable<void> dispatch_queue(std::vector<PendingPeerTransfer> queue);
  void withdraw_wait(const std::string& peer);
  // Starts the retry tick unless it runs; stops it once no peer has a queue.
  void update_retry_tick();
  // A claimed id is held while its task is queued or running and for kDispatchLinger after
  // it was let go (refused, failed, timed out, cancelled or ended), so a task the cloud
  // delivers again just after a long send does not run that send a second time.
  bool recently_dispatched(const std::string& transfer_id);
  bool held(const std::string& transfer_id) const;
  // The loop let go of |transfer_id| (unless it is still queued or running): its hold runs
  // from now.
  void mark_released(const std::string& transfer_id);
  tasks::CloudSendContext send_context(bool peer_to_peer) const;

  CloudTransferParts parts_;
  std::map<std::string, std::vector<PendingPeerTransfer>> pending_by_peer_;
  std::map<std::string, TaskHandle<void>> peer_connect_timeouts_;
  // Each claimed id with the instant its hold runs from (the claim, then its last release).
  std::map<std::string, std::chrono::steady_clock::time_point> active_transfer_ids_;
  std::shared_ptr<Channel<std::string>> expiries_ = std::make_shared<Channel<std::string>>(32);
  std::map<std::string, NatRetryState> nat_retry_state_;
  std::optional<TaskHandle<void>> nat_retry_tick_;
  std::shared_ptr<Channel<std::string>> retry_ticks_ = std::make_shared<Channel<std::string>>(1);
};

}  // namespace tarnbeck::agent
