// OVERVIEW: the per-chunk upload tasks of a send and the retry loop they share.
//
// A chunk send task waits on the rate limiter for the chunk's length, then runs the backend's
// send_chunk under the schedule 1 s, 3 s, 10 s (four attempts at most, each wait jittered to
// [d/2, d]); a streaming send task does the same with send_streaming, handing every attempt its
// own copy of the chunk's source segments. Both complete with (chunk index, bytes sent or the
// failure text) and never fail otherwise. Dropping (aborting) a task ends whichever wait it is in;
// no attempt follows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/rate_limiter.h"
#include "core/config/retry.h"
#include "core/transfer/backends/transfer_backend.h"

namespace tarnbeck::transfer {

// The checksum every chunk carries in place of a per-chunk checksum: 64 ASCII "0".
inline constexpr std::string_view kPlaceholderChecksum =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline std::string placeholder_checksum() { return std::string(kPlaceholderChecksum); }

// Classifies an HTTP answer: permanent for 400-499 except 408 and 429, retryable otherwise.
ChunkError retry_error_from_status(int status, std::string message);

// The schedule of both chunk tasks: 1 s, 3 s, 10 s.
config::RetrySchedule chunk_retry_schedule();

// Turns a delay into the wait actually slept; the default draws uniformly from [d/2, d].
using RetryJitter = std::function<config::Nanos(config::Nanos)>;

// Runs |make_attempt|() (a fresh awaitable<ChunkResult<T>> per call) until one succeeds, one
// fails permanently, or |schedule| is used up; the result is the success value or the deciding
// failure's text (the last retryable one when attempts ran out). Writes no log line.
template <class T, class MakeAttempt>
boost::asio::awaitable<Result<T>> retry_with_backoff(config::RetrySchedule schedule,
                                                     MakeAttempt make_attempt,
                                                     RetryJitter jitter = {});

struct ChunkTaskOutcome {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;           // bytes sent, on success
  std::optional<std::string> error;  // the failure text
};

// The chunk send task: rate limiter, then send_chunk(transfer id, index, data, placeholder)
// under chunk_retry_schedule(). |data| is released when the task ends.
boost::asio::awaitable<ChunkTaskOutcome> chunk_send_task(
    std::shared_ptr<config::RateLimiter> limiter, std::shared_ptr<TransferBackend> backend,
    std::string transfer_id, std::uint32_t index, SharedBytes data, RetryJitter jitter = {});

// The streaming send task: rate limiter for |byte_count|, then send_streaming(transfer id, index,
// chunk size, a copy of |segments|, byte count) under chunk_retry_schedule().
boost::asio::awaitable<ChunkTaskOutcome> streaming_send_task(
    std::shared_ptr<config::RateLimiter> limiter, std::shared_ptr<TransferBackend> backend,
    std::string transfer_id, std::uint32_t index, std::uint32_t chunk_size,
    std::vector<FileSegment> segments, std::uint64_t byte_count, RetryJitter jitter = {});

// ---- implementation ----

namespace detail {

template <class T>
using ChunkValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One attempt in the shared retry loop's terms: the value, or the text as a retryable or a
// permanent failure.
template <class T, class MakeAttempt>
boost::asio::awaitable<config::AttemptResult<ChunkValue<T>, std::string>> classified_attempt(
    MakeAttempt& make_attempt) {
  using Outcome = config::AttemptResult<ChunkValue<T>, std::string>;
  auto attempt = make_attempt();
  ChunkResult<T> r = co_await std::move(attempt);
  if (r.has_value()) {
    if constexpr (std::is_void_v<T>) {
      co_return Outcome(std::in_place_index<0>, std::monostate{});
    } else {
      co_return Outcome(std::in_place_index<0>, std::move(*r));
    }
  }
  ChunkError e = std::move(r.error());
  co_return Outcome(std::in_place_index<1>,
                    e.is_permanent()
                        ? config::RetryError<std::string>::permanent(std::move(e.text))
                        : config::RetryError<std::string>::retryable(std::move(e.text)));
}

}  // namespace detail

template <class T, class MakeAttempt>
boost::asio::awaitable<Result<T>> retry_with_backoff(config::RetrySchedule schedule,
                                                     MakeAttempt make_attempt, RetryJitter jitter) {
  auto classified = [&make_attempt] { return detail::classified_attempt<T>(make_attempt); };
  config::RetryResult<detail::ChunkValue<T>, std::string> r =
      co_await config::retry_with_schedule<detail::ChunkValue<T>, std::string>(
          std::move(schedule), classified, std::move(jitter));
  if (r.index() == 1) co_return Error(Errc::kProtocol, std::get<1>(std::move(r)));
  if constexpr (std::is_void_v<T>) {
    co_return ok();
  } else {
    co_return std::get<0>(std::move(r));
  }
}

}  // namespace tarnbeck::transfer
