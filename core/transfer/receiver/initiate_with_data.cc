// InitiateWithData: a whole small file or bundle in one request, decrypted, checked and
// written (or unpacked) before the answer.

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/finalize_rename.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/bundle_unpack.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using detail::make_error_response;
using detail::ready;
using protocols::TransferResponse;

namespace {

struct Opened {
  Bytes plain;
  std::string digest;
};

// Opens |data| with |key| (when there is one) and hashes the plaintext.
// Errors: kPermission "Decryption failed: {reason}".
Result<Opened> open_and_hash(Bytes data, const std::optional<crypto::Key32>& key) {
  Opened out;
  if (key) {
    auto opened = crypto::open_sealed_data(*key, data);
    if (!opened) return Error(Errc::kPermission, "Decryption failed: " + opened.error().message);
    out.plain = std::move(*opened);
  } else {
    out.plain = std::move(data);
  }
  Blake3Hasher hasher;
  hasher.update(out.plain);
  out.digest = blake3_hex(hasher.finalize());
  return out;
}

// Writes |data| to |file| from its start, flushes it to the device and dates it with |mtime|
// (|name| names it in the log). Errors are the answer texts.
Result<void> write_and_sync(const platform::PositionedFile& file, const std::string& name,
                            const Bytes& data, std::optional<std::int64_t> mtime) {
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    std::span<const std::uint8_t> rest(data.data() + offset, data.size() - offset);
    auto n = file.write_at(offset, rest);
    if (!n) return Error(Errc::kIo, tag_storage_error("Failed to write file", n.error()));
    if (*n == 0) return Error(Errc::kIo, "Failed to write file: wrote 0 bytes");
    offset += *n;
  }
  if (auto synced = file.sync(); !synced) {
    return Error(Errc::kIo, tag_storage_error("Failed to sync file", synced.error()));
  }
  if (mtime) {
    if (auto set = file.set_modification_time(*mtime); !set) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to set mtime on {}: {}", name,
                  set.error().message);
    }
  }
  return ok();
}

// Writes |data| to the new file |name| of |folder| (opened from the share root without following
// links; the file is made exclusively), flushes it to the device and dates it with |mtime|.
// Errors are the answer texts.
Result<void> write_whole_file_in(const ShareFolder& folder, const std::string& name,
                                 const Bytes& data, std::optional<std::int64_t> mtime) {
  Result<platform::ConfinedDir> dir = open_share_folder(folder, false);
  if (!dir) return Error(Errc::kIo, tag_storage_error("Failed to write file", dir.error()));
  auto file =
      platform::PositionedFile::open_in(*dir, name, platform::PositionedFile::Mode::kCreateNew);
  if (!file) {
    return Error(Errc::kIo, tag_storage_error("Failed to write file", file.error()));
  }
  return write_and_sync(*file, name, data, mtime);
}

// Removes the entry |name| of |folder| (reached without following links); missing is fine.
void remove_in_folder(const ShareFolder& folder, const std::string& name) {
  if (auto dir = open_share_folder(folder, false)) (void)dir->remove_file(name);
}

// Writes |plain| (a bundle) to |temp|, unpacks it into |dest_dir| and removes |temp|, on the
// pool. Gives the number of files; errors carry the refusal text (logged here).
asio::awaitable<Result<std::uint64_t>> unpack_whole_bundle(BlockingPool& pool, ShareFolder folder,
                                                           fs::path temp, fs::path dest_dir,
                                                           std::string manifest,
                                                           std::uint64_t writers, Bytes plain) {
  struct Unpacked {
    std::optional<std::string> write_error;  // the bundle file itself could not be written
    Result<std::uint64_t> count;
  };
  auto unpack_job = [folder, temp, dest_dir, manifest = std::move(manifest), writers,
                     plain = std::move(plain)]() -> Unpacked {
    Unpacked out;
    const std::string temp_name = temp.filename().string();
    if (auto written = write_whole_file_in(folder, temp_name, plain, std::nullopt); !written) {
      out.write_error = written.error().message;
    } else {
      out.count = unpack_bundle(temp, dest_dir, manifest, writers, &folder);
    }
    remove_in_folder(folder, temp_name);
    return out;
  };
  Result<Unpacked> unpacked = co_await run_blocking_job(pool, std::move(unpack_job), "");
  if (!unpacked) {
    const std::string join_text = unpacked.error().message;
    remove_in_folder(folder, temp.filename().string());
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle unpack failed: {}", join_text);
    co_return Error(Errc::kInternal, "Bundle unpack failed: " + join_text);
  }
  if (unpacked->write_error) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to write bundle file: {}",
                 *unpacked->write_error);
    co_return Error(Errc::kIo, std::move(*unpacked->write_error));
  }
  if (!unpacked->count) {
    const std::string text = unpacked->count.error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle unpack failed: {}", text);
    co_return Error(unpacked->count.error().code, "Bundle unpack failed: " + text);
  }
  co_return *unpacked->count;
}

