/*
 * Takes signaling events one at a time from a channel and turns each into a forward to another
 * task's channel, a ring of a wake-up, a reply to signaling, or just a log line.
 * run_cloud_task_handler owns the loop and awaits handle_signaling_event inline, so events are
 * handled in arrival order and a slow handler holds back the ones behind it. Between events the
 * loop replays the share table's pending work on a schedule. Replies go through the shared reply
 * queue, which a separately spawned coroutine drains. The queue is closed once the loop has ended.
 */
#include "core/tasks/cloud_task_handler.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/serving/file_ops_handler.h"
#include "core/tasks/config_epk_access.h"
#include "core/tasks/key_rotation.h"
#include "core/tasks/log.h"
#include "core/tasks/replay_schedule.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
namespace ev = signaling::events;
using detail::kHandlerTarget;

namespace {

// The JSON answer for a refused request, used for file operations and relayed requests alike. A
// text of "x" gives {"error": "x", "success": false}.
nlohmann::json refusal(std::string text) {
  nlohmann::json answer = nlohmann::json::object();
  answer["error"] = std::move(text);
  answer["success"] = false;
  return answer;
}

// The send's result is dropped on purpose: a reply that cannot be sent must not stop the handler
// that made it or the event loop awaiting that handler.
asio::awaitable<void> send_reply(const CloudTaskHandler& h, signaling::SignalingMessage message) {
  (void)co_await h.replies->send_message(std::move(message));
}

// Reports a share-link upload that will not start. The staging id ties the error to the upload, so
// each refusal in on_share_link_task passes it on.
asio::awaitable<void> share_link_error(const CloudTaskHandler& h, std::string staging_id,
                                       std::string text) {
  signaling::SignalingMessage message =
      signaling::msg::ShareLinkError{std::move(staging_id), std::move(text)};
  co_await send_reply(h, std::move(message));
}

asio::awaitable<void> fileops_answer(const CloudTaskHandler& h, std::string request_id,
                                     nlohmann::json answer) {
  // Logged before the reply is sent, and also for requests that failed to parse or run. The two
  // gate refusals in on_fileops_request skip this function and log their own warning instead.
  EP_LOG_INFO(kHandlerTarget, "[Agent] Fileops request {} handled", request_id);
  signaling::SignalingMessage message =
      signaling::msg::FileopsResponse{std::move(request_id), std::move(answer)};
  co_await send_reply(h, std::move(message));
}

// The event is a hint only: the number of entries is logged and none of them is applied here. The
// shares are left to the heartbeat that this wakes.
void wake_on_shares_changed(const CloudTaskHandler& h, std::size_t entries) {
  EP_LOG_INFO(kHandlerTarget,
              "[Agent] Shares changed hint received ({} entries) — waking authoritative heartbeat",
              entries);
  if (h.heartbeat_wake) {
    h.heartbeat_wake->notify_one();
  } else {
    EP_LOG_DEBUG(kHandlerTarget,
                 "[Agent] No heartbeat wake channel configured; relying on heartbeat fallback");
  }
}

// Signaling confirmed the registration: the heartbeat and the shuttle manifest go out at once.
void wake_on_registered(const CloudTaskHandler& h) {
  // The two wake-ups are independent, and either may be null when that part is not configured.
  if (h.heartbeat_wake) h.heartbeat_wake->notify_one();
  if (h.manifest_wake) h.manifest_wake->notify_one();
}

// Wakes the same heartbeat as a shares-changed hint. The pair id reaches the log but not the
// heartbeat, since the notification carries no data.
void wake_on_sync_trigger(const CloudTaskHandler& h, const std::string& pair_id) {
  EP_LOG_INFO(kHandlerTarget,
              "[Agent] sync-trigger-requested push: pair={} — waking authoritative heartbeat",
              pair_id);
  if (h.heartbeat_wake) {
    h.heartbeat_wake->notify_one();
  } else {
    EP_LOG_DEBUG(kHandlerTarget,
                 "[Agent] No sync-trigger wake channel configured; relying on heartbeat fallback");
  }
}

std::string send_error_text(const boost::system::error_code& ec) { return ec.message(); }

// Hands the task to the channel and waits until the send completes, which keeps the event loop
// from taking its next event meanwhile. Without a channel the task is dropped with a warning and
// nothing is answered.
asio::awaitable<void> on_transfer_task(const CloudTaskHandler& h, cloud::TransferTask task) {
  EP_LOG_INFO(kHandlerTarget, "[Agent] Received transfer task: {} (role: {}, file: {})",
              task.transfer_id, task.role, task.file_name);
  if (!h.transfer_task_tx) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] No transfer task channel configured, ignoring task");
    co_return;
  }
  // as_tuple returns a failed send as an error code instead of throwing, so a closed channel costs
  // this one task and a log line, not the whole event loop.
  auto [ec] =
      co_await h.transfer_task_tx->async_send(std::move(task), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    EP_LOG_ERROR(kHandlerTarget, "[Agent] Failed to forward transfer task: {}",
                 send_error_text(ec));
  }
}

