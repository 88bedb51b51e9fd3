/*
 * Receives one file from the claim to the settled outcome. r2_receive_file claims the transfer,
 * lets receive_steps do the work and passes its chunk count or error text to settle_receive. The
 * steps depend on their order: geometry, destination folder, temporary names, decryption key if
 * there is one, download with checksum, rename, and only then the removal of the sidecar and the
 * completed report.
 */
#include "core/objectstore/file_receive.h"

#include <fmt/format.h>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/manifest_fetch.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/receive_progress.h"
#include "core/objectstore/receive_report.h"
#include "core/objectstore/transfer_state.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/share_path.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Paths {
  fs::path temp;
  fs::path sidecar;
};

// The number of chunks received, once the file is in place.
asio::awaitable<Expected<std::uint32_t, std::string>> receive_steps(const R2ReceiveContext& ctx,
                                                                    const FileReceiveInputs& in,
                                                                    Paths& paths) {
  // The caller's numbers are only the input here. From the next line on, sizes and counts come
  // from |geometry|, so that the key, the download and the reports agree.
  ChunkGeometry given{in.file_size, in.chunk_size, in.total_chunks};
  auto geometry = co_await resolve_chunk_geometry(ctx, in.transfer_id, given);
  if (!geometry) co_return std::unexpected(std::move(geometry).error());
  // Used for the log line only; the names on disk come from |in.destination|.
  const std::string name = file_name_or(fs::path(in.file_name), "file");
  EP_LOG_INFO(kLogTarget, "[R2Receiver] Starting download: {} ({} bytes, {} chunks)", name,
              geometry->file_size, geometry->total_chunks);
  std::error_code ec;
  if (!in.destination.parent_path().empty()) {
    fs::create_directories(in.destination.parent_path(), ec);
    if (ec) co_return std::unexpected("Failed to create directory: " + ec.message());
  }
  const fs::path dir = parent_or_dot(in.destination);
  // The temporary file lies in the destination's own folder, which lets the final step be a rename
  // within one folder. The transfer id is part of what the names are made from, so a later run of
  // the same transfer can find its files.
  auto temp_paths = r2_temp_paths(dir, in.transfer_id, file_name_or(in.destination, "file"));
  paths.temp = temp_paths.temp;
  paths.sidecar = temp_paths.sidecar;

  std::optional<FrameDecryptParams> decryption;
  // Without streaming encryption no manifest is asked for and |decryption| stays empty. With it, a
  // failed fetch, a manifest that does not parse or a key that does not open ends the receive;
  // none of them falls back to plaintext.
  if (r2_streaming_e2e_enabled(ctx.env)) {
    auto manifest = co_await fetch_transfer_manifest(ctx, in.transfer_id, true);
    if (!manifest) co_return std::unexpected(std::move(manifest).error());
    if (!*manifest) {
      EP_LOG_DEBUG(kLogTarget, "[R2Receiver] confirmed legacy plaintext single-file transfer");
    } else {
      auto block = parse_single_file_manifest(**manifest);
      if (!block) co_return std::unexpected(std::move(block).error());
      if (*block) {
        // The chunk size is the resolved one, the same that the download below is given.
        auto key = crypto::open_manifest_file_key(**block, ctx.x25519_secret, in.transfer_id,
                                                  geometry->chunk_size);
        if (!key) co_return std::unexpected(key.error().message);
        decryption = std::move(*key);
      }
    }
  }

  FileDownloadInputs download{in.transfer_id,        paths.temp,           paths.sidecar,
                              geometry->file_size,   geometry->chunk_size, geometry->total_chunks,
                              std::move(decryption), in.progress};
  std::optional<std::string> no_fallback;  // the sender's checksum or none
  auto verified =
      co_await download_and_verify_r2_file(ctx, std::move(download), std::move(no_fallback),
                                           "[R2Receiver] Keeping downloaded temp file");
  if (!verified) co_return std::unexpected(std::move(verified).error());

  // One rename beneath the folder's handle: an older file is replaced in one step, never deleted
  // first, and only the file that was written and checked moves.
  const DownloadTemp& temp = *verified;
  const std::string sidecar_name = paths.sidecar.filename().string();
  const std::string dest_name = in.destination.filename().string();
  if (auto renamed = rename_download_temp(temp, paths.temp, dest_name); !renamed) {
    if (renamed.error().replaced) {
      // The checked file is gone from its name: nothing moves and the download failed.
      (void)temp.dir->remove_file(sidecar_name);
    } else if (temp.dir->entry_status(dest_name)) {
      // The move failed while something stands at the destination, so the error speaks of the name
      // conflict. The temporary file and the sidecar are left in place.
      co_return std::unexpected(transfer::dest_name_conflict_message(in.destination));
    }
    co_return std::unexpected(std::move(renamed).error().text);
  }
  (void)temp.dir->remove_file(sidecar_name);
  // Comes after the rename, so "completed" is not reported before the file stands under its final
  // name.
  co_await report_completed(in.progress, in.transfer_id, geometry->file_size,
                            geometry->total_chunks);
  co_return geometry->total_chunks;
}

}  // namespace

asio::awaitable<FileReceiveOutcome> r2_receive_file(const R2ReceiveContext& ctx,
                                                    FileReceiveInputs in) {
  // The caller's bookkeeping runs last on every path, also when the receive is aborted.
  struct Finish {
    std::function<void()> run;
    // As the first local of the coroutine this object is destroyed after the others, and
    // destroying a suspended coroutine destroys it too. The callback may be empty but must not
    // throw: an exception leaving a destructor ends the program.
    ~Finish() {
      if (run) run();
    }
  } finish{std::move(in.on_finished)};
  std::string transfer_id = in.transfer_id;
  const bool claimed = co_await claim_receive(ctx, transfer_id, "Transfer");
  // A refused claim ends here, before any folder or file is made; on_finished still runs.
  if (!claimed) co_return FileReceiveOutcome::kNotStarted;
  Paths paths;
  auto steps = co_await receive_steps(ctx, in, paths);
  Expected<ReceiveDone, std::string> result =
      steps ? Expected<ReceiveDone, std::string>(ReceiveDone{std::string(), *steps})
            : std::unexpected(std::move(steps).error());
  std::string phase = "r2_receive_file";
  co_return co_await settle_receive(ctx, std::move(transfer_id), "Transfer", std::move(phase),
                                    std::move(result));
}

}  // namespace tarnbeck::objectstore
