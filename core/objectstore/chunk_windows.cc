#include "core/objectstore/chunk_windows.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <map>

#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/records/unwrap.h"
#include "core/objectstore/chunk_download.h"
#include "core/objectstore/download_presign.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/log_target.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

namespace {

using ChunkOutcome = Expected<ChunkDone, std::string>;

asio::awaitable<Result<ChunkOutcome>> chunk_as_task(ChunkTaskInputs in) {
  ChunkOutcome out = co_await run_chunk_task(std::move(in));
  co_return out;
}

void save_or_warn(const R2ChunkProgress& progress, std::string_view prefix, std::string_view what) {
  if (auto saved = save_chunk_progress(progress); !saved) {
    EP_LOG_WARN(kLogTarget, "{} Failed to save progress{}: {}", prefix, what,
                saved.error().to_string());
  }
}

}  // namespace

asio::awaitable<void> unwind_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return;
  // Throws operation_aborted: the await of a cancelled coroutine.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
}

transfer::KvBody transferring_update(std::string_view transfer_id, std::uint64_t total_size,
                                     std::uint32_t total_chunks, const R2ChunkProgress& progress,
                                     double speed) {
  transfer::KvBody u;
  u.transfer_id = std::string(transfer_id);
  u.status = "transferring";
  u.bytes_transferred = progress_bytes_received(progress);
  u.completed_chunks = progress_received_count(progress);
  u.total_chunks = total_chunks;
  u.speed = speed;
  const std::uint64_t left = total_size - std::min(total_size, u.bytes_transferred);
  u.eta = speed > 0 ? static_cast<std::uint64_t>(static_cast<double>(left) / speed) : 0;
  return u;
}

asio::awaitable<Expected<void, std::string>> download_missing_chunks(
    const R2ReceiveContext& ctx, const ChunkWindowInputs& in, R2ChunkProgress& progress,
    std::shared_ptr<ChunkDownloadShared> shared) {
  const std::uint64_t concurrency = r2_max_inflight_chunks(ctx.inflight, in.chunk_size);
  auto poller = std::make_shared<SenderStatusPoller>(ctx.api, in.transfer_id, *ctx.timing.clock);
  auto executor = co_await asio::this_coro::executor;
  // A receive aborted part-way keeps a record of every chunk it wrote.
  struct SaveOnAbort {
    R2ChunkProgress& progress;
    std::string_view prefix;
    bool settled = false;
    ~SaveOnAbort() {
      if (!settled) save_or_warn(progress, prefix, " after stop");
    }
  } on_abort{progress, in.log_prefix};
  for (std::uint32_t start = progress_first_missing(progress); start < in.total_chunks;) {
    std::vector<std::uint32_t> batch = presign_index_batch(start, in.total_chunks);
    start += static_cast<std::uint32_t>(batch.size());
    std::erase_if(batch, [&](std::uint32_t i) { return progress.data.received_chunks[i]; });
    if (batch.empty()) continue;
    const SteadyTime asked = ctx.timing.now();
    auto reply = co_await cloud::presign_r2_download(ctx.api, in.transfer_id, batch, false, false);
    if (!reply) {
      co_return std::unexpected("Batch presign download failed: " +
                                cloud::describe_api_error(reply.error()));
    }
    auto data = cloud::take_api_data(std::move(*reply));
    if (!data) co_return std::unexpected("Batch presign failed: " + data.error().message);
    EP_LOG_INFO(
        kLogTarget, "{} Presigned {} URLs in {}ms", in.log_prefix, batch.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timing.now() - asked).count());
    std::map<std::uint32_t, std::string> urls;
    for (auto& u : data->urls) urls[u.index] = std::move(u.url);
    begin_chunk_batch(*shared, batch.size());

    std::deque<TaskHandle<ChunkOutcome>> running;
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
      auto op = chunk_as_task(std::move(task));
      running.push_back(spawn_task(executor, std::move(op), fmt::format("r2 chunk {}", index)));
      // An aborted receive stops its downloads with it.
      running.back().set_abort_on_drop(true);
    };
    while (next < batch.size() && running.size() < concurrency) start_one();
    while (!running.empty()) {
      TaskHandle<ChunkOutcome> head = std::move(running.front());
      running.pop_front();
      Result<ChunkOutcome> joined = co_await head.join();
      std::optional<std::string> failure;
      if (!joined && joined.error().code == Errc::kCancelled) co_await unwind_if_cancelled();
      if (!joined) {
        failure = joined.error().to_string();
      } else if (!*joined) {
        failure = std::move(*joined).error();
      }
      if (failure) {
        // Chunks that finished meanwhile are recorded, so a later run does not fetch them again.
        for (auto& other : running) {
          if (!other.is_finished()) other.abort();
        }
        for (auto& other : running) {
          Result<ChunkOutcome> rest = co_await other.join();
          if (rest && *rest) progress_mark(progress, (*rest)->index);
        }
        save_or_warn(progress, in.log_prefix, " after error");
        on_abort.settled = true;
        co_return std::unexpected(std::move(*failure));
      }
      const std::uint32_t index = (*joined)->index;
      chunk_completed(*shared);
      if (progress_mark(progress, index) && progress_should_save(progress, index)) {
        save_or_warn(progress, in.log_prefix, "");
      }
      EP_LOG_DEBUG(kLogTarget, "{} Downloaded chunk {} ({}/{} complete, {} bytes)", in.log_prefix,
                   index, progress_received_count(progress), in.total_chunks, (*joined)->written);
      const double secs = std::chrono::duration<double>(ctx.timing.now() - in.started).count();
      const double speed =
          secs > 0 ? static_cast<double>(shared->bytes_received.load()) / secs : 0.0;
      transfer::KvBody update =
          transferring_update(in.transfer_id, in.total_size, in.total_chunks, progress, speed);
      co_await report_progress(in.progress, std::move(update), false);
      if (next < batch.size()) start_one();
    }
  }
  on_abort.settled = true;
  co_return Expected<void, std::string>{};
}

}  // namespace tarnbeck::objectstore