asio::awaitable<void> on_transfer_cancel(const CloudTaskHandler& h, std::string transfer_id) {
  EP_LOG_INFO(kHandlerTarget, "[Agent] Received transfer cancel: {}", transfer_id);
  // Unlike a transfer task, a cancel without a configured channel is dropped with no warning.
  if (!h.transfer_cancel_tx) co_return;
  auto [ec] = co_await h.transfer_cancel_tx->async_send(std::move(transfer_id),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) {
    EP_LOG_ERROR(kHandlerTarget, "[Agent] Failed to forward transfer cancel: {}",
                 send_error_text(ec));
  }
}

// Takes the whole event rather than its payload because connect requests and connect responses
// share one channel, and the receiver has to tell them apart.
asio::awaitable<void> on_connect_event(const CloudTaskHandler& h, signaling::SignalingEvent event) {
  if (!h.connect_event_tx) co_return;
  auto [ec] = co_await h.connect_event_tx->async_send(std::move(event),
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] Failed to forward connect event: {}", send_error_text(ec));
  }
}

// Checks run in a fixed order: the gate's state, the task's authorization when enforcement is on,
// then the share lookup. The first failure is reported under the staging id and ends the task.
// Only a task that passes them all reaches the intake, so the task is not moved from before the
// last statement.
asio::awaitable<void> on_share_link_task(const CloudTaskHandler& h,
                                         signaling::ShareLinkUploadRequest task) {
  EP_LOG_INFO(kHandlerTarget, "[Agent] Received share-link upload task via signaling: stagingId={}",
              task.staging_id);
  // A returned text is the reason for blocking; an empty optional lets the task continue.
  if (std::optional<std::string> blocked = co_await check_epk_gate(h.gate)) {
    EP_LOG_WARN(kHandlerTarget, "[ShareLink] TarnSignet state blocks upload stagingId={}: {}",
                task.staging_id, *blocked);
    co_await share_link_error(h, task.staging_id, *blocked);
    co_return;
  }
  // The identity and authorization checks apply only while enforcement is on. Otherwise the task
  // goes straight to the share lookup.
  if (co_await h.gate.epk_enforced()) {
    if (!h.endpoint_id) {
      std::string text = "EPK_TASK_AUTH_UNAVAILABLE: endpoint identity is unavailable";
      co_await share_link_error(h, task.staging_id, std::move(text));
      co_return;
    }
    if (!task.epk_task_auth) {
      std::string text =
          "EPK_TASK_AUTH_REQUIRED: share-link task is missing TarnSignet authorization";
      co_await share_link_error(h, task.staging_id, std::move(text));
      co_return;
    }
    // The scope is built from the values this endpoint would act on: its own id and the task's
    // share, path and folder flag. A change to what the upload acts on belongs in here too, or the
    // authorization check will not see it. The endpoint id and the authorization are dereferenced
    // below, which the two checks above make valid.
    nlohmann::json scope = nlohmann::json::object();
    scope["endpoint"] = *h.endpoint_id;
    scope["shareId"] = task.share_id;
    scope["path"] = task.path;
    scope["isFolder"] = task.is_folder;
    std::string kind = "share-link";
    std::optional<std::string> refused = co_await h.gate.task_auth_error_message(
        *task.epk_task_auth, std::move(kind), task.staging_id, std::move(scope), 1);
    if (refused) {
      co_await share_link_error(h, task.staging_id, *refused);
      co_return;
    }
  }
  std::optional<p2p::LocalShare> share = co_await h.share_table->find(task.share_id);
  if (!share) {
    EP_LOG_ERROR(kHandlerTarget, "[Agent] Share not found for share-link task: shareId={}",
                 task.share_id);
    std::string text = "Share '" + task.share_id + "' not found on this endpoint";
    co_await share_link_error(h, task.staging_id, std::move(text));
    co_return;
  }
  // The reader is taken while the share is still whole, because the next line moves the path out
  // of it. It travels with the task so that the intake knows whose access applies to the share.
  std::shared_ptr<const platform::AccountAccess> reader = p2p::reader_of(*share);
  std::string path = std::move(share->path);
  co_await h.share_table->intake().accept_share_link_task(std::move(task), std::move(path),
                                                          std::move(reader));
}

