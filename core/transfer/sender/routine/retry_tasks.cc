#include "core/transfer/sender/routine/retry_tasks.h"

#include <utility>

namespace tarnbeck::transfer {
namespace {

boost::asio::awaitable<ChunkResult<void>> chunk_attempt(std::shared_ptr<TransferBackend> backend,
                                                        std::string transfer_id,
                                                        std::uint32_t index, SharedBytes data) {
  std::string checksum = placeholder_checksum();
  co_return co_await backend->send_chunk(std::move(transfer_id), index, std::move(data),
                                         std::move(checksum));
}

boost::asio::awaitable<ChunkResult<std::uint64_t>> streaming_attempt(
    std::shared_ptr<TransferBackend> backend, std::string transfer_id, std::uint32_t index,
    std::uint32_t chunk_size, std::vector<FileSegment> segments, std::uint64_t byte_count) {
  co_return co_await backend->send_streaming(std::move(transfer_id), index, chunk_size,
                                             std::move(segments), byte_count);
}

}  // namespace

ChunkError retry_error_from_status(int status, std::string message) {
  bool permanent = status >= 400 && status <= 499 && status != 408 && status != 429;
  return permanent ? ChunkError::permanent(std::move(message))
                   : ChunkError::retry(std::move(message));
}

config::RetrySchedule chunk_retry_schedule() { return config::secs_to_durations({1, 3, 10}); }

boost::asio::awaitable<ChunkTaskOutcome> chunk_send_task(
    std::shared_ptr<config::RateLimiter> limiter, std::shared_ptr<TransferBackend> backend,
    std::string transfer_id, std::uint32_t index, SharedBytes data, RetryJitter jitter) {
  const std::uint64_t len = data.size();
  co_await config::rate_limiter_acquire(limiter, len);
  auto make_attempt = [&backend, &transfer_id, index, &data] {
    return chunk_attempt(backend, transfer_id, index, data);
  };
  auto schedule = chunk_retry_schedule();
  Result<void> r =
      co_await retry_with_backoff<void>(std::move(schedule), make_attempt, std::move(jitter));
  data = SharedBytes();
  ChunkTaskOutcome out;
  out.index = index;
  if (r) {
    out.bytes = len;
  } else {
    out.error = std::move(r.error().message);
  }
  co_return out;
}

boost::asio::awaitable<ChunkTaskOutcome> streaming_send_task(
    std::shared_ptr<config::RateLimiter> limiter, std::shared_ptr<TransferBackend> backend,
    std::string transfer_id, std::uint32_t index, std::uint32_t chunk_size,
    std::vector<FileSegment> segments, std::uint64_t byte_count, RetryJitter jitter) {
  co_await config::rate_limiter_acquire(limiter, byte_count);
  auto make_attempt = [&backend, &transfer_id, index, chunk_size, &segments, byte_count] {
    return streaming_attempt(backend, transfer_id, index, chunk_size, segments, byte_count);
  };
  auto schedule = chunk_retry_schedule();
  Result<std::uint64_t> r = co_await retry_with_backoff<std::uint64_t>(
      std::move(schedule), make_attempt, std::move(jitter));
  ChunkTaskOutcome out;
  out.index = index;
  if (r) {
    out.bytes = *r;
  } else {
    out.error = std::move(r.error().message);
  }
  co_return out;
}

}  // namespace tarnbeck::transfer
