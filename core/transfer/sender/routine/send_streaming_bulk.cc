// Streaming bulk: every chunk on one bulk stream, fed by the bulk feeder (zstd per chunk when
// negotiated).

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/base/async/thread_group.h"
#include "core/base/log.h"
#include "core/transfer/common/blocking_queue.h"
#include "core/transfer/sender/disk_reader.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/pipeline_workers.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer::detail {

namespace {

struct BulkOutcome {
  std::optional<std::uint32_t> acked;
  std::string error;
};

awaitable<Result<BulkOutcome>> bulk_send_task(std::shared_ptr<TransferBackend> backend,
                                              std::string transfer_id, std::uint32_t remaining,
                                              BulkChunkQueueReceiver chunks) {
  Result<std::uint32_t> r =
      co_await backend->send_bulk(std::move(transfer_id), remaining, std::move(chunks));
  BulkOutcome out;
  if (r) {
    out.acked = *r;
  } else {
    out.error = r.error().message;
  }
  co_return out;
}

}  // namespace

awaitable<Result<void>> SendRun::streaming_bulk(SourceReader reader) {
  EP_LOG_INFO(kTarget, "[SendItems] Using streaming bulk protocol (single QUIC stream)");
  // Both queues between the feeder and its neighbours are plain-thread queues (the sealer on the
  // other end of the bulk queue is a thread too). Stopping the group ends both and the feeder's
  // wait on the rate limiter; a run that ends early (cancelled) leaves the feeder to end on its
  // own, never waiting for it here.
  ThreadGroup feeder;
  auto [bulk_tx, bulk_rx] = make_blocking_queue<protocols::BulkChunk>(
      static_cast<std::size_t>(std::max<std::uint64_t>(inflight_.in_flight, 1)));
  feeder.on_stop(bulk_rx.stopper());
  feeder.on_stop(reader.chunks.stopper());
  auto read_count = std::make_shared<std::atomic<std::uint32_t>>(resume_from_);

  bool zstd = false;
  if (backend_->zstd_chunks_enabled()) {
    for (const SendItem& item : items_) {
      if (!has_incompressible_extension(item.bundle_path)) {
        zstd = true;
        EP_LOG_INFO(kTarget, "[SendItems] zstd chunk compression enabled (negotiated)");
        break;
      }
    }
  }

  // The feeder blocks on its queues (and compresses), so it runs on a thread of its own; it
  // ends when the reader's queue ends, the bulk task drops its end of the bulk queue, or the
  // group is stopped.
  BulkFeederInput input{
      std::move(reader.chunks), std::move(bulk_tx), limiter_, resume_from_, zstd, read_count,
      reader.buffers != nullptr};
  auto feed = [input = std::move(input)](std::stop_token stop) mutable {
    run_bulk_feeder(std::move(input), stop);
  };
  if (auto started = feeder.start("bulk feeder", std::move(feed)); !started) {
    co_return fail(Errc::kInternal, started.error().message);
  }

  if (total_chunks() < resume_from_) {
    co_return fail(Errc::kProtocol, fmt::format("Invalid resume point {} for {} chunks",
                                                resume_from_, total_chunks()));
  }
  const std::uint32_t remaining = total_chunks() - resume_from_;
  auto op = bulk_send_task(backend_, id(), remaining, std::move(bulk_rx));
  TaskHandle<BulkOutcome> bulk = spawn_task(ex_, std::move(op), "bulk send");
  bulk.set_abort_on_drop(true);

  SpeedCalculator rate = new_transfer_rate_window();
  for (;;) {
    asio::steady_timer timer(ex_, kTick);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finished = bulk.async_wait_finished(asio::as_tuple(asio::use_awaitable));
    auto first = co_await select(std::move(tick), std::move(finished));
    if (first.index() == 1) break;
    std::uint32_t c = read_count->load();
    if (c > resume_from_ && c < total_chunks()) {
      co_await progress_step(rate, bytes_below(total_size_, c, chunk_size()), c);
    }
  }
  Result<BulkOutcome> joined = co_await bulk.join();
  // A stream that ended short has no use for what the feeder holds or waits for (a limiter's
  // share of a chunk may be minutes): stop it rather than wait for it.
  if (!joined || joined->acked != remaining) feeder.stop();
  (void)co_await feeder.ended();
  if (!joined)
    co_return fail(Errc::kInternal, fmt::format("bulk task: {}", joined.error().message));
  BulkOutcome outcome = std::move(*joined);

  auto sum = co_await reader.checksum.join();
  if (!sum) co_return fail(Errc::kInternal, "Pre-read task panicked");
  if (!*sum) {
    // The reader stopped because its queue went away: the bulk send ended early.
    if (!outcome.acked) co_return fail(Errc::kProtocol, outcome.error);
    co_return fail(Errc::kInternal,
                   fmt::format("Pre-read cancelled but bulk send reported {} frames delivered",
                               *outcome.acked));
  }
  if (!**sum) {
    co_return fail((**sum).error().code,
                   fmt::format("Pre-read failed: {}", (**sum).error().message));
  }
  std::string checksum = std::move(**sum).value();
  if (!outcome.acked) co_return fail(Errc::kProtocol, outcome.error);
  if (*outcome.acked != remaining) {
    co_return fail(Errc::kProtocol, fmt::format("Bulk receiver acknowledged {}/{} frames",
                                                *outcome.acked, remaining));
  }
  raise_confirmed_bytes(opts_.confirmed_bytes, total_size_);
  EP_CO_TRY(co_await completion(std::move(checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (bulk) in {}", elapsed());
  co_return ok();
}

}  // namespace tarnbeck::transfer::detail
