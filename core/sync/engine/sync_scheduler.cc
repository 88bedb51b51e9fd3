/*
 * Keeps an interval and a next due time for each scheduled pair, and turns due times that have
 * been reached into Scheduled triggers. Updates rebuild the interval map and fill in or drop due
 * times; ticks read both maps and move a due time forward only after the queue has accepted the
 * trigger. The coroutine at the end owns the state and alternates between the two. Overdue pairs
 * get a delay hashed from their id, which spreads them over 30 seconds.
 */
#include "core/sync/engine/sync_scheduler.h"

#include <algorithm>
#include <bit>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "core/base/async/select.h"
#include "core/base/log.h"

namespace tarnbeck::sync {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "tarnbeck::sync::scheduler";

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One round per 8-byte word is the 1 in SipHash-1-3; the word goes into v3 before the round and
  // into v0 after it.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Clamps where plain subtraction would be undefined. Subtracting a negative b can only overflow
// upwards, so the sign of b picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) {
  SipState s;  // keys 0: the initial words are the constants unchanged
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Reading from the highest index down builds a little-endian word whatever the host's byte
    // order.
    for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + static_cast<std::size_t>(b)];
    s.absorb(m);
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it; for 9 bytes that is 9 << 56 plus the ninth byte.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t overdue_offset_secs(std::string_view pair_id) {
  std::vector<std::uint8_t> bytes(pair_id.begin(), pair_id.end());
  bytes.push_back(0xff);
  return static_cast<std::uint32_t>(siphash13_zero_key(bytes) % 30);
}

void SchedulerState::update_schedule(const ScheduleUpdate& entries, Instant now,
                                     std::int64_t wall_unix) {
  std::map<std::string, std::uint32_t, std::less<>> next;
  for (const auto& e : entries) {
    if (!e.schedule_secs || *e.schedule_secs == 0) continue;
    const std::uint32_t n = *e.schedule_secs;
    next.insert_or_assign(e.pair_id, n);
    // A known pair keeps its due time even when its interval changed; the new interval takes
    // effect when tick next rearms it.
    if (due_.contains(e.pair_id)) continue;
    std::int64_t d = n;
    if (e.last_sync_unix) {
      const std::int64_t elapsed = saturating_sub(wall_unix, *e.last_sync_unix);
      if (elapsed < static_cast<std::int64_t>(n)) {
        // Synced 20 s ago with n = 60 leaves 40. A last sync in the future or in this very second
        // keeps the full n, so a clock set back cannot stretch the wait beyond one interval.
        if (wall_unix >= *e.last_sync_unix && elapsed != 0) d = n - elapsed;
      } else {
        d = overdue_offset_secs(e.pair_id);
      }
    }
    due_[e.pair_id] = now + std::chrono::seconds(d);
  }
  // Must run before next is moved from, since the predicate reads it.
  std::erase_if(due_, [&](const auto& kv) { return !next.contains(kv.first); });
  intervals_ = std::move(next);
}

std::vector<std::string> SchedulerState::due_pairs(Instant now) const {
  std::vector<std::string> out;
  for (const auto& [id, at] : due_) {  // the map is ordered by id bytes
    if (at <= now && intervals_.contains(id)) out.push_back(id);
  }
  return out;
}

void SchedulerState::tick(SyncTriggerQueue& queue, Instant now) {
  for (auto& id : due_pairs(now)) {
    if (!queue.is_open()) return;
    SyncTrigger trigger = Scheduled{id};
    if (queue.try_send(trigger)) {
      // The lookup cannot miss, because due_pairs returns only ids present in intervals_. Counting
      // from now and not from the old due time means a late pair runs once, with no catch-up runs.
      due_[id] = now + std::chrono::seconds(intervals_.find(id)->second);
      continue;
    }
    if (!queue.is_open()) return;
    EP_LOG_DEBUG(kLog, "[SyncScheduler] trigger queue full — pair {} retries next tick", id);
  }
}

std::optional<SchedulerState::Instant> SchedulerState::due_for_testing(
    std::string_view pair_id) const {
  auto it = due_.find(pair_id);
  if (it == due_.end()) return std::nullopt;
  return it->second;
}

SchedulerClock steady_scheduler_clock() {
  return SchedulerClock{[] { return std::chrono::steady_clock::now(); },
                        [] {
                          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
                          return secs < 0 ? std::int64_t{0} : static_cast<std::int64_t>(secs);
                        },
                        [](std::chrono::steady_clock::duration d) { return d; }};
}

asio::awaitable<void> run_sync_scheduler(std::shared_ptr<ScheduleUpdateQueue> updates,
                                         std::shared_ptr<SyncTriggerQueue> triggers,
                                         SchedulerClock clock) {
  SchedulerState state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick at once
  for (;;) {
    timer.expires_at(next_tick);
    auto receive = updates->receive();
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto sel = select(std::move(receive), std::move(wait));
    auto which = co_await std::move(sel);
    if (which.index() == 0) {
      auto& update = std::get<0>(which);
      if (!update) co_return;  // closed and drained
      state.update_schedule(*update, clock.now(), clock.wall_unix());
      // next_tick stays as it was, so a stream of updates does not push the tick back.
      continue;
    }
    state.tick(*triggers, clock.now());
    // Advances from the planned time and not the current one, so small delays do not add up.
    next_tick += clock.real(kSchedulerTick);
  }
}

}  // namespace tarnbeck::sync
