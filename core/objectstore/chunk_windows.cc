#include "core/objectstore/chunk_windows.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <map>

#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/objectstore/chunk_download.h"
#include "core/objectstore/download_presign.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/progress_ticker.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

namespace {

using ChunkOutcome = Expected<ChunkDone, std::string>;

// Runs one chunk task and then tells the window, through |finished|, that it is done.
asio::awaitable<Result<ChunkOutcome>> chunk_as_task(
    ChunkTaskInputs in, std::shared_ptr<Channel<std::uint32_t>> finished) {
  std::uint32_t index = in.index;
  ChunkOutcome out = co_await run_chunk_task(std::move(in));
  (void)finished->try_send(index);  // room for every task of the batch
  co_return out;
}

// The next chunk that finished, or nullopt when a progress tick came first.
asio::awaitable<Result<std::optional<std::uint32_t>>> next_finished(
    Channel<std::uint32_t>& finished, const ReceiveTiming& timing, SteadyTime tick) {
  if (!timing.wait_until) {
    Result<std::uint32_t> got = co_await finished.receive();
    if (!got) co_return std::move(got).error();
    co_return std::optional<std::uint32_t>(*got);
  }
  auto receive = finished.receive();
  auto wait = timing.wait_until(tick);
  auto first = co_await select(std::move(receive), std::move(wait));
  if (first.index() == 1) co_return std::optional<std::uint32_t>();
  Result<std::uint32_t>& got = std::get<0>(first);
  if (!got) co_return std::move(got).error();
  co_return std::optional<std::uint32_t>(*got);
}

asio::awaitable<void> save_or_warn(BlockingPool& pool, const R2ChunkProgressData& progress,
                                   std::string_view prefix, std::string_view what) {
  Result<void> saved = co_await save_r2_progress_on(pool, progress);
  if (!saved) {
    EP_LOG_WARN(kLogTarget, "{} Failed to save progress{}: {}", prefix, what,
                saved.error().to_string());
  }
}

asio::awaitable<Expected<void, ChunkWindowFailure>> download_windows(
    const R2ReceiveContext& ctx, const ChunkWindowInputs& in, R2ChunkProgressData& progress,
    std::shared_ptr<SlowTailCoordinator> shared);

}  // namespace

asio::awaitable<void> unwind_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return;
  // Throws operation_aborted: the await of a cancelled coroutine.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Expected<void, ChunkWindowFailure>> download_missing_chunks(
    const R2ReceiveContext& ctx, const ChunkWindowInputs& in, R2ChunkProgressData& progress,
    std::shared_ptr<SlowTailCoordinator> shared) {
  // A receive stopped part-way (aborted, or a step that threw) keeps a record of every chunk it
  // wrote. The record is saved on the pool like every other save; only a frame destroyed
  // without ever resuming (its event loop torn down) writes it from the destructor.
  struct SaveOnAbort {
    R2ChunkProgressData& progress;
    std::string_view prefix;
    bool settled = false;
    ~SaveOnAbort() {
      if (settled) return;
      if (auto saved = save_chunk_progress(progress); !saved) {
        EP_LOG_WARN(kLogTarget, "{} Failed to save progress after stop: {}", prefix,
                    saved.error().to_string());
      }
    }
  } on_abort{progress, in.log_prefix};
  std::exception_ptr stopped;
  try {
    auto out = co_await download_windows(ctx, in, progress, shared);
    on_abort.settled = true;
    co_return out;
  } catch (...) {
    stopped = std::current_exception();
  }
  // An aborted task's awaits all end at once; the save still has to run to its end.
  co_await asio::this_coro::reset_cancellation_state();
  co_await save_or_warn(*ctx.pool, progress, in.log_prefix, " after stop");
  on_abort.settled = true;
  std::rethrow_exception(stopped);
}

