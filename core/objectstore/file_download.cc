/*
 * Fetches the chunks of one relayed file into a temporary file, checks the whole against a
 * checksum and moves it to its final name. download_and_verify_r2_file runs download_r2_file, then
 * the checksum wait, the hash and the confirmation; the rename is left to the caller, who gets the
 * open folder and file as a DownloadTemp. Preparing, flushing and hashing the file run as jobs on
 * ctx.pool while the coroutines wait. The chunk progress is loaded first, reset when the temporary
 * file does not fit it, handed to the chunk download and saved again after the flush.
 */
#include "core/objectstore/file_download.h"

#include <fmt/format.h>

#include "core/base/async/blocking_job.h"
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
#include "core/objectstore/receive_job.h"
#include "core/objectstore/receive_progress.h"
#include "core/objectstore/transfer_state.h"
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

// Puts the totals in as the amounts done, so it suits only states in which no chunk is left to
// fetch.
transfer::KvBody whole_transfer_update(std::string transfer_id, std::string status,
                                       std::uint64_t total_bytes, std::uint32_t total_chunks) {
  transfer::KvBody u;
  u.transfer_id = std::move(transfer_id);
  u.status = std::move(status);
  u.bytes_transferred = total_bytes;
  u.completed_chunks = total_chunks;
  u.total_chunks = total_chunks;
  return u;
}

}  // namespace

asio::awaitable<void> report_verifying(std::shared_ptr<transfer::ProgressSink> sink,
                                       std::string transfer_id, std::uint64_t total_bytes,
                                       std::uint32_t total_chunks) {
  auto update =
      whole_transfer_update(std::move(transfer_id), "verifying", total_bytes, total_chunks);
  co_await report_progress(std::move(sink), std::move(update), true);
}

asio::awaitable<void> report_completed(std::shared_ptr<transfer::ProgressSink> sink,
                                       std::string transfer_id, std::uint64_t total_bytes,
                                       std::uint32_t total_chunks) {
  auto update =
      whole_transfer_update(std::move(transfer_id), "completed", total_bytes, total_chunks);
  co_await report_progress(std::move(sink), std::move(update), true);
}

namespace {

// Turns the retry into the awaitable<void> that is spawned, dropping its result. The retry is a
// by-value parameter and so lives in this coroutine's frame until it has ended.
asio::awaitable<void> drain_metrics_retry(asio::awaitable<std::expected<void, std::string>> retry) {
  (void)co_await std::move(retry);
}

// The temporary file's length change: its failure is a storage error of the pre-allocation.
Expected<void, std::string> preallocate_temp_file(Result<void> set_length) {
  if (!set_length) {
    return std::unexpected(tag_storage_error("Failed to pre-allocate file", set_length.error()));
  }
  return {};
}

// Opens the temporary file |name| beneath |dir|, sizes it, and says whether its old chunks can
// be trusted. A regular file there is reopened without following a link; anything else at the
// name (a link planted there, a special file) is removed, never followed, and the file is made
// anew with exclusive creation.
Expected<std::pair<PositionedFile, bool>, std::string> prepare_temp_file(
    const platform::ConfinedDir& dir, const std::string& name, std::uint64_t size) {
  auto there = dir.entry_status(name);
  // A failed lookup counts as no file. Should something stand at the name after all, the exclusive
  // creation below fails instead of opening it.
  const bool existed = there && there->type == platform::EntryType::kRegular;
  if (there && !existed) {
    if (auto removed = dir.remove_file(name); !removed) {
      return std::unexpected(tag_storage_error("Failed to open temp file", removed.error()));
    }
  }
  auto file = PositionedFile::open_in(
      dir, name, existed ? PositionedFile::Mode::kReadWrite : PositionedFile::Mode::kCreateNew);
  if (!file) return std::unexpected(tag_storage_error("Failed to open temp file", file.error()));
  auto have = file->size();
  // Only a reopened file of exactly the expected length lets the recorded chunks count. A 10 MiB
  // leftover for a 12 MiB transfer is resized below and returned with false, so its chunks are
  // fetched anew.
  if (existed && have && *have == size) return std::pair{std::move(*file), true};
  if (auto sized = preallocate_temp_file(file->truncate(size)); !sized) {
    return std::unexpected(std::move(sized).error());
  }
  return std::pair{std::move(*file), false};
}

// The length is set again only when it differs or cannot be read. The sync comes last so that it
// covers a length change too; the caller saves the final progress only after this has succeeded.
Expected<void, std::string> settle_temp_file(const PositionedFile& file, std::uint64_t size) {
  auto have = file.size();
  if (!have || *have != size) {
    if (auto cut = file.truncate(size); !cut) {
      return std::unexpected(tag_storage_error("Failed to truncate", cut.error()));
    }
  }
  if (auto synced = file.sync(); !synced) {
    return std::unexpected(tag_storage_error("Failed to sync temp file", synced.error()));
  }
  return {};
}

}  // namespace