// Serves an unsigned file operation only when the gate does not block and no verifier is
// configured. Every path through here sends exactly one response for the request id.
asio::awaitable<void> on_fileops_request(const CloudTaskHandler& h, std::string request_id,
                                         nlohmann::json request) {
  if (std::optional<std::string> blocked = co_await check_epk_gate(h.gate)) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] TarnSignet state blocks legacy fileops request {}: {}",
                request_id, *blocked);
    signaling::SignalingMessage answer =
        signaling::msg::FileopsResponse{request_id, refusal(*blocked)};
    co_await send_reply(h, std::move(answer));
    co_return;
  }
  // Asks whether a verifier is configured, not whether it is enforced as the share-link path does:
  // configuring one is enough to turn these requests away.
  if (co_await h.gate.epk_verifier_configured()) {
    EP_LOG_WARN(kHandlerTarget,
                "[Agent] Blocking legacy fileops request {} because TarnSignet is configured",
                request_id);
    signaling::SignalingMessage answer =
        signaling::msg::FileopsResponse{request_id, refusal("TarnSignet signature required")};
    co_await send_reply(h, std::move(answer));
    co_return;
  }
  Result<protocols::FileOpsRequest> parsed = protocols::deserialize_file_ops_request(request);
  if (!parsed) {
    nlohmann::json answer = refusal("Invalid fileops request: " + parsed.error().message);
    co_await fileops_answer(h, std::move(request_id), std::move(answer));
    co_return;
  }
  RegisteredShares shares = co_await h.share_table->snapshot();
  // The job owns the parsed request and its table of shares through its captures. It therefore
  // refers to no local of this coroutine while it runs on the pool.
  auto job = [op = std::move(*parsed), table = std::move(shares)] {
    return protocols::handle_file_ops_request(op, table);
  };
  // File operations may block on the disk, so they run on the pool and not on the event loop's
  // executor. The coroutine still waits for the result, so the next event is handled only after
  // the answer.
  Result<protocols::FileOpsResponse> response = co_await run_blocking_job(
      *h.pool, std::move(job), "Fileops request task failed", "legacy fileops request");
  // A failed job is answered too, as a refusal with the error's message, so the requester is not
  // left waiting.
  nlohmann::json answer =
      response ? protocols::file_ops_response_value(*response) : refusal(response.error().message);
  co_await fileops_answer(h, std::move(request_id), std::move(answer));
}

asio::awaitable<void> on_epk_rotate(const CloudTaskHandler& h, ev::EpkRotate push) {
  EpkRotation rotation{std::move(push.new_public_key), std::move(push.new_fingerprint),
                       std::move(push.rotation_signature), push.timestamp};
  // Lives in this coroutine's frame, so the pointer passed below stays valid until the rotation
  // has finished. Without a config path that pointer is null.
  std::optional<ConfigEpkAccess> config;
  if (h.config_path) config.emplace(*h.config_path);
  co_await apply_epk_rotation(config ? &*config : nullptr, *h.pool, h.gate, std::move(rotation));
}

// With no handler set the request is logged and gets no answer. NoRelayedRequests is the handler
// that answers with a refusal instead.
asio::awaitable<void> on_endpoint_request(const CloudTaskHandler& h, ev::EndpointRequest request) {
  if (!h.relayed) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] No relayed request handler configured, ignoring {}",
                request.request_id);
    co_return;
  }
  co_await h.relayed->handle_relayed_request(std::move(request));
}

