#include "core/objectstore/file_download.h"

#include <fmt/format.h>

#include <map>

#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/records/unwrap.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/chunk_download.h"
#include "core/objectstore/download_presign.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/progress_ticker.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/receive_progress.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::PositionedFile;
using transfer::tag_storage_error;

asio::awaitable<void> report_progress(std::shared_ptr<transfer::ProgressSink> sink,
                                      transfer::KvBody update, bool flush) {
  if (!sink) co_return;
  (void)co_await sink->report(std::move(update));
  if (flush) (void)co_await sink->flush();
}

namespace {

using ChunkOutcome = Expected<ChunkDone, std::string>;

// Runs one chunk task and then tells the download, through |finished|, that it is done.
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

asio::awaitable<void> drain_metrics_retry(asio::awaitable<std::expected<void, std::string>> retry) {
  (void)co_await std::move(retry);
}

// Opens the temporary file, sizes it, and says whether its old chunks can be trusted.
Expected<bool, std::string> prepare_temp_file(const fs::path& temp, std::uint64_t size) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(temp, ec));
  auto file = PositionedFile::open(temp, PositionedFile::Mode::kCreateOrOpen);
  if (!file) return std::unexpected(tag_storage_error("Failed to open temp file", file.error()));
  auto have = file->size();
  if (existed && have && *have == size) return true;
  if (auto cut = file->truncate(size); !cut) {
    return std::unexpected(tag_storage_error("Failed to pre-allocate file", cut.error()));
  }
  return false;
}

Expected<void, std::string> settle_temp_file(const fs::path& temp, std::uint64_t size) {
  auto file = PositionedFile::open(temp, PositionedFile::Mode::kReadWrite);
  if (!file) {
    return std::unexpected(
        tag_storage_error("Failed to open temp file for truncate", file.error()));
  }
  auto have = file->size();
  if (!have || *have != size) {
    if (auto cut = file->truncate(size); !cut) {
      return std::unexpected(tag_storage_error("Failed to truncate", cut.error()));
    }
  }
  if (auto synced = file->sync(); !synced) {
    return std::unexpected(tag_storage_error("Failed to sync temp file", synced.error()));
  }
  return {};
}

}  // namespace