Expected<void, std::string> verify_temp_checksum(const PositionedFile& file,
                                                 const std::optional<std::string>& expected) {
  // An empty checksum is treated like a missing one: the file is not read and the result is
  // success.
  if (!expected || expected->empty()) return {};
  Blake3Hasher hasher;
  // One buffer of 1 MiB serves the whole pass, so memory use does not grow with the file.
  std::vector<std::uint8_t> buffer(1048576);
  for (std::uint64_t at = 0;;) {
    auto n = file.read_at(at, buffer);
    if (!n) return std::unexpected("Checksum of temp failed: " + n.error().message);
    // A read of zero bytes is the only regular end of the loop. Shorter reads are fine, since the
    // offset moves by what was read: with full reads a 2.5 MiB file takes 1, 1 and 0.5 MiB, then
    // 0.
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
    at += *n;
  }
  const std::string got = blake3_hex(hasher.finalize());
  if (got != *expected) {
    return std::unexpected(
        fmt::format("Shuttle integrity check failed: expected {}, got {}", *expected, got));
  }
  return {};
}

Expected<void, TempRenameFailure> rename_download_temp(const DownloadTemp& temp,
                                                       const fs::path& shown,
                                                       std::string_view to_name) {
  auto there = temp.dir->entry_status(temp.name);
  auto ours = temp.file->identity();
  // Device and inode together tell whether the name and the open descriptor mean the same file;
  // equal length or type would not. When either lookup fails the answer is no as well, and nothing
  // is renamed.
  const bool same = there && ours && there->type == platform::EntryType::kRegular &&
                    there->device == ours->device && there->inode == ours->inode;
  if (!same) {
    // The removal's result is dropped because the rename is refused either way.
    if (there) (void)temp.dir->remove_file(temp.name);
    return std::unexpected(TempRenameFailure{
        true, fmt::format("Temporary file {} was replaced while it was written", shown.string())});
  }
  // A failure here leaves |replaced| false: the name still led to our file and only the move went
  // wrong, so the temporary file is not removed.
  if (auto moved = temp.dir->rename(temp.name, *temp.dir, to_name, false); !moved) {
    return std::unexpected(
        TempRenameFailure{false, "Failed to rename temp file: " + moved.error().message});
  }
  return {};
}

asio::awaitable<void> report_r2_download_metrics(const R2ReceiveContext& ctx,
                                                 std::string transfer_id, std::uint64_t size,
                                                 std::uint32_t chunks,
                                                 std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  auto sent = co_await cloud::report_transfer_completed(ctx.api, transfer_id, size, chunks, ms);
  // A request that failed and an answer without success are treated alike. The transfer id was
  // passed on above without being moved, as the resend needs it too.
  if (!sent || !sent->success) {
    auto executor = co_await asio::this_coro::executor;
    // The resend takes its client and texts by value because it runs on after this coroutine has
    // returned, when |ctx| may no longer exist.
    auto retry = resend_download_metrics(ctx.api, transfer_id, ms, size, chunks);
    spawn_detached(executor, drain_metrics_retry(std::move(retry)), "r2 download metrics");
  }
}

asio::awaitable<std::expected<void, std::string>> resend_download_metrics(
    cloud::ApiClient client, std::string transfer_id, std::uint64_t duration_ms, std::uint64_t size,
    std::uint32_t chunks, config::SleepFn sleep) {
  using std::chrono::seconds;
  // Before jitter and scaling, the attempts start 0, 2, 7 and 22 seconds in, plus the time the
  // requests take.
  auto schedule = config::RetrySchedule::from_delays({seconds(2), seconds(5), seconds(15)});
  co_return co_await cloud::report_transfer_completed_on_schedule(
      std::move(client), std::move(transfer_id), duration_ms, size, chunks, std::move(schedule),
      std::move(sleep));
}