namespace {

asio::awaitable<Expected<void, ChunkWindowFailure>> download_windows(
    const R2ReceiveContext& ctx, const ChunkWindowInputs& in, R2ChunkProgressData& progress,
    std::shared_ptr<SlowTailCoordinator> shared) {
  const std::uint64_t concurrency = r2_max_inflight_chunks(ctx.inflight, in.chunk_size);
  auto poller = std::make_shared<SenderStatePoller>(ctx.api, in.transfer_id, *ctx.timing.clock);
  auto executor = co_await asio::this_coro::executor;
  transfer::SpeedCalculator rate = transfer::new_transfer_rate_window(*ctx.timing.clock);
  ProgressTicker ticker(in.started);
  for (std::uint32_t start = progress_first_missing(progress); start < in.total_chunks;) {
    std::vector<std::uint32_t> batch = presign_index_batch(start, in.total_chunks);
    start += static_cast<std::uint32_t>(batch.size());
    std::erase_if(batch, [&](std::uint32_t i) { return progress.data.received_chunks[i]; });
    if (batch.empty()) continue;
    const SteadyTime asked = ctx.timing.now();
    auto presigned = co_await presign_chunk_urls(ctx.api, in.transfer_id, batch);
    if (!presigned) co_return std::unexpected(ChunkWindowFailure{std::move(presigned).error()});
    std::map<std::uint32_t, std::string> urls = std::move(*presigned);
    if (in.log_presign) {
      EP_LOG_INFO(
          kLogTarget, "{} Presigned {} URLs in {}ms", in.log_prefix, batch.size(),
          std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timing.now() - asked).count());
    }
    begin_chunk_batch(*shared, batch.size());

    auto finished = std::make_shared<Channel<std::uint32_t>>(batch.size());
    std::map<std::uint32_t, TaskHandle<ChunkOutcome>> running;
    std::size_t next = 0;
    auto start_one = [&] {
      const std::uint32_t index = batch[next++];
      ChunkTaskInputs task;
      task.index = index;
      if (auto it = urls.find(index); it != urls.end()) task.url = it->second;
      task.file_size = in.total_size;
      task.chunk_size = in.chunk_size;
      task.total_chunks = in.total_chunks;
      task.client = ctx.http;
      task.poller = poller;
      task.destination = in.destination;
      task.decryption = in.decryption;
      task.shared = shared;
      task.pool = ctx.pool;
      task.timing = ctx.timing;
      task.env = ctx.env;
      auto op = chunk_as_task(std::move(task), finished);
      auto [slot, added] = running.emplace(
          index, spawn_task(executor, std::move(op), fmt::format("r2 chunk {}", index)));
      // An aborted receive stops its downloads with it.
      slot->second.set_abort_on_drop(true);
    };
    auto report_transferring = [&] {
      return report_progress(
          in.progress,
          transferring_update(rate, in.transfer_id, r2_live_bytes(*shared),
                              progress_bytes_received(progress), in.total_size,
                              progress_received_count(progress), in.total_chunks),
          false);
    };
    while (next < batch.size() && running.size() < concurrency) start_one();
    while (!running.empty()) {
      // Results are taken in the order the chunks finish; ticks report progress between them.
      Result<std::optional<std::uint32_t>> ready =
          co_await next_finished(*finished, ctx.timing, ticker.next_tick());
      std::optional<std::string> failure;
      Result<ChunkOutcome> joined = Error(Errc::kInternal, "chunk results ended");
      if (!ready) {
        if (ready.error().code == Errc::kCancelled) co_await unwind_if_cancelled();
        failure = ready.error().to_string();
      } else if (!*ready) {
        if (ticker.take(ctx.timing.now()) && r2_live_bytes(*shared) > 0) {
          co_await report_transferring();
        }
        continue;
      } else {
        auto node = running.extract(**ready);
        joined = co_await node.mapped().join();
        if (!joined && joined.error().code == Errc::kCancelled) co_await unwind_if_cancelled();
        if (!joined) {
          failure = joined.error().to_string();
        } else if (!*joined) {
          failure = std::move(*joined).error();
        }
      }
      if (failure) {
        // Chunks that finished meanwhile are recorded, so a later run does not fetch them again.
        for (auto& [i, other] : running) {
          if (!other.is_finished()) other.abort();
        }
        for (auto& [i, other] : running) {
          Result<ChunkOutcome> rest = co_await other.join();
          if (rest && *rest) progress_mark(progress, (*rest)->index);
        }
        co_await save_or_warn(*ctx.pool, progress, in.log_prefix, " after error");
        co_return std::unexpected(ChunkWindowFailure{std::move(*failure), true});
      }
      const std::uint32_t index = (*joined)->index;
      chunk_completed(*shared);
      if (progress_mark(progress, index) && progress_should_save(progress, index)) {
        co_await save_or_warn(*ctx.pool, progress, in.log_prefix, "");
      }
      EP_LOG_DEBUG(kLogTarget, "{} Downloaded chunk {} ({}/{} complete, {} bytes)", in.log_prefix,
                   index, progress_received_count(progress), in.total_chunks,
                   in.log_received_bytes ? progress_bytes_received(progress) : (*joined)->written);
      co_await report_transferring();
      if (next < batch.size()) start_one();
    }
  }
  co_return Expected<void, ChunkWindowFailure>{};
}

}  // namespace

}  // namespace tarnbeck::objectstore
