// OVERVIEW: retry schedules and the generic retry loop for operations that can fail for passing
// reasons (chunk and part uploads, reports to the cloud).
//
// A RetrySchedule is an ordered list of delays: L delays allow L + 1 attempts, and delay i is
// waited after attempt i failed. Each wait is jittered to a uniformly random duration in
// [d/2, d] (nanoseconds). The loop waits on an Asio timer of the caller's executor;
// cancelling the caller's coroutine ends a wait or the running attempt, and no attempt follows.
// Retrying never fails on its own and writes no log lines: every result is the operation's.
//
// Durations are std::chrono::nanoseconds (up to about 292 years; longer delays are not
// representable and are not needed).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::config {

using Nanos = std::chrono::nanoseconds;

class RetrySchedule {
 public:
  static RetrySchedule from_delays(std::vector<Nanos> delays);

  // L + 1 (saturating at 2^32 - 1).
  std::uint32_t max_attempts() const;
  const std::vector<Nanos>& delays() const { return delays_; }

 private:
  std::vector<Nanos> delays_;
  std::uint32_t max_attempts_ = 1;
};

// A list schedule of whole seconds.
RetrySchedule secs_to_durations(std::span<const std::uint64_t> secs);
RetrySchedule secs_to_durations(std::initializer_list<std::uint64_t> secs);

// The delay to wait after attempt |attempt| (from 0) failed: the list entry at that index, or
// none at or past the end of the list.
std::optional<Nanos> backoff_delay(const RetrySchedule& schedule, std::uint32_t attempt);

// A random duration in [d/2 rounded down, d] at nanosecond resolution; 0 stays 0 without a draw.
// |rng| is any source of uniform 64-bit values (seed one in tests).
template <class Rng>
Nanos jittered_delay(Nanos d, Rng& rng) {
  if (d.count() <= 0) return d;
  auto n = static_cast<std::uint64_t>(d.count());
  std::uint64_t h = n / 2;
  std::uint64_t r = static_cast<std::uint64_t>(rng());
  return Nanos(static_cast<std::int64_t>(h + r % (n - h + 1)));
}
// The same from the calling thread's own generator.
Nanos jittered_delay(Nanos d);

// The failure of one attempt.
template <class E>
struct RetryError {
  enum class Kind { kRetryable, kPermanent };
  Kind kind;
  E payload;
  static RetryError retryable(E e) { return {Kind::kRetryable, std::move(e)}; }
  static RetryError permanent(E e) { return {Kind::kPermanent, std::move(e)}; }
};

// One attempt's outcome (index 0: success) and the loop's (the failure's kind is dropped).
template <class T, class E>
using AttemptResult = std::variant<T, RetryError<E>>;
template <class T, class E>
using RetryResult = std::variant<T, E>;

// The jitter the loop applies to each wait; the default draws from the thread's generator.
using JitterFn = std::function<Nanos(Nanos)>;
// How the loop waits between attempts; the default is a steady timer of the caller's executor.
// A wait that returns with the caller's coroutine cancelled ends the loop like a cancelled
// timer.
using SleepFn = std::function<boost::asio::awaitable<void>(Nanos)>;

// Runs attempts made by |make_attempt|() (each call returns a fresh awaitable attempt, so every
// attempt starts from the same input) until one succeeds, one fails permanently, or the
// schedule is used up; returns the success value, the permanent failure's payload, or the last
// retryable payload. At least one attempt always runs.
template <class T, class E, class MakeAttempt>
boost::asio::awaitable<RetryResult<T, E>> retry_with_schedule(RetrySchedule schedule,
                                                              MakeAttempt make_attempt,
                                                              JitterFn jitter = {},
                                                              SleepFn sleep = {}) {
  std::optional<E> last;
  const std::uint32_t attempts = schedule.max_attempts();
  for (std::uint32_t i = 0; i < attempts; ++i) {
    auto attempt = make_attempt();
    AttemptResult<T, E> r = co_await std::move(attempt);
    if (r.index() == 0)
      co_return RetryResult<T, E>(std::in_place_index<0>, std::get<0>(std::move(r)));
    RetryError<E> err = std::get<1>(std::move(r));
    if (err.kind == RetryError<E>::Kind::kPermanent) {
      co_return RetryResult<T, E>(std::in_place_index<1>, std::move(err.payload));
    }
    last = std::move(err.payload);
    auto d = backoff_delay(schedule, i);
    if (!d) break;
    Nanos wait = jitter ? jitter(*d) : jittered_delay(*d);
    if (sleep) {
      co_await sleep(wait);
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) break;
    } else if (wait.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;  // cancelled: no further attempt
    }
  }
  co_return RetryResult<T, E>(std::in_place_index<1>, std::move(*last));
}

// Classification of an object-store HTTP answer: no response (|status| none) and 408, 429, 5xx
// and any other non-2xx status are retryable; 4xx other than 408 and 429 is permanent.
enum class HttpRetryKind { kSuccess, kRetryable, kPermanent };
HttpRetryKind classify_http_status(std::optional<int> status);

}  // namespace tarnbeck::config