asio::awaitable<void> replay(const CloudTaskHandler& h) {
  co_await h.share_table->replay_pending();
}

// Keeps the queue alive for as long as its drain runs.
asio::awaitable<void> drain_replies(std::shared_ptr<ReplyQueue> replies) {
  co_await replies->drain();
}

}  // namespace

// Refuses whatever it is given, echoing the request id so that the requester can match the answer.
// A protocol named "x" yields the error "Unknown protocol: x".
asio::awaitable<void> NoRelayedRequests::handle_relayed_request(ev::EndpointRequest request) {
  signaling::SignalingMessage answer = signaling::msg::EndpointResponse{
      std::move(request.request_id), refusal("Unknown protocol: " + request.protocol)};
  (void)co_await replies_->send_message(std::move(answer));
}

// At most one branch runs, and an event type without a branch is ignored silently. The event is a
// by-value parameter held in the coroutine frame, so the pointers from get_if stay valid across
// the awaits. Payloads are moved out, so a branch must not read the event's moved fields
// afterwards.
asio::awaitable<void> handle_signaling_event(const CloudTaskHandler& h,
                                             signaling::SignalingEvent event) {
  if (auto* e = std::get_if<ev::TransferTask>(&event)) {
    cloud::TransferTask task = std::move(e->task);
    co_await on_transfer_task(h, std::move(task));
  } else if (auto* e = std::get_if<ev::TransferCancel>(&event)) {
    std::string id = std::move(e->transfer_id);
    co_await on_transfer_cancel(h, std::move(id));
  } else if (std::holds_alternative<ev::ConnectRequest>(event) ||
             std::holds_alternative<ev::ConnectResponse>(event)) {
    co_await on_connect_event(h, std::move(event));
  } else if (auto* e = std::get_if<ev::ShareLinkTask>(&event)) {
    signaling::ShareLinkUploadRequest task = std::move(e->request);
    co_await on_share_link_task(h, std::move(task));
  } else if (auto* e = std::get_if<ev::FileopsRequest>(&event)) {
    std::string id = std::move(e->request_id);
    nlohmann::json request = std::move(e->request);
    co_await on_fileops_request(h, std::move(id), std::move(request));
  } else if (auto* e = std::get_if<ev::EndpointRequest>(&event)) {
    ev::EndpointRequest request = std::move(*e);
    co_await on_endpoint_request(h, std::move(request));
  } else if (auto* e = std::get_if<ev::EpkRotate>(&event)) {
    ev::EpkRotate push = std::move(*e);
    co_await on_epk_rotate(h, std::move(push));
  } else if (std::holds_alternative<ev::Connected>(event)) {
    EP_LOG_INFO(kHandlerTarget, "[Agent] Signaling connected");
  } else if (std::holds_alternative<ev::Disconnected>(event)) {
    // Only logged: the connection is re-established elsewhere, and this loop keeps waiting on the
    // same channel.
    EP_LOG_WARN(kHandlerTarget, "[Agent] Signaling disconnected (will auto-reconnect)");
  } else if (auto* e = std::get_if<ev::Reconnecting>(&event)) {
    EP_LOG_INFO(kHandlerTarget, "[Agent] Signaling reconnect attempt {}", e->attempt);
  } else if (std::holds_alternative<ev::ReconnectFailed>(event)) {
    EP_LOG_ERROR(kHandlerTarget, "[Agent] Signaling reconnect failed after max attempts");
  } else if (auto* e = std::get_if<ev::Error>(&event)) {
    EP_LOG_ERROR(kHandlerTarget, "[Agent] Signaling error: {}", e->message);
  } else if (std::holds_alternative<ev::SignatureUpdate>(event)) {
    EP_LOG_DEBUG(kHandlerTarget, "[Agent] Received unexpected SignatureUpdate event (ignore)");
  } else if (std::holds_alternative<ev::Registered>(event)) {
    EP_LOG_INFO(kHandlerTarget, "[Agent] Agent registered with signaling server");
    wake_on_registered(h);
  } else if (auto* e = std::get_if<ev::SharesChanged>(&event)) {
    wake_on_shares_changed(h, e->shares.size());
  } else if (auto* e = std::get_if<ev::SyncTriggerRequested>(&event)) {
    wake_on_sync_trigger(h, e->sync_pair_id);
  } else if (auto* e = std::get_if<ev::SyncManifestUpdated>(&event)) {
    EP_LOG_INFO(kHandlerTarget,
                "[Agent] sync-manifest-updated push: pair={} peer={} v={} — reconciling manifest",
                e->sync_pair_id, e->peer_endpoint_id, e->version);
    if (h.manifest_wake) {
      h.manifest_wake->notify_one();
    } else {
      EP_LOG_DEBUG(kHandlerTarget, "[Agent] No manifest-wake channel configured");
    }
  } else if (std::holds_alternative<ev::ForceLogout>(event)) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] Force-logout received from cloud — shutting down");
    // Only signals the shutdown. The event loop itself goes on until its channel reports an error.
    if (h.logout_signal) h.logout_signal->notify_one();
  }
}