asio::awaitable<Expected<void, std::string>> download_r2_file(const R2ReceiveContext& ctx,
                                                              FileDownloadInputs in) {
  if (auto ok = validate_r2_metadata(in.file_size, in.chunk_size, in.total_chunks); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  const fs::path dir = parent_or_dot(in.temp_path);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected("Failed to create directory: " + ec.message());

  R2ChunkProgress progress =
      load_chunk_progress(in.sidecar_path, in.transfer_id, file_name_or(in.temp_path, "file"),
                          in.file_size, in.chunk_size, in.total_chunks, std::nullopt);
  const std::uint64_t have = progress_bytes_received(progress);
  if (auto space = transfer::check_disk_space(dir, in.file_size - have, false); !space) {
    co_return std::unexpected(space.error().message);
  }
  auto prepare = [temp = in.temp_path, size = in.file_size] {
    return prepare_temp_file(temp, size);
  };
  auto trusted = co_await ctx.pool->run(std::move(prepare));
  if (!trusted) co_return std::unexpected(std::move(trusted).error());
  // Chunks recorded in a sidecar are trusted only while the temporary file kept its length.
  if (!*trusted) reset_chunk_progress(progress);
  if (auto saved = save_chunk_progress(progress); !saved) {
    EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save initial progress: {}",
                saved.error().to_string());
  }

  const SteadyTime started = ctx.timing.now();
  const bool fresh_download = progress_received_count(progress) == 0;
  auto poller = std::make_shared<SenderStatusPoller>(ctx.api, in.transfer_id, *ctx.timing.clock);
  const std::uint64_t concurrency = r2_max_inflight_chunks(ctx.inflight, in.chunk_size);
  EP_LOG_INFO(kLogTarget, "[R2Receiver] Downloading {} chunks with concurrency={}", in.total_chunks,
              concurrency);
  auto shared = std::make_shared<ChunkDownloadShared>();
  transfer::SpeedCalculator rate = transfer::new_transfer_rate_window(*ctx.timing.clock);
  ProgressTicker ticker(started);
  auto executor = co_await asio::this_coro::executor;
  const fs::path temp = in.temp_path;
  PlaintextSink destination = [temp](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    return write_staged_at(temp, at, bytes, false);
  };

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
        kLogTarget, "[R2Receiver] Presigned {} URLs in {}ms", batch.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timing.now() - asked).count());
    std::map<std::uint32_t, std::string> urls;
    for (auto& u : data->urls) urls[u.index] = std::move(u.url);
    begin_chunk_batch(*shared, batch.size());

    auto finished = std::make_shared<Channel<std::uint32_t>>(batch.size());
    std::map<std::uint32_t, TaskHandle<ChunkOutcome>> running;
    std::size_t next = 0;
    auto start_one = [&] {
      const std::uint32_t index = batch[next++];
      ChunkTaskInputs task;
      task.index = index;
      if (auto it = urls.find(index); it != urls.end()) task.url = it->second;
      task.file_size = in.file_size;
      task.chunk_size = in.chunk_size;
      task.total_chunks = in.total_chunks;
      task.client = ctx.http;
      task.poller = poller;
      task.destination = destination;
      task.decryption = in.decryption;
      task.shared = shared;
      task.pool = ctx.pool;
      task.timing = ctx.timing;
      task.env = ctx.env;
      auto op = chunk_as_task(std::move(task), finished);
      running.emplace(index,
                      spawn_task(executor, std::move(op), fmt::format("r2 chunk {}", index)));
    };
    auto report_transferring = [&] {
      return report_progress(
          in.progress,
          transferring_update(rate, in.transfer_id, shared->bytes_received.load(),
                              progress_bytes_received(progress), in.file_size,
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
        failure = ready.error().to_string();
      } else if (!*ready) {
        if (ticker.take(ctx.timing.now()) && shared->bytes_received.load() > 0) {
          co_await report_transferring();
        }
        continue;
      } else {
        auto node = running.extract(**ready);
        joined = co_await node.mapped().join();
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
        if (auto saved = save_chunk_progress(progress); !saved) {
          EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save progress after error: {}",
                      saved.error().to_string());
        }
        cleanup_failed_file_receive(in.temp_path, in.sidecar_path, *failure);
        co_return std::unexpected(std::move(*failure));
      }
      const std::uint32_t index = (*joined)->index;
      chunk_completed(*shared);
      if (progress_mark(progress, index) && progress_should_save(progress, index)) {
        if (auto saved = save_chunk_progress(progress); !saved) {
          EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save progress: {}",
                      saved.error().to_string());
        }
      }
      EP_LOG_DEBUG(kLogTarget, "[R2Receiver] Downloaded chunk {} ({}/{} complete, {} bytes)", index,
                   progress_received_count(progress), in.total_chunks,
                   progress_bytes_received(progress));
      co_await report_transferring();
      if (next < batch.size()) start_one();
    }
  }

  transfer::KvBody verifying;
  verifying.transfer_id = in.transfer_id;
  verifying.status = "verifying";
  verifying.bytes_transferred = in.file_size;
  verifying.completed_chunks = in.total_chunks;
  verifying.total_chunks = in.total_chunks;
  co_await report_progress(in.progress, verifying, true);

  auto settle = [temp = in.temp_path, size = in.file_size] { return settle_temp_file(temp, size); };
  auto settled = co_await ctx.pool->run(std::move(settle));
  if (!settled) co_return std::unexpected(std::move(settled).error());
  if (auto saved = save_chunk_progress(progress); !saved) {
    EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save final progress: {}",
                saved.error().to_string());
  }
  const double secs = std::chrono::duration<double>(ctx.timing.now() - started).count();
  EP_LOG_INFO(kLogTarget,
              "[R2Receiver] Download complete: {} bytes in {:.1f}s ({:.1f} MB/s, "
              "slow_tail_aborts={})",
              in.file_size, secs,
              secs > 0 ? static_cast<double>(in.file_size) / secs / 1048576.0 : 0.0,
              shared->slow_tail_aborts.load());
  if (fresh_download) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timing.now() - started).count());
    auto sent = co_await cloud::report_transfer_completed(ctx.api, in.transfer_id, in.file_size,
                                                          in.total_chunks, ms);
    if (!sent || !sent->success) {
      auto retry = cloud::report_transfer_completed_with_retry(ctx.api, in.transfer_id, ms,
                                                               in.file_size, in.total_chunks);
      spawn_detached(executor, drain_metrics_retry(std::move(retry)), "r2 download metrics");
    }
  }
  co_return Expected<void, std::string>{};
}

}  // namespace tarnbeck::objectstore
