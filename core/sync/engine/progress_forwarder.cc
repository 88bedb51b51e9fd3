#include "core/sync/engine/progress_forwarder.h"

#include <boost/asio/this_coro.hpp>

#include "core/base/async/spawn.h"
#include "core/sync/engine/failure_text.h"

namespace tarnbeck::sync {
namespace asio = boost::asio;

namespace {

// Sends one message and drops the outcome: the caller never waits for it.
asio::awaitable<void> forward_signaling_messages(std::shared_ptr<signaling::SignalingSender> sender,
                                                 signaling::SignalingMessage message) {
  auto sent = co_await sender->send_message(std::move(message));
  (void)sent;  // a lost progress message affects only itself
}

}  // namespace

bool ProgressThrottle::should_forward_sync_update(std::string_view run_id, SyncRunPhase phase,
                                                  Instant now) {
  auto it = last_sent_.find(run_id);
  if (!is_active_phase(phase)) {
    if (it != last_sent_.end()) last_sent_.erase(it);
    return true;
  }
  if (it != last_sent_.end()) {
    const auto since = now > it->second
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - it->second)
                           : std::chrono::seconds(0);
    if (since < kProgressInterval) return false;
    it->second = now;
    return true;
  }
  last_sent_.emplace(std::string(run_id), now);
  return true;
}

signaling::SignalingMessage sync_progress_message(const SyncRunDescriptor& d) {
  signaling::msg::SyncProgress m;
  m.sync_pair_id = std::string(strip_reverse_suffix(d.sync_pair_id));
  m.activity_id = d.run_id;
  m.local_role = std::string(local_role_name(d.local_role));
  m.phase = std::string(sync_phase_name(d.phase));
  m.completed_files = d.completed_files;
  m.planned_files = d.planned_files;
  m.bytes_transferred = d.bytes_transferred;
  m.planned_bytes = d.planned_bytes;
  m.bytes_per_second = d.bytes_per_second;
  m.eta_seconds = d.eta_seconds;
  m.completed_receive_files = d.completed_receive_files;
  m.planned_receive_files = d.planned_receive_files;
  m.received_bytes = d.received_bytes;
  m.planned_receive_bytes = d.planned_receive_bytes;
  m.received_bytes_per_second = d.received_bytes_per_second;
  m.receive_eta_seconds = d.receive_eta_seconds;
  if (d.error) m.error = truncate_chars(redact_failure_text(*d.error), kReportedFailureMaxChars);
  return signaling::SignalingMessage{std::move(m)};
}

asio::awaitable<void> run_sync_progress_publisher(
    std::shared_ptr<ProgressQueue> queue, std::shared_ptr<signaling::SignalingSender> sender,
    std::function<ProgressThrottle::Instant()> now) {
  const auto ex = co_await asio::this_coro::executor;
  ProgressThrottle throttle;
  for (;;) {
    auto next = co_await queue->receive();
    if (!next) co_return;
    if (!throttle.should_forward_sync_update(next->run_id, next->phase, now())) continue;
    auto message = sync_progress_message(*next);
    spawn_detached(ex, forward_signaling_messages(sender, std::move(message)),
                   "sync progress send");
  }
}

}  // namespace tarnbeck::sync
