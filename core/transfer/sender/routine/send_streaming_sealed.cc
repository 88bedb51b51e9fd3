// Sealed streaming: the backend reads and seals each chunk itself while the plaintext is
// hashed beside it.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/transfer/sender/disk_reader.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/routine/chunk_task_set.h"
#include "core/transfer/sender/routine/send_run.h"
#include "core/transfer/sender/source_fingerprint.h"

namespace tarnbeck::transfer::detail {

// Every frame must be out, the hash in and the fingerprint still equal before completion() runs;
// each failure returns ahead of it, so the transfer is not completed. When all chunks are already
// held, the batch loop does not run at all, yet the hash, the source check and completion() still
// do.
awaitable<Result<void>> SendRun::streaming_sealed() {
  // Planned from chunk 0 even on a resume, so that the count can be compared with total_chunks();
  // the chunks already held are dropped further down.
  auto planned = plan_bundle_chunks(items_, chunk_size(), 0);
  if (!planned) co_return std::move(planned).error();
  if (planned->size() != total_chunks()) {
    co_return fail(Errc::kInternal,
                   fmt::format("Streaming descriptor count {} disagrees with planned total_chunks "
                               "{} \u2014 refusing to send",
                               planned->size(), total_chunks()));
  }
  // The backend reads the files itself while a second thread hashes them: the fingerprint taken
  // now is compared once every frame is out, so a source edited meanwhile is not completed.
  auto take = [this] { return compute_source_fingerprint(items_); };
  auto fingerprint = co_await blocking(std::move(take));
  if (!fingerprint) co_return std::move(fingerprint).error();

  auto [sum_tx, sum_rx] = make_checksum_channel();
  ThreadGroup hasher;  // stopped when this run ends, never waited for on a failure
  // A cached checksum goes through the same channel the hasher would use, so the waiter and the
  // join below need no second path; hasher then stays an empty group.
  if (cache_.cached_checksum()) {
    sum_tx.send(*cache_.cached_checksum());
  } else {
    hasher = start_plaintext_hasher(items_, std::move(sum_tx));
  }
  TaskHandle<ChecksumOutcome> waiter =
      spawn_checksum_waiter(ex_, std::move(sum_rx), cache_, pool());
  // The early returns below drop this handle, which aborts the waiter instead of leaving it
  // running.
  waiter.set_abort_on_drop(true);

  std::vector<CompletedRange> ranges;
  for (const ChunkRange& r : backend_->completed_ranges()) ranges.push_back({r.start, r.end});
  HeldChunks held = drop_held_chunks(std::move(*planned), resume_from_, ranges);
  if (held.kept.size() > kU32Max) {
    co_return fail(Errc::kInvalidInput, "Streaming pending chunk count exceeds u32");
  }
  const auto missing = static_cast<std::uint32_t>(held.kept.size());
  // At least 1: with 0 the spawn loop below would start no task.
  const std::uint64_t max = std::max<std::uint64_t>(inflight_.in_flight, 1);
  const std::uint32_t batch_size = chunk_batch_size(max);
  EP_LOG_INFO(kTarget,
              "[SendItems] Streaming+E2E dispatch ({} missing, {} resumed, max_concurrent={})",
              missing, held.skipped_count, max);

  auto dispatch_start = Clock::now();
  SpeedCalculator rate = new_transfer_rate_window();
  std::uint32_t dispatched = 0;
  // Both counters start from what is already held, so progress on a resumed send covers the whole
  // transfer. With 10 chunks of which 3 are held, completed runs from 3 to 10 while dispatched
  // runs from 0 to 7.
  std::uint32_t completed = held.skipped_count;
  std::uint64_t sent = std::min(total_size_, held.skipped_bytes);
  raise_confirmed_bytes(opts_.confirmed_bytes, sent);

  // URLs are prepared one batch at a time, and a batch drains before the next is prepared. With 10
  // kept chunks and a batch size of 4 the ranges are [0,4), [4,8) and [8,10).
  for (std::size_t begin = 0; begin < held.kept.size(); begin += batch_size) {
    const std::size_t end = std::min(held.kept.size(), begin + batch_size);
    std::vector<std::uint32_t> indexes;
    for (std::size_t i = begin; i < end; ++i) indexes.push_back(held.kept[i].index);
    // indexes is captured by reference: it must stay alive and unchanged until the retries have
    // ended, which awaiting them in this scope ensures.
    auto make_attempt = [this, &indexes] { return backend_->prepare_chunk_urls(id(), indexes); };
    auto schedule = chunk_retry_schedule();
    Result<void> prepared =
        co_await retry_with_backoff<void>(std::move(schedule), make_attempt, jitter());
    if (!prepared) co_return std::move(prepared).error();

    ChunkTaskSet set(ex_, static_cast<std::size_t>(max) + 1);
    std::size_t next = begin;
    for (;;) {
      // Tops the window up to max; each finished task then makes room for one more until the batch
      // is used up.
      while (set.size() < max && next < end) {
        ChunkPlan& plan = held.kept[next++];
        auto op = streaming_send_task(limiter_, backend_, id(), plan.index, chunk_size(),
                                      plan.segments, plan.length, jitter());
        set.spawn(std::move(op));
        ++dispatched;
      }
      std::optional<ChunkDone> done = co_await set.next();
      if (!done) break;
      if (!done->outcome) {
        co_return fail(Errc::kInternal,
                       fmt::format("Streaming chunk task panicked: {}", done->panic));
      }
      if (done->outcome->error) {
        EP_LOG_ERROR(kTarget, "[SendItems] Streaming chunk {} failed: {}", done->outcome->index,
                     *done->outcome->error);
        co_return fail(Errc::kProtocol, *done->outcome->error);
      }
      ++completed;
      sent = saturating_add(sent, done->outcome->bytes);
      co_await progress_step(rate, std::min(total_size_, sent), completed);
    }
  }

  // The counts are unsigned, so the subtraction is guarded against wrapping below zero.
  std::uint32_t done_count = completed > held.skipped_count ? completed - held.skipped_count : 0;
  if (done_count != missing || dispatched != missing) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Streaming sender completed {}/{} frames after dispatching {}; "
                               "refusing to complete transfer",
                               done_count, missing, dispatched));
  }
  auto joined = co_await waiter.join();
  (void)co_await hasher.ended();  // it has sent its checksum: its files are closed now
  auto checksum = checksum_from(std::move(joined), "Plaintext hash task panicked",
                                "Plaintext hash thread failed");
  if (!checksum) co_return std::move(checksum).error();
  // Runs after the hash is in, so it also covers an edit made while the hasher was still reading.
  auto check = [this, &fingerprint] { return confirm_source_unchanged(*fingerprint, items_); };
  EP_CO_TRY(co_await blocking(std::move(check)));
  EP_CO_TRY(co_await completion(std::move(*checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (streaming+E2E) in {} (dispatch {})", elapsed(),
              format_elapsed(Clock::now() - dispatch_start));
  co_return ok();
}

}  // namespace tarnbeck::transfer::detail
