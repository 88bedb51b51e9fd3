// OVERVIEW: the one forwarder of sync progress to the cloud. The tracker offers the descriptor
// of every changed run to a queue of kProgressQueueCapacity (256) without waiting; a full queue
// drops the snapshot, so run code is never held up by the cloud connection. The forwarder loop
// takes each snapshot, lets through at most one per run every 2 whole seconds (a terminal
// snapshot always passes and resets the run), turns it into a "sync-progress" signaling message
// and hands that to the signaling connection in a task of its own, without waiting for it.
//
// The throttle and the message are pure; the loop runs as one task and alone owns its throttle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/signaling/message.h"
#include "core/signaling/sender.h"
#include "core/sync/engine/activity_records.h"
#include "core/sync/engine/activity_tracker.h"

namespace tarnbeck::sync {

inline constexpr std::chrono::seconds kProgressInterval{2};

class ProgressThrottle {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Terminal phase: forgets the run and forwards. Otherwise forwards (and remembers |now|) unless
  // fewer than 2 whole seconds passed since the last forwarded snapshot of the run.
  bool should_forward_sync_update(std::string_view run_id, SyncRunPhase phase, Instant now);

 private:
  std::map<std::string, Instant, std::less<>> last_sent_;
};

// The "sync-progress" message of |d|: the pair id without ":reverse", the run id as activityId,
// the counters, the rates and estimates and the error only when present (redacted, at most
// 1024 characters).
signaling::SignalingMessage sync_progress_message(const SyncRunDescriptor& d);

// The loop: returns when |queue| is closed and drained. |now| reads the monotonic clock.
boost::asio::awaitable<void> run_sync_progress_publisher(
    std::shared_ptr<ProgressQueue> queue, std::shared_ptr<signaling::SignalingSender> sender,
    std::function<ProgressThrottle::Instant()> now);

}  // namespace tarnbeck::sync
