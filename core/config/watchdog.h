// OVERVIEW: stall detection for long work that can hang without failing (an upload whose
// connection stays open while no byte moves).
//
// The work marks progress through its ProgressHandle whenever it makes some; wait_for_stall
// wakes every check interval and completes once no progress has been marked for a whole stall
// time-out; run_with_watchdog races the work against that watch and drops (cancels) the work
// when the watch wins. A stall is seen between one stall time-out and one stall time-out plus
// one check interval after the last mark. The watchdog reports nothing itself and logs nothing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/base/async/select.h"

namespace tarnbeck::config {

// The work's side: a shared progress counter (whole milliseconds from the watchdog's start to
// the last mark) and the start instant. Copyable; may be handed to other tasks and threads.
struct ProgressHandle {
  std::shared_ptr<std::atomic<std::uint64_t>> last_progress_ms;
  std::chrono::steady_clock::time_point started_at;

  // Marks progress now (relaxed store).
  void touch() const;
};

inline void touch_progress_timestamp(const ProgressHandle& h) { h.touch(); }

class Watchdog {
 public:
  static constexpr std::chrono::seconds kDefaultCheckInterval{10};

  // Creation counts as progress.
  explicit Watchdog(std::chrono::nanoseconds stall_timeout,
                    std::chrono::nanoseconds check_interval = kDefaultCheckInterval);

  ProgressHandle progress() const { return handle_; }
  std::chrono::nanoseconds stall_timeout() const { return stall_timeout_; }
  std::chrono::nanoseconds check_interval() const { return check_interval_; }

  // True when, at |now|, no progress has been marked for the whole stall time-out.
  bool stalled_at(std::chrono::steady_clock::time_point now) const;

 private:
  ProgressHandle handle_;
  std::chrono::nanoseconds stall_timeout_;
  std::chrono::nanoseconds check_interval_;
};

// Completes only when a stall is seen (or when cancelled, which callers treat as no stall).
boost::asio::awaitable<void> wait_for_stall(std::shared_ptr<const Watchdog> watchdog);

// The outcome of run_with_watchdog: the work's result, or none when it stalled.
struct Stalled {};

template <class T>
using WatchdogOutcome = std::variant<T, Stalled>;

// Runs |work| against the watch (through select: the two take turns on a strand of the
// caller's executor); the loser is cancelled.
// REQUIRES: |work| reacts to cancellation at its waits (Asio operations do).
template <class T>
boost::asio::awaitable<WatchdogOutcome<T>> run_with_watchdog(
    boost::asio::awaitable<T> work, std::shared_ptr<const Watchdog> watchdog) {
  auto watch = wait_for_stall(std::move(watchdog));
  auto race = select(std::move(work), std::move(watch));
  auto r = co_await std::move(race);
  if (r.index() == 0)
    co_return WatchdogOutcome<T>(std::in_place_index<0>, std::get<0>(std::move(r)));
  co_return WatchdogOutcome<T>(std::in_place_index<1>);
}

// The same for work without a result: true when it completed, false when it stalled.
boost::asio::awaitable<bool> run_with_watchdog(boost::asio::awaitable<void> work,
                                               std::shared_ptr<const Watchdog> watchdog);

}  // namespace tarnbeck::config