asio::awaitable<Expected<DownloadTemp, std::string>> download_r2_file(const R2ReceiveContext& ctx,
                                                                      FileDownloadInputs in) {
  // Checked before anything touches the disk, so metadata that do not fit together leave no folder
  // or file behind.
  if (auto ok = validate_r2_metadata(in.file_size, in.chunk_size, in.total_chunks); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  const fs::path dir = parent_or_dot(in.temp_path);
  // The directory is made, the sidecar read and the free space looked up on the pool.
  auto load = [dir, sidecar = in.sidecar_path, id = in.transfer_id,
               name = file_name_or(in.temp_path, "file"), size = in.file_size,
               chunk = in.chunk_size,
               chunks = in.total_chunks]() -> Expected<R2ChunkProgressData, std::string> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder that exists already is not an error for create_directories, so a resumed download
    // passes here.
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
    return load_r2_progress_with_space(sidecar, id, name, size, chunk, chunks, std::nullopt, dir);
  };
  auto loaded = co_await run_receive_job(*ctx.pool, std::move(load), "progress load task failed");
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  R2ChunkProgressData progress = std::move(*loaded);
  DownloadTemp temp;
  temp.name = in.temp_path.filename().string();
  // Runs after the load job because the folder can be opened only once it exists. The captures are
  // copies, so the job on the pool does not depend on this frame.
  auto prepare = [dir, name = temp.name, size = in.file_size]()
      -> Expected<
          std::pair<std::shared_ptr<const platform::ConfinedDir>, std::pair<PositionedFile, bool>>,
          std::string> {
    auto folder = open_receive_root(dir);
    if (!folder) {
      return std::unexpected(tag_storage_error("Failed to open temp file", folder.error()));
    }
    auto opened = prepare_temp_file(*folder, name, size);
    if (!opened) return std::unexpected(std::move(opened).error());
    return std::pair{std::make_shared<const platform::ConfinedDir>(std::move(*folder)),
                     std::move(*opened)};
  };
  auto prepared =
      co_await run_receive_job(*ctx.pool, std::move(prepare), "temp file preparation task failed");
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  temp.dir = std::move(prepared->first);
  // Shared ownership keeps the descriptor open for as long as the chunk writer, the flush, the
  // hash job or the returned DownloadTemp still holds it.
  temp.file = std::make_shared<const PositionedFile>(std::move(prepared->second.first));
  // Chunks recorded in a sidecar are trusted only while the temporary file kept its length.
  if (!prepared->second.second) reset_chunk_progress(progress);
  // Saved before the first chunk is asked for, so that a reset replaces the old chunk record
  // beside a resized file. A sidecar that cannot be written hampers only a later resume, so the
  // download goes on.
  if (auto saved = co_await save_r2_progress_on(*ctx.pool, progress); !saved) {
    EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save initial progress: {}",
                saved.error().to_string());
  }

  const SteadyTime started = ctx.timing.now();
  // Has to be read before the download, which fills |progress|. A resume with 3 of 10 chunks
  // present would time only 7 of them while reporting the full size, so the duration is reported
  // only for runs that start from nothing.
  const bool fresh_download = progress_received_count(progress) == 0;
  EP_LOG_INFO(kLogTarget, "[R2Receiver] Downloading {} chunks with concurrency={}", in.total_chunks,
              r2_max_inflight_chunks(ctx.inflight, in.chunk_size));
  // Created here because the closing log line reads the number of aborts from it after the
  // download.
  auto shared = std::make_shared<SlowTailCoordinator>();
  ChunkWindowInputs windows;
  windows.transfer_id = in.transfer_id;
  windows.total_size = in.file_size;
  windows.chunk_size = in.chunk_size;
  windows.total_chunks = in.total_chunks;
  // Holds its own reference to the open file, so chunks are written through the descriptor and not
  // by looking the name up again.
  windows.destination = [file = temp.file, shown = in.temp_path](
                            std::uint64_t at, std::span<const std::uint8_t> bytes) {
    return write_staged_at(*file, shown, at, bytes);
  };
  windows.decryption = in.decryption;
  windows.progress = in.progress;
  windows.log_prefix = "[R2Receiver]";
  windows.log_received_bytes = true;
  windows.log_presign = true;
  windows.started = started;
  auto fetched = co_await download_missing_chunks(ctx, windows, progress, shared);
  if (!fetched) {
    // A failed presign keeps both files whatever its text: only a chunk's own error is judged.
    if (fetched.error().chunk_failed) {
      // The cleanup gets bare names beneath the folder already open, not paths, and the error text
      // by which it is judged.
      const std::string sidecar = in.sidecar_path.filename().string();
      (void)co_await cleanup_failed_file_receive_on(*ctx.pool, temp.dir, temp.name, sidecar,
                                                    fetched.error().text);
    }
    co_return std::unexpected(std::move(fetched).error().text);
  }

  // Sent ahead of the flush and the checksum, so that their time shows as verifying and not as a
  // download that has stopped at its last byte.
  co_await report_verifying(in.progress, in.transfer_id, in.file_size, in.total_chunks);

  auto settle = [file = temp.file, size = in.file_size] { return settle_temp_file(*file, size); };
  auto settled =
      co_await run_receive_job(*ctx.pool, std::move(settle), "temp file flush task failed");
  // A failed flush returns without deleting anything; the temporary file and the sidecar stay for
  // a later run.
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // Follows the sync, so this record of a finished download is not written ahead of the bytes it
  // speaks for.
  if (auto saved = co_await save_r2_progress_on(*ctx.pool, progress); !saved) {
    EP_LOG_WARN(kLogTarget, "[R2Receiver] Failed to save final progress: {}",
                saved.error().to_string());
  }
  const double secs = std::chrono::duration<double>(ctx.timing.now() - started).count();
  // One MB counts as 1048576 bytes here: 52428800 bytes in 5 s are logged as 10.0 MB/s. A duration
  // of zero logs 0.0 and is not divided by.
  EP_LOG_INFO(kLogTarget,
              "[R2Receiver] Download complete: {} bytes in {:.1f}s ({:.1f} MB/s, "
              "slow_tail_aborts={})",
              in.file_size, secs,
              secs > 0 ? static_cast<double>(in.file_size) / secs / 1048576.0 : 0.0,
              r2_slow_tail_aborts(*shared));
  if (fresh_download) {
    const auto took = ctx.timing.now() - started;
    co_await report_r2_download_metrics(ctx, in.transfer_id, in.file_size, in.total_chunks, took);
  }
  co_return temp;
}