// The outcome of writing a received file under its temporary name and renaming it into place.
struct SavedFile {
  Result<void> written = ok();
  FinalizeRename finalized;
};

// Writes |plain| to |temp_name| of |folder| (flushed to the device), gives it |mtime| and renames
// it onto |final_name|, all inside |folder| reached from the share root without following links.
// Where the file system has files without a name, the file is written as one and only named once
// it is whole on the device: straight as |final_name| when nothing is there (no temporary entry,
// no rename, and the folder is locked once per file, not twice), else as |temp_name| and renamed
// over the old entry. Blocking: runs on the pool.
SavedFile save_whole_file(const ShareFolder& folder, const std::string& temp_name,
                          const std::string& final_name, std::optional<std::int64_t> mtime,
                          const Bytes& plain) {
  SavedFile out;
  if (Result<platform::ConfinedDir> dir = open_share_folder(folder, false)) {
    if (auto file = platform::PositionedFile::open_unnamed_in(*dir)) {
      out.written = write_and_sync(*file, final_name, plain, mtime);
      if (!out.written) return out;
      blocking_job_fault_point("whole file named");
      Result<void> linked = file->link_in(*dir, final_name);
      if (linked) return out;
      if (platform::is_already_exists(linked.error())) {
        if (file->link_in(*dir, temp_name)) {
          out.finalized = rename_in_share_folder(folder, temp_name, final_name);
          return out;
        }
      } else if (linked.error().cause == std::errc::no_such_file_or_directory) {
        // The folder went away while the file was written: it is made again and the whole file
        // named in it, as a rename into a vanished folder would do.
        EP_LOG_WARN(kReceiverTarget, "[Receiver] Destination directory missing, recreating {}",
                    folder.absolute().string());
        Result<platform::ConfinedDir> made = open_share_folder(folder, true);
        if (made && file->link_in(*made, final_name)) {
          out.finalized.recreated = true;
          return out;
        }
      }
      // It cannot be named here (no way to name such a file, or the folder could not be made
      // again): written again the plain way, which reports what stands in the way.
    }
  }
  out.written = write_whole_file_in(folder, temp_name, plain, mtime);
  if (out.written) out.finalized = rename_in_share_folder(folder, temp_name, final_name);
  return out;
}

// What a save on the pool came to: whether the destination folder had to be made again, or the
// refusal text (logged here). The temporary file never stays behind on failure.
Result<bool> settle_saved_file(const SavedFile& saved, const ShareFolder& folder,
                               const std::string& temp_name, const fs::path& final_path) {
  if (!saved.written) {
    const std::string text = saved.written.error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    remove_in_folder(folder, temp_name);
    return Error(Errc::kIo, text);
  }
  const std::error_code rename_error = saved.finalized.error;
  const bool recreated = saved.finalized.recreated;
  if (rename_error && !recreated) {
    const std::string reason = rename_error.message();
    std::error_code ec;
    if (fs::is_directory(final_path, ec)) {
      EP_LOG_ERROR(kReceiverTarget,
                   "[Receiver] Destination {} is a directory; refusing to overwrite it with a file",
                   final_path.string());
      remove_in_folder(folder, temp_name);
      return Error(Errc::kIo, dest_name_conflict_message(final_path));
    }
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to rename file: {}", reason);
    remove_in_folder(folder, temp_name);
    return Error(Errc::kIo, "Failed to finalize file: " + reason);
  }
  return recreated;
}

}  // namespace

