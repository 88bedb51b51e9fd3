// OVERVIEW: download of every chunk of one relayed file into a temporary file of the file's
// final size beside the destination, with the progress sidecar that lets a later run fetch only
// what is missing. URLs are presigned in batches of 200; chunks run within the in-flight bound.
// Neither the checksum wait nor the final rename happen here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/expected.h"
#include "core/config/retry.h"
#include "core/objectstore/frame_decryptor.h"
#include "core/objectstore/receive_context.h"
#include "core/transfer/common/progress_sink.h"
#include "platform/confined_dir.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

struct FileDownloadInputs {
  std::string transfer_id;
  std::filesystem::path temp_path;
  std::filesystem::path sidecar_path;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::optional<FrameDecryptParams> decryption;
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
};

// The temporary file of a download, held open: the folder that holds it (opened once), its name
// there and its one descriptor. Every chunk write, the size settling and the checksum pass use
// that descriptor, and the file is renamed into place beneath the folder's handle only while its
// name still leads to it, so a link planted at the temporary name is never written through nor
// moved to the destination.
struct DownloadTemp {
  std::shared_ptr<const platform::ConfinedDir> dir;
  std::string name;
  std::shared_ptr<const platform::PositionedFile> file;
};

// On success the temporary file has exactly the file size and every chunk; the sidecar says so.
// The file is opened beneath its folder without following a link: an existing regular file is
// reopened (a resume), anything else at its name (a link included) is removed and a new file is
// created exclusively. A chunk error saves the sidecar and, when the error is terminal, deletes
// both files. Errors: the geometry texts, "Failed to create directory: {}", the "[disk_full]
// insufficient disk space ..." text, storage errors ("Failed to open temp file", "Failed to
// pre-allocate file", "Failed to truncate", "Failed to sync temp file"), "Batch presign download
// failed: {}", "Batch presign failed: {}" and the chunk texts.
boost::asio::awaitable<Expected<DownloadTemp, std::string>> download_r2_file(
    const R2ReceiveContext& ctx, FileDownloadInputs in);

// download_r2_file, then the sender's checksum (|fallback_checksum| when the sender published
// none) checked against the temporary file, then the confirmation that the transfer is still
// wanted. A checksum wait that ran out keeps the temporary file and sidecar, logged "{kept_line}
// after checksum wait timeout: {path}"; any other failed check removes both.
boost::asio::awaitable<Expected<DownloadTemp, std::string>> download_and_verify_r2_file(
    const R2ReceiveContext& ctx, FileDownloadInputs in,
    std::optional<std::string> fallback_checksum, std::string_view kept_line);

// BLAKE3 of the open |file| against |expected| (nothing to check without one). Blocking.
// Errors: "Checksum of temp failed: {}", "Shuttle integrity check failed: expected {}, got {}".
Expected<void, std::string> verify_temp_checksum(const platform::PositionedFile& file,
                                                 const std::optional<std::string>& expected);

struct TempRenameFailure {
  // The temporary name no longer led to the open file; what stood there was removed as it was
  // (a link as a link), never followed.
  bool replaced = false;
  std::string text;
};

// Renames the temporary file to |to_name| in its folder, replacing what is there in one step,
// once its name is checked to still lead to the open file. Errors: "Temporary file {} was
// replaced while it was written" (|shown| names it; |replaced| set), "Failed to rename temp
// file: {}".
Expected<void, TempRenameFailure> rename_download_temp(const DownloadTemp& temp,
                                                       const std::filesystem::path& shown,
                                                       std::string_view to_name);

// Reports the download's size, chunk count and duration to the cloud; a refused report is sent
// again in the background (resend_download_metrics, not awaited). Never fails.
boost::asio::awaitable<void> report_r2_download_metrics(const R2ReceiveContext& ctx,
                                                        std::string transfer_id, std::uint64_t size,
                                                        std::uint32_t chunks,
                                                        std::chrono::nanoseconds elapsed);

// The background resend of the duration report: up to four attempts, the first at once, then
// after a jittered 2 s, 5 s and 15 s (scaled by the client; spent in |sleep| when given),
// stopping at the first answer that is a success with data. Yields the last failure's text.
boost::asio::awaitable<std::expected<void, std::string>> resend_download_metrics(
    cloud::ApiClient client, std::string transfer_id, std::uint64_t duration_ms, std::uint64_t size,
    std::uint32_t chunks, config::SleepFn sleep = {});

// Progress updates through |sink| (none: nothing); sink errors are ignored.
boost::asio::awaitable<void> report_progress(std::shared_ptr<transfer::ProgressSink> sink,
                                             transfer::KvBody update, bool flush);

// The "verifying" and "completed" updates (every byte and chunk in), each reported and flushed.
boost::asio::awaitable<void> report_verifying(std::shared_ptr<transfer::ProgressSink> sink,
                                              std::string transfer_id, std::uint64_t total_bytes,
                                              std::uint32_t total_chunks);
boost::asio::awaitable<void> report_completed(std::shared_ptr<transfer::ProgressSink> sink,
                                              std::string transfer_id, std::uint64_t total_bytes,
                                              std::uint32_t total_chunks);

}  // namespace tarnbeck::objectstore
