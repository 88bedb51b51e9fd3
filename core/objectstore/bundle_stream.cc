/*
 * Takes a bundle from its metadata to placed files in a fixed sequence, in which the first failure
 * that matters ends the receive with its text. stream_steps runs the sequence, and
 * receive_streaming_bundle wraps it to settle what happens to the staging directory afterwards.
 * File work runs on ctx.pool through run_receive_job, and its jobs capture copies or a shared
 * StagedBundle rather than references into the coroutine. The chunk download writes into the same
 * StagedBundle through a callback.
 */
#include "core/objectstore/bundle_stream.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/chunk_windows.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/receive_job.h"
#include "core/objectstore/receive_progress.h"
#include "core/objectstore/transfer_state.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The reference parameters are used after suspension points. That holds for in and staging_dir
// because receive_streaming_bundle keeps both in its own frame while it awaits this coroutine; ctx
// has to outlive the whole receive.
asio::awaitable<Expected<std::size_t, std::string>> stream_steps(const R2ReceiveContext& ctx,
                                                                 StreamingBundleInputs& in,
                                                                 const fs::path& staging_dir) {
  // Geometry and entry paths are checked before the first pool job, so bad metadata fails before
  // staging is prepared.
  if (auto ok = validate_r2_metadata(in.total_size, in.chunk_size, in.total_chunks); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  for (const auto& e : in.entries) {
    if (auto ok = transfer::validate_bundle_entry_path(e.path); !ok) {
      co_return std::unexpected(ok.error().message);
    }
  }
  // The sidecar is read and the free space looked up on the pool.
  auto load = [sidecar = folder_progress_path(staging_dir), id = in.transfer_id,
               size = in.total_size, chunk = in.chunk_size, chunks = in.total_chunks,
               checksum = in.manifest_checksum,
               dir = in.destination_dir]() -> Expected<R2ChunkProgressData, std::string> {
    return load_r2_progress_with_space(sidecar, id, "bundle", size, chunk, chunks, checksum, dir);
  };
  auto loaded = co_await run_receive_job(*ctx.pool, std::move(load), "progress load task failed");
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  R2ChunkProgressData progress = std::move(*loaded);
  auto prepare = [dir = in.destination_dir, id = in.transfer_id, entries = in.entries] {
    return prepare_staged_bundle(dir, id, entries);
  };
  auto staged = co_await run_receive_job(*ctx.pool, std::move(prepare),
                                         "staged bundle preparation task failed");
  if (!staged) co_return std::unexpected(std::move(staged).error());
  // Held jointly by the chunk callback and the verify and finalize jobs, and const because they
  // share it without a lock.
  auto bundle = std::make_shared<const StagedBundle>(std::move(*staged));
  // A failed save is only logged, since the sidecar serves resuming and the download itself can go
  // on.
  if (auto saved = co_await save_r2_progress_on(*ctx.pool, progress); !saved) {
    EP_LOG_WARN(kLogTarget, "[R2Folder] Failed to save initial progress: {}",
                saved.error().to_string());
  }

  const SteadyTime started = ctx.timing.now();
  // Taken before the download is handed progress. A resumed receive fetches less than total_size,
  // so its elapsed time would give a misleading rate, and metrics are reported for fresh downloads
  // only.
  const bool fresh_download = progress_received_count(progress) == 0;
  EP_LOG_INFO(kLogTarget, "[R2Folder] Streaming bundle download: {} chunks with prefetch_window={}",
              in.total_chunks, r2_max_inflight_chunks(ctx.inflight, in.chunk_size));
  // Created here rather than inside the download, so that the abort count can still be read for
  // the closing log line.
  auto shared = std::make_shared<SlowTailCoordinator>();
  ChunkWindowInputs windows;
  windows.transfer_id = in.transfer_id;
  windows.total_size = in.total_size;
  windows.chunk_size = in.chunk_size;
  windows.total_chunks = in.total_chunks;
  windows.destination = [bundle](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    return write_bundle_chunk(*bundle, at, bytes);
  };
  windows.decryption = in.decryption;
  windows.progress = in.progress;
  windows.log_prefix = "[R2Folder]";
  windows.started = started;
  auto fetched = co_await download_missing_chunks(ctx, windows, progress, shared);
  if (!fetched) co_return std::unexpected(std::move(fetched).error().text);

  co_await report_verifying(in.progress, in.transfer_id, in.total_size, in.total_chunks);

  auto checksum = co_await wait_for_sender_checksum(ctx, in.transfer_id);
  if (!checksum) co_return std::unexpected(std::move(checksum).error());
  // The sender's checksum takes precedence, and the manifest's is used when the wait succeeds
  // without a value.
  std::optional<std::string> expected = *checksum ? *checksum : in.manifest_checksum;
  auto verify = [bundle, expected] { return verify_staged_bundle_checksum(*bundle, expected); };
  auto verified =
      co_await run_receive_job(*ctx.pool, std::move(verify), "staged bundle verify join error");
  if (!verified) co_return std::unexpected(std::move(verified).error());
  // Asked after verification and directly before placement, the last point at which the receive
  // can stop with the destination unchanged.
  auto confirmed = co_await confirm_transfer_before_commit(ctx, in.transfer_id);
  if (!confirmed) co_return std::unexpected(std::move(confirmed).error());
  auto finalize = [bundle] { return finalize_staged_bundle(*bundle); };
  auto placed = co_await run_receive_job(*ctx.pool, std::move(finalize),
                                         "staged bundle placement task failed");
  if (!placed) co_return std::unexpected(std::move(placed).error());

  const auto elapsed = ctx.timing.now() - started;
  // The time includes the checksum wait, verification and placement, but not loading progress or
  // preparing the staging files. A megabyte is 1048576 bytes here, so 104857600 bytes in 10 s is
  // logged as 10.0 MB/s.
  const double secs = std::chrono::duration<double>(elapsed).count();
  EP_LOG_INFO(kLogTarget,
              "[R2Folder] Streaming bundle complete: {} files, {} bytes in {:.1f}s ({:.1f} MB/s, "
              "slow_tail_aborts={})",
              *placed, in.total_size, secs,
              secs > 0 ? static_cast<double>(in.total_size) / secs / 1048576.0 : 0.0,
              r2_slow_tail_aborts(*shared));
  if (fresh_download) {
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    co_await report_r2_download_metrics(ctx, in.transfer_id, in.total_size, in.total_chunks, took);
  }
  co_return *placed;
}

}  // namespace

asio::awaitable<Expected<std::size_t, std::string>> receive_streaming_bundle(
    const R2ReceiveContext& ctx, StreamingBundleInputs in) {
  // Worked out before the steps run, so the failure path knows the directory whichever step
  // failed.
  const fs::path staging_dir = bundle_staging_dir(in.destination_dir, in.transfer_id);
  auto out = co_await stream_steps(ctx, in, staging_dir);
  if (!out) {
    // The timeout is recognised from the error text alone, so rewording that text must keep
    // is_checksum_wait_timeout matching.
    if (is_checksum_wait_timeout(out.error())) {
      EP_LOG_WARN(kLogTarget,
                  "[R2Folder] Keeping staging directory after checksum wait timeout: {}",
                  staging_dir.string());
    } else {
      (void)co_await cleanup_failed_folder_receive_on(*ctx.pool, staging_dir, out.error());
    }
  }
  // The cleanup's own result is dropped, so the caller sees the error that ended the receive.
  co_return out;
}

}  // namespace tarnbeck::objectstore
