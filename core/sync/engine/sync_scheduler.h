// OVERVIEW: SyncScheduler turns the pairs' scheduleSecs into "scheduled" triggers. One task
// (run_sync_scheduler) owns the state: it applies the schedule updates the daemon sends after
// every heartbeat, wakes every 5 seconds and offers each due pair to the engine's trigger queue
// without ever waiting for room in it (a full queue delays the pair to the next tick).
//
// The state functions take the time as arguments so tests step it by hand. Not thread-safe: the
// state belongs to the scheduler task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/channel.h"
#include "core/sync/engine/sync_pair.h"

namespace tarnbeck::sync {

inline constexpr std::size_t kScheduleUpdateQueueCapacity = 10;
inline constexpr std::chrono::seconds kSchedulerTick{5};

struct ScheduleEntry {
  std::optional<std::int64_t> last_sync_unix;  // seconds since the Unix epoch
  std::string pair_id;
  std::optional<std::uint32_t> schedule_secs;
  bool operator==(const ScheduleEntry&) const = default;
};
using ScheduleUpdate = std::vector<ScheduleEntry>;
using ScheduleUpdateQueue = Channel<ScheduleUpdate>;

// The 64-bit SipHash-1-3 of |bytes| with both keys 0.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes);
// The first delay of an overdue pair: SipHash-1-3 of the id followed by 0xFF, modulo 30.
std::uint32_t overdue_offset_secs(std::string_view pair_id);

class SchedulerState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Applies one update (the whole list): a pair that stays scheduled keeps its due time, a new
  // one gets its first due time from its last sync time, a pair without a positive schedule
  // leaves both maps. |wall_unix| is the wall clock in whole seconds (0 before the epoch).
  void update_schedule(const ScheduleUpdate& entries, Instant now, std::int64_t wall_unix);

  // Every scheduled pair whose due time is not after |now|, ascending by id bytes.
  std::vector<std::string> due_pairs(Instant now) const;

  // One tick: offers each due pair to |queue| without waiting. Sent: Scheduled(pair), due again
  // one interval after |now|. Full: "[SyncScheduler] trigger queue full — pair {} retries next
  // tick" at debug level, due time unchanged. Closed: the tick ends, remaining pairs stay due.
  void tick(SyncTriggerQueue& queue, Instant now);

  std::optional<Instant> due_for_testing(std::string_view pair_id) const;
  std::size_t size_for_testing() const { return intervals_.size(); }

 private:
  std::map<std::string, std::uint32_t, std::less<>> intervals_;
  std::map<std::string, Instant, std::less<>> due_;
};

// Clocks of the scheduler task; the daemon passes its sped-up clock in end-to-end tests.
struct SchedulerClock {
  std::function<SchedulerState::Instant()> now;
  std::function<std::int64_t()> wall_unix;
  // Real time standing for |d| of scheduler time.
  std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> real;
};
SchedulerClock steady_scheduler_clock();

// The task: applies updates as they come and ticks every 5 seconds (first tick at once, missed
// ticks back to back). Returns when |updates| is closed and drained.
boost::asio::awaitable<void> run_sync_scheduler(std::shared_ptr<ScheduleUpdateQueue> updates,
                                                std::shared_ptr<SyncTriggerQueue> triggers,
                                                SchedulerClock clock);

}  // namespace tarnbeck::sync