asio::awaitable<Expected<DownloadTemp, std::string>> download_and_verify_r2_file(
    const R2ReceiveContext& ctx, FileDownloadInputs in,
    std::optional<std::string> fallback_checksum, std::string_view kept_line) {
  // Copied out because |in| is moved into the download, while the failure paths below still need
  // these values.
  const fs::path temp_path = in.temp_path;
  const fs::path sidecar = in.sidecar_path;
  std::string transfer_id = in.transfer_id;
  auto downloaded = co_await download_r2_file(ctx, std::move(in));
  if (!downloaded) co_return std::unexpected(std::move(downloaded).error());
  DownloadTemp temp = std::move(*downloaded);
  auto checksum = co_await wait_for_sender_checksum(ctx, transfer_id);
  if (!checksum) {
    // Running out of time says nothing against the bytes. With both files kept, a later run can
    // find its chunks recorded and mainly has to wait for the checksum again.
    if (is_checksum_wait_timeout(checksum.error())) {
      EP_LOG_WARN(kLogTarget, "{} after checksum wait timeout: {}", kept_line, temp_path.string());
    } else {
      const std::string sidecar_name = sidecar.filename().string();
      (void)co_await cleanup_failed_file_receive_on(*ctx.pool, temp.dir, temp.name, sidecar_name,
                                                    checksum.error());
    }
    co_return std::unexpected(std::move(checksum).error());
  }
  // The outer value says that the wait succeeded, the inner one whether the sender published a
  // checksum. The sender's wins over the fallback; with neither, |expected| stays empty and the
  // check passes without reading the file.
  std::optional<std::string> expected = *checksum ? *checksum : std::move(fallback_checksum);
  auto verify = [file = temp.file, expected] { return verify_temp_checksum(*file, expected); };
  // Two layers: the outer error means that the job itself failed, the inner one that the checksum
  // did. They are folded into one below, so a job that failed takes the same path as a mismatch
  // and never counts as verified.
  Result<Expected<void, std::string>> hashed =
      co_await run_blocking_job(*ctx.pool, std::move(verify), "hash join error", "temp checksum");
  Expected<void, std::string> verified =
      hashed ? std::move(*hashed) : std::unexpected(std::move(hashed).error().message);
  if (!verified) {
    // Terminal ("checksum" / "integrity check failed"): a file that does not hold what was
    // sent is never kept.
    const std::string sidecar_name = sidecar.filename().string();
    (void)co_await cleanup_failed_file_receive_on(*ctx.pool, temp.dir, temp.name, sidecar_name,
                                                  verified.error());
    co_return std::unexpected(std::move(verified).error());
  }
  // Asked after the hash, which can take long for a large file, so that a transfer called off in
  // the meantime is not handed on for the rename.
  auto confirmed = co_await confirm_transfer_before_commit(ctx, transfer_id);
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  co_return temp;
}

}  // namespace tarnbeck::objectstore