asio::awaitable<TransferResponse> TransferReceiver::on_initiate_with_data(
    std::optional<p2p::PeerId> peer, protocols::TransferInitiateWithData request) {
  if (request.compressed && *request.compressed == "zstd") {
    const std::size_t before = request.data.size();
    Result<Bytes> plain =
        co_await decompress_off_thread(std::move(request.data), kChunkDecompressLimit);
    if (!plain) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decompression failed for {}: {}",
                   request.transfer_id, plain.error().message);
      co_return make_error_response("Decompression failed: " + plain.error().message);
    }
    request.data = std::move(*plain);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Decompressed {} ({} → {} bytes)", request.transfer_id,
                before, request.data.size());
  }
  std::optional<protocols::SyncTransferContext> sync = request.sync_context;
  const std::uint64_t size = request.file_size;
  TransferResponse answer = co_await handle_initiate_with_data(std::move(peer), std::move(request));
  if (sync) {
    if (answer.success) {
      report_sync_leg(*sync, SyncLegStatus::kCompleted, size, std::nullopt);
    } else {
      report_sync_leg(*sync, SyncLegStatus::kFailed, 0, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_initiate_with_data(
    std::optional<p2p::PeerId> peer, protocols::TransferInitiateWithData request) {
  EP_LOG_INFO(kReceiverTarget, "[Receiver] InitiateWithData {}: {} ({} bytes)", request.transfer_id,
              request.file_name, request.file_size);
  Result<ShareFolder> folder =
      co_await resolve_destination(request.dest_share_id, request.dest_path, request.file_name);
  if (!folder) co_return make_error_response(std::move(folder).error().message);
  const fs::path dir = folder->absolute();
  const fs::path final_path = dir / request.file_name;
  const bool bundle = request.bundle_manifest.has_value();
  const fs::path temp = unique_temp_path(dir, request.file_name);
  const std::string temp_name = temp.filename().string();
  // The space check, the folder, the key, the decryption and, for a plain file, its checksum,
  // write and rename are one pool job: they block, and a job of its own for each would cost a
  // hand-off to the pool and back per file.
  struct Checked {
    std::optional<std::string> refusal;
    Opened opened;
    std::optional<SavedFile> saved;  // a plain file, written and renamed in the job
  };
  auto check_job = [self = shared_from_this(), peer, dir, size = request.file_size, bundle,
                    folder = *folder, static_key = static_key_,
                    sender_key = request.sender_public_key, transfer_id = request.transfer_id,
                    checksum = request.checksum, temp_name, final_name = request.file_name,
                    mtime = request.mtime, data = std::move(request.data),
                    manifest = bundle ? &*request.bundle_manifest : nullptr]() mutable -> Checked {
    // Beside what the live receives to the volume may still write; a bundle's folders too.
    const std::uint64_t folders = manifest ? bundle_folder_count(*manifest) : 0;
    const std::uint64_t folder_bytes =
        folders > UINT64_MAX / kFolderClaimBytes ? UINT64_MAX : folders * kFolderClaimBytes;
    if (auto space = self->admit_space(peer, dir, transfer_id, size, bundle, folder_bytes);
        !space) {
      return Checked{space.error().message, {}, std::nullopt};
    }
    if (auto made = detail::create_share_folder(folder); !made) {
      return Checked{made.error().message, {}, std::nullopt};
    }
    auto key = resolve_transfer_key(static_key, sender_key, transfer_id);
    if (!key) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", key.error().message);
      return Checked{key.error().message, {}, std::nullopt};
    }
    Result<Opened> opened = open_and_hash(std::move(data), *key);
    if (!opened) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decryption failed for transfer {}: {}", transfer_id,
                   opened.error().message);
      return Checked{opened.error().message, {}, std::nullopt};
    }
    if (opened->digest != checksum) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Checksum mismatch: expected {}, got {}", checksum,
                   opened->digest);
      return Checked{"Checksum mismatch", {}, std::nullopt};
    }
    Checked out{std::nullopt, std::move(*opened), std::nullopt};
    if (bundle) return out;
    // A write that throws fails as the write, and its temporary file goes with it.
    try {
      blocking_job_fault_point("write task failed");
      out.saved = save_whole_file(folder, temp_name, final_name, mtime, out.opened.plain);
    } catch (...) {
      out.saved.emplace();
      out.saved->written =
          Error(Errc::kInternal,
                "write task failed: " + blocking_job_failure_text(std::current_exception()));
    }
    return out;
  };
  Result<Checked> checked =
      co_await run_blocking_job(*pool_, std::move(check_job), "decrypt task failed");
  if (!checked) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decryption failed for transfer {}: {}",
                 request.transfer_id, checked.error().message);
    if (!bundle) remove_in_folder(*folder, temp_name);  // the job may have ended mid-write
    co_return make_error_response(checked.error().message);
  }
  if (checked->refusal) co_return make_error_response(std::move(*checked->refusal));
  Opened result = std::move(checked->opened);

  if (bundle) {
    const fs::path dest_dir = final_path.has_parent_path() ? final_path.parent_path() : final_path;
    const std::uint64_t writers = receiver_tuning().io_readers;
    std::string manifest = *request.bundle_manifest;
    Result<std::uint64_t> files = co_await unpack_whole_bundle(
        *pool_, *folder, temp, dest_dir, std::move(manifest), writers, std::move(result.plain));
    if (!files) co_return make_error_response(std::move(files).error().message);
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] InitiateWithData bundle {} completed: unpacked {} files to {}",
                request.transfer_id, *files, dest_dir.string());
  } else {
    const std::uint64_t plain_size = result.plain.size();
    result.plain = Bytes();
    Result<bool> saved = settle_saved_file(*checked->saved, *folder, temp_name, final_path);
    if (!saved) co_return make_error_response(std::move(saved).error().message);
    if (*saved) {
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] InitiateWithData {} completed (dest dir recreated), file saved to {}",
                  request.transfer_id, final_path.string());
    } else {
      EP_LOG_INFO(kReceiverTarget, "[Receiver] InitiateWithData {} completed, file saved to {}",
                  request.transfer_id, final_path.string());
    }
    auto ex = co_await asio::this_coro::executor;
    maybe_record_sync_proof(ex, peer, request.sync_context, final_path, plain_size, result.digest);
  }
  co_await report_receive_completed(request.transfer_id, request.file_size, 1, 1);
  co_return detail::success_response(protocols::TransferCompleted{true, result.digest});
}

}  // namespace tarnbeck::transfer
