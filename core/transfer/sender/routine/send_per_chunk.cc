// Per-chunk dispatch: one request per chunk, a window of chunk tasks with retries.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/transfer/sender/routine/chunk_task_set.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer::detail {

awaitable<Result<void>> SendRun::per_chunk(SourceReader reader) {
  const std::uint64_t in_flight = std::max<std::uint64_t>(inflight_.in_flight, 1);
  EP_LOG_INFO(kTarget, "[SendItems] Using per-chunk dispatch (max_concurrent={})", in_flight);
  auto dispatch_start = Clock::now();
  SpeedCalculator rate = new_transfer_rate_window();
  std::uint32_t dispatched = 0;
  std::uint32_t completed = resume_from_;
  std::uint64_t sent = bytes_below(total_size_, resume_from_, chunk_size());
  bool reader_done = false;
  // Chunks the destination already holds beyond the resume point (a relay's store) are read for
  // the checksum but not sent again.
  const std::vector<ChunkRange> held = backend_->completed_ranges();
  std::uint32_t held_count = 0;
  for (const ChunkRange& r : held) {
    const std::uint32_t from = std::max(r.start, resume_from_);
    const std::uint32_t to = std::min(r.end, total_chunks());
    if (from >= to) continue;
    held_count += to - from;
    sent = saturating_add(sent, bytes_below(total_size_, to, chunk_size()) -
                                    bytes_below(total_size_, from, chunk_size()));
  }
  auto is_held = [&held](std::uint32_t index) {
    return std::any_of(held.begin(), held.end(),
                       [index](const ChunkRange& r) { return index >= r.start && index < r.end; });
  };
  const std::uint32_t expected_total = total_chunks() - resume_from_ - held_count;
  auto chunks = std::make_shared<ChunkReceiver>(std::move(reader.chunks));
  ChunkTaskSet set(ex_, static_cast<std::size_t>(in_flight) + 1);

  auto dispatch = [&](std::optional<ReadChunk> chunk) {
    if (!chunk) {
      reader_done = true;
      return;
    }
    if (chunk->index < resume_from_ || is_held(chunk->index)) return;
    auto op = chunk_send_task(limiter_, backend_, id(), chunk->index,
                              SharedBytes(std::move(chunk->data)), jitter());
    set.spawn(std::move(op));
    ++dispatched;
  };
  auto note_dispatched = [&] {
    if (dispatched > 0 && dispatched == expected_total) {
      EP_LOG_INFO(
          kTarget, "[SendItems] All {} chunks dispatched at +{}ms (in_flight={})", dispatched,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dispatch_start)
              .count(),
          set.size());
    }
  };

  for (;;) {
    // Top the window up with the chunks the reader already has, without waiting for more: a
    // task that has ended is collected (counted, reported, or ending the send with its error)
    // while the reader is still at work. Only with nothing in flight does the loop wait for the
    // reader. (Racing a receive against a task's end would drop whichever lost the race.)
    while (!reader_done && set.size() < in_flight) {
      ChunkReceiver::Poll polled = chunks->poll();
      if (!polled.chunk && !polled.ended) break;
      dispatch(std::move(polled.chunk));
    }
    note_dispatched();
    if (set.size() == 0) {
      if (reader_done) break;
      std::optional<ReadChunk> chunk = co_await chunks->receive();
      dispatch(std::move(chunk));
      continue;
    }
    std::optional<ChunkDone> done = co_await set.next();
    if (!done) co_return fail(Errc::kInternal, "JoinSet unexpectedly empty");
    if (!done->outcome) {
      co_return fail(Errc::kInternal, fmt::format("Chunk task panicked: {}", done->panic));
    }
    if (done->outcome->error) {
      EP_LOG_ERROR(kTarget, "[SendItems] Chunk {} failed: {}", done->outcome->index,
                   *done->outcome->error);
      co_return fail(Errc::kProtocol, *done->outcome->error);
    }
    ++completed;
    sent = saturating_add(sent, done->outcome->bytes);
    co_await progress_step(rate, std::min(total_size_, sent), completed + held_count);
  }

  auto joined = co_await reader.checksum.join();
  if (!joined) co_return fail(Errc::kInternal, "Pre-read task panicked");
  if (!*joined) co_return fail(Errc::kIo, "Pre-read failed: Hash channel closed");
  if (!**joined) {
    co_return fail((**joined).error().code,
                   fmt::format("Pre-read failed: {}", (**joined).error().message));
  }
  std::string checksum = std::move(**joined).value();

  std::uint32_t done_count = completed > resume_from_ ? completed - resume_from_ : 0;
  if (done_count != expected_total || dispatched != expected_total) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Per-chunk sender completed {}/{} frames after dispatching {}; "
                               "refusing to complete transfer",
                               done_count, expected_total, dispatched));
  }
  EP_CO_TRY(co_await completion(std::move(checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (per-chunk) in {}", elapsed());
  co_return ok();
}

}  // namespace tarnbeck::transfer::detail
