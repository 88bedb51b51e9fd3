// OVERVIEW: the cloud task handler, the one receiver of the signaling event channel. Its loop
// (run_cloud_task_handler) replays pending share-link uploads at start and every 300 s, and
// runs the reaction of each event (handle_signaling_event), one after another in arrival order,
// until the channel closes:
//
//   Registered            heartbeat wake, then manifest wake
//   TransferTask/-Cancel  forwarded to the daemon's transfer and cancel channels
//   ConnectRequest/-Resp. forwarded whole to the NAT coordinator's channel
//   ShareLinkTask         key-pinning gate, task authorisation, share lookup, then the intake
//   FileopsRequest        legacy file operation, run only while no organisation key is pinned
//   EndpointRequest       the relayed-request handler
//   EpkRotate             the key rotation push (key_rotation.h)
//   SharesChanged, SyncTriggerRequested   heartbeat wake; SyncManifestUpdated  manifest wake
//   ForceLogout           logout signal; the loop goes on until the daemon closes the channel
//   the rest              logged only
//
// What the daemon provides is an optional member: a channel or wake it did not wire makes the
// reaction log and drop. Forwarding waits for room in the daemon's channels. Everything the
// handler sends to the cloud goes through its ReplyQueue, so it never waits on the connection's
// outbound queue while the connection waits on the event channel.
//
// Logs name keys by fingerprint only, never by key text or signature.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/clock.h"
#include "core/cloud/records/transfer_task.h"
#include "core/crypto/epk_verifier.h"
#include "core/signaling/event.h"
#include "core/tasks/epk_gate.h"
#include "core/tasks/handler_shares.h"
#include "core/tasks/replay_schedule.h"
#include "core/tasks/reply_queue.h"
#include "core/tasks/share_reconcile_queue.h"

namespace tarnbeck::tasks {

// Relayed endpoint requests ("endpoint-request"): each gets exactly one "endpoint-response",
// sent through the handler's reply queue.
class RelayedRequestHandler {
 public:
  virtual ~RelayedRequestHandler() = default;
  virtual boost::asio::awaitable<void> handle_relayed_request(
      signaling::events::EndpointRequest request) = 0;
};

// The relayed-request handler of a build that serves no relayed protocol: it runs nothing and
// answers every request {"error":"Unknown protocol: <protocol>","success":false}.
class NoRelayedRequests final : public RelayedRequestHandler {
 public:
  explicit NoRelayedRequests(std::shared_ptr<signaling::SignalingSender> replies)
      : replies_(std::move(replies)) {}
  boost::asio::awaitable<void> handle_relayed_request(
      signaling::events::EndpointRequest request) override;

 private:
  std::shared_ptr<signaling::SignalingSender> replies_;
};

using TransferTaskChannel = Channel<cloud::TransferTask>;
using TransferCancelChannel = Channel<std::string>;

// Built once by the daemon before the loop starts; the members are not changed afterwards
// (only the state behind the gate's and the share table's locks).
struct CloudTaskHandler {
  // "config.toml"; needed to store a rotated key.
  std::optional<std::filesystem::path> config_path;
  // This endpoint's id as the cloud knows it (the "endpoint" of a share-link task's scope).
  std::optional<std::string> endpoint_id;
  // Required: the handler's outbound queue (its drain runs beside the loop).
  std::shared_ptr<ReplyQueue> replies;
  // Required: the handler's share table with the share-link intake.
  std::shared_ptr<HandlerShares> share_table;
  // Required: file work of legacy file operations and key rotations.
  std::shared_ptr<BlockingPool> pool;
  EpkGateState gate;
  // Endpoint requests; without it they are dropped with a warn line.
  std::shared_ptr<RelayedRequestHandler> relayed;
  std::shared_ptr<TransferTaskChannel> transfer_task_tx;
  std::shared_ptr<TransferCancelChannel> transfer_cancel_tx;
  std::shared_ptr<signaling::SignalingEventChannel> connect_event_tx;
  std::shared_ptr<Notify> logout_signal;
  std::shared_ptr<Notify> manifest_wake;
  std::shared_ptr<Notify> heartbeat_wake;
  // The shares worker's queue ("sync-shares"); absent while no worker runs.
  std::shared_ptr<ShareReconcileQueue> share_reconcile_tx;
  // The period of the share-link replay (shorter only under a test's time scale).
  std::chrono::nanoseconds share_link_replay_period = kShareLinkReplayPeriod;
};

// Runs the reaction of |event| to completion.
// REQUIRES: |handler|'s required members are set; |handler| outlives the call.
boost::asio::awaitable<void> handle_signaling_event(const CloudTaskHandler& handler,
                                                    signaling::SignalingEvent event);

// The handler's loop: logs "[Agent] Handler started", starts the reply queue's drain, replays
// pending share-link uploads, then takes events and replay ticks (a 300 s grid on |clock|, or
// the handler's share_link_replay_period; missed
// ticks delivered back to back) until |events| is closed and drained; then logs "[Agent] Event
// channel closed" and "[Agent] Handler stopped", closes the reply queue and returns.
// REQUIRES: |clock| outlives the call.
boost::asio::awaitable<void> run_cloud_task_handler(
    std::shared_ptr<CloudTaskHandler> handler,
    std::shared_ptr<signaling::SignalingEventChannel> events, const Clock& clock = real_clock());

}  // namespace tarnbeck::tasks