asio::awaitable<void> run_cloud_task_handler(
    std::shared_ptr<CloudTaskHandler> handler,
    std::shared_ptr<signaling::SignalingEventChannel> events, const Clock& clock) {
  // The shared pointer parameter keeps the handler alive for the whole coroutine, which makes this
  // reference valid across every await. The clock is held by reference alone, so the caller must
  // keep it alive until the loop ends.
  const CloudTaskHandler& h = *handler;
  EP_LOG_INFO(kHandlerTarget, "[Agent] Handler started");
  auto ex = co_await asio::this_coro::executor;
  // Started before the first replay, so that replies can leave while the loop is busy in a
  // handler. It gets its own share of the queue and does not depend on this coroutine's lifetime.
  spawn_detached(ex, drain_replies(h.replies), "cloud-task-replies");

  co_await replay(h);
  // The clock is read after the start-up replay has finished, so a long first replay does not
  // leave ticks already overdue.
  ReplaySchedule schedule(clock.steady_now(), h.share_link_replay_period);
  (void)schedule.take_due(clock.steady_now());  // the start-up replay stands for the first tick

  asio::steady_timer timer(ex);
  for (;;) {
    if (schedule.take_due(clock.steady_now())) {
      co_await replay(h);
      // A waiting event goes before the next missed tick, so catching up never starves events.
      std::optional<signaling::SignalingEvent> waiting = events->try_receive();
      // Takes at most one event per tick. With three ticks overdue and five events queued, the
      // order is replay, event, three times over; the last two events then come through the
      // receive below. A closed channel is not noticed here but by that receive.
      if (waiting) co_await handle_signaling_event(h, std::move(*waiting));
      continue;
    }
    // The due time can pass between the check above and this second clock reading, so the
    // difference is held at zero or more. Due at 100 s, a clock at 40 s waits 60 s and a clock at
    // 103 s waits 0 s.
    auto until_due =
        std::max(schedule.next_due() - clock.steady_now(), SteadyTime::duration::zero());
    // Setting a new expiry also cancels any wait still pending on the timer, which lets one timer
    // serve every round.
    timer.expires_after(until_due);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto next = events->async_receive(asio::as_tuple(asio::use_awaitable));
    // The index follows the argument order: 0 is the timer, 1 the event. The timer runs on real
    // steady time while the schedule uses the given clock, so a fired timer does not prove that a
    // replay is due.
    auto first = co_await select(std::move(tick), std::move(next));
    if (first.index() == 0) continue;  // a tick (or a stale timer): the top of the loop checks
    auto [ec, event] = std::move(std::get<1>(first));
    // Any receive error ends the loop, and this is its only exit. Closing the event channel is
    // thus the way to stop the handler.
    if (ec) break;
    co_await handle_signaling_event(h, std::move(event));
  }
  EP_LOG_INFO(kHandlerTarget, "[Agent] Event channel closed");
  EP_LOG_INFO(kHandlerTarget, "[Agent] Handler stopped");
  // Closed last, after the final handler has returned, so a reply that handler awaited was passed
  // to the queue before the close.
  h.replies->close();
}

}  // namespace tarnbeck::tasks
