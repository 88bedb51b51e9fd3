// Delta: rebuilding an existing file from the sender's delta, checked before it replaces the
// old contents.

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/delta_output.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "platform/confined_dir.h"
#include "platform/folder_access.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using detail::make_error_response;
using protocols::TransferResponse;

namespace {

// A delta may rebuild a file of up to kDeltaSideLimit bytes; its own size stays within that
// plus the format's command overhead.
inline constexpr std::uint64_t kDeltaDecompressLimit = kDeltaSideLimit + 16 * 1048576;

// A file name that names exactly one entry of its directory: no separator, no drive prefix.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || starts_with_drive(name)) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

asio::awaitable<TransferResponse> TransferReceiver::handle_delta(std::optional<p2p::PeerId> peer,
                                                                 protocols::TransferDelta request) {
  TransferResponse answer = co_await handle_delta_inner(peer, request);
  if (request.sync_context) {
    if (answer.success) {
      report_sync_leg(*request.sync_context, SyncLegStatus::kCompleted, request.new_file_size,
                      std::nullopt);
    } else {
      report_sync_leg(*request.sync_context, SyncLegStatus::kFailed, std::nullopt, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_delta_inner(
    const std::optional<p2p::PeerId>& peer, protocols::TransferDelta& request) {
  if (request.compressed && *request.compressed == "zstd") {
    const std::size_t before = request.data.size();
    Result<Bytes> plain =
        co_await decompress_off_thread(std::move(request.data), kDeltaDecompressLimit);
    if (!plain) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Delta decompression failed for {}: {}",
                   request.transfer_id, plain.error().message);
      co_return make_error_response("Delta decompression failed: " + plain.error().message);
    }
    request.data = std::move(*plain);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Decompressed delta {} ({} → {} bytes)",
                request.transfer_id, before, request.data.size());
  }
  if (request.sender_public_key) {
    // A sealed delta: decompressed above (sealing comes first on the sender), opened here.
    auto key = resolve_transfer_key(static_key_, request.sender_public_key, request.transfer_id);
    if (!key) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", key.error().message);
      co_return make_error_response(key.error().message);
    }
    Result<Bytes> opened = crypto::open_sealed_data(**key, request.data);
    if (!opened) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decryption failed for delta {}: {}",
                   request.transfer_id, opened.error().message);
      co_return make_error_response("Decryption failed: " + opened.error().message);
    }
    request.data = std::move(*opened);
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Delta transfer {}: {} ({} bytes delta, new size: {})",
              request.transfer_id, request.file_name, request.data.size(), request.new_file_size);
  std::optional<p2p::LocalShare> share = co_await shares_->find(request.dest_share_id);
  if (!share) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Share not found: {}", request.dest_share_id);
    co_return make_error_response("Destination Share not found");
  }
  // Every check of the destination and its old file looks at the file system: one pool job, in
  // this order, whose refusal is the answer.
  struct Checked {
    std::optional<std::string> refusal;
    fs::path dir;
    fs::path target;
    std::optional<ShareFolder> folder;
  };
  auto check = [share = std::move(*share), dest_path = request.dest_path,
                file_name = request.file_name]() -> Checked {
    const auto refused = [](std::string text) { return Checked{std::move(text), {}, {}, {}}; };
    // Beneath a folder a share's account could not search there is no old file for it, whatever
    // is there.
    if (share.reader) {
      Result<fs::path> root = platform::canonical_path(share.path);
      if (root && !platform::may_walk_through(*share.reader, *root, dest_path + "/" + file_name)) {
        EP_LOG_ERROR(kReceiverTarget, "[Receiver] Old file not found for delta apply: {}",
                     dest_path);
        return refused("Old file not found for delta apply");
      }
    }
    Result<fs::path> dir = detail::destination_dir_of(share, dest_path);
    if (!dir) return refused(std::move(dir).error().message);
    if (!is_plain_name(file_name)) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", file_name,
                   kPathTraversal);
      return refused(std::string("Invalid destination path: ") + kPathTraversal);
    }
    fs::path target = *dir / file_name;
    // The old file must be a regular file here; a link is never followed out of the share.
    std::error_code ec;
    const auto old = fs::symlink_status(target, ec);
    // For a share served for an account, an old file it could not read is not there for it
    // either.
    const bool unreachable = share.reader && !platform::may_read_entry(*share.reader, target);
    if (ec || old.type() != fs::file_type::regular || unreachable) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Old file not found for delta apply: {}",
                   target.string());
      return refused("Old file not found for delta apply");
    }
    std::shared_ptr<const platform::AccountAccess> reader;
    if (share.reader) reader = std::make_shared<const platform::AccountAccess>(*share.reader);
    Result<ShareFolder> folder = share_folder_of(share.path, *dir, std::move(reader));
    if (!folder) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", dest_path,
                   folder.error().message);
      return refused("Invalid destination path: " + folder.error().message);
    }
    return Checked{std::nullopt, std::move(*dir), std::move(target), std::move(*folder)};
  };
  Result<Checked> checked =
      co_await run_blocking_job(*pool_, std::move(check), "delta destination check task failed");
  if (!checked) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", checked.error().message);
    co_return make_error_response(checked.error().message);
  }
  if (checked->refusal) co_return make_error_response(std::move(*checked->refusal));
  const fs::path& target = checked->target;
  const ShareFolder& folder = *checked->folder;
  const fs::path temp = unique_temp_path(checked->dir, request.file_name);
  // The patched file is verified, dated and renamed over the old one on the blocking pool, all
  // inside the folder reached from the share root without following links.
  struct Outcome {
    Result<void> applied;
    std::error_code replace;
  };
  auto job = [target, temp, folder, delta = std::move(request.data),
              checksum = request.new_checksum, size = request.new_file_size,
              mtime = request.mtime]() {
    Outcome out{Error(Errc::kIo, "Failed to stat old file: " + target.string()), {}};
    Result<platform::ConfinedDir> here = open_share_folder(folder, false);
    if (!here) {
      out.applied =
          Error(Errc::kIo, "Failed to stat old file: " + target.string(), here.error().cause);
      return out;
    }
    out.applied = verify_delta_output(target, delta, temp, checksum, size, &*here);
    if (!out.applied) return out;
    const std::string temp_name = temp.filename().string();
    if (mtime) {
      auto file = platform::PositionedFile::open_in(*here, temp_name,
                                                    platform::PositionedFile::Mode::kReadWrite);
      if (file) (void)file->set_modification_time(*mtime);
    }
    if (auto moved = here->rename(temp_name, *here, target.filename().string(), false); !moved) {
      out.replace =
          moved.error().cause ? moved.error().cause : std::make_error_code(std::errc::io_error);
      (void)here->remove_file(temp_name);
    }
    return out;
  };
  Result<Outcome> done =
      co_await run_blocking_job(*pool_, std::move(job), "delta apply task failed");
  Result<void> applied = done ? std::move(done->applied) : Result<void>(std::move(done).error());
  if (!applied) {
    std::string text = applied.error().message;
    if (applied.error().cause) text += ": " + applied.error().cause.message();
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Delta apply failed: {}", text);
    co_return make_error_response("Delta apply failed: " + text);
  }
  if (done->replace) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to replace file after delta apply: {}",
                 done->replace.message());
    co_return make_error_response("Failed to replace file: " + done->replace.message());
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Delta transfer {} completed, file updated at {}",
              request.transfer_id, target.string());
  auto ex = co_await asio::this_coro::executor;
  maybe_record_sync_proof(ex, peer, request.sync_context, target, request.new_file_size,
                          request.new_checksum);
  co_return detail::success_response(protocols::TransferCompleted{true, request.new_checksum});
}

}  // namespace tarnbeck::transfer
