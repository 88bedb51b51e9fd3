#include "core/objectstore/file_download.h"

#include <fmt/format.h>

#include "core/base/async/spawn.h"
#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/chunk_download.h"
#include "core/objectstore/chunk_windows.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/receive_progress.h"
#include "core/objectstore/transfer_state.h"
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

Expected<void, std::string> verify_temp_file_checksum(const fs::path& temp,
                                                      const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return {};
  auto file = platform::PositionedFile::open(temp, platform::PositionedFile::Mode::kReadOnly);
  if (!file) return std::unexpected("Checksum of temp failed: " + file.error().message);
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(1048576);
  for (std::uint64_t at = 0;;) {
    auto n = file->read_at(at, buffer);
    if (!n) return std::unexpected("Checksum of temp failed: " + n.error().message);
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
    at += *n;
  }
  const std::string got = blake3_hex(hasher.finalize());
  if (got != *expected) {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(
        fmt::format("Shuttle integrity check failed: expected {}, got {}", *expected, got));
  }
  return {};
}

asio::awaitable<void> report_download_metrics(const R2ReceiveContext& ctx, std::string transfer_id,
                                              std::uint64_t size, std::uint32_t chunks,
                                              std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  auto sent = co_await cloud::report_transfer_completed(ctx.api, transfer_id, size, chunks, ms);
  if (!sent || !sent->success) {
    auto executor = co_await asio::this_coro::executor;
    auto retry =
        cloud::report_transfer_completed_with_retry(ctx.api, transfer_id, ms, size, chunks);
    spawn_detached(executor, drain_metrics_retry(std::move(retry)), "r2 download metrics");
  }
}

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
  EP_LOG_INFO(kLogTarget, "[R2Receiver] Downloading {} chunks with concurrency={}", in.total_chunks,
              r2_max_inflight_chunks(ctx.inflight, in.chunk_size));
  auto shared = std::make_shared<ChunkDownloadShared>();
  const fs::path temp = in.temp_path;
  ChunkWindowInputs windows;
  windows.transfer_id = in.transfer_id;
  windows.total_size = in.file_size;
  windows.chunk_size = in.chunk_size;
  windows.total_chunks = in.total_chunks;
  windows.destination = [temp](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    return write_staged_at(temp, at, bytes, false);
  };
  windows.decryption = in.decryption;
  windows.progress = in.progress;
  windows.log_prefix = "[R2Receiver]";
  windows.started = started;
  auto fetched = co_await download_missing_chunks(ctx, windows, progress, shared);
  if (!fetched) {
    cleanup_failed_file_receive(in.temp_path, in.sidecar_path, fetched.error());
    co_return std::unexpected(std::move(fetched).error());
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
    const auto took = ctx.timing.now() - started;
    co_await report_download_metrics(ctx, in.transfer_id, in.file_size, in.total_chunks, took);
  }
  co_return Expected<void, std::string>{};
}

asio::awaitable<Expected<void, std::string>> download_and_verify_r2_file(
    const R2ReceiveContext& ctx, FileDownloadInputs in,
    std::optional<std::string> fallback_checksum, std::string_view kept_line) {
  const fs::path temp = in.temp_path;
  const fs::path sidecar = in.sidecar_path;
  std::string transfer_id = in.transfer_id;
  auto downloaded = co_await download_r2_file(ctx, std::move(in));
  if (!downloaded) co_return std::unexpected(std::move(downloaded).error());
  auto checksum = co_await wait_for_sender_checksum(ctx, transfer_id);
  if (!checksum) {
    if (is_checksum_wait_timeout(checksum.error())) {
      EP_LOG_WARN(kLogTarget, "{} after checksum wait timeout: {}", kept_line, temp.string());
    } else {
      cleanup_failed_file_receive(temp, sidecar, checksum.error());
    }
    co_return std::unexpected(std::move(checksum).error());
  }
  std::optional<std::string> expected = *checksum ? *checksum : std::move(fallback_checksum);
  auto verify = [temp, expected] { return verify_temp_file_checksum(temp, expected); };
  auto verified = co_await ctx.pool->run(std::move(verify));
  if (!verified) {
    cleanup_failed_file_receive(temp, sidecar, verified.error());
    co_return std::unexpected(std::move(verified).error());
  }
  auto confirmed = co_await confirm_transfer_before_commit(ctx, transfer_id);
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  co_return Expected<void, std::string>{};
}

}  // namespace tarnbeck::objectstore
