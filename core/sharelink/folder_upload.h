// OVERVIEW: upload_share_folder, the folder paths of a share-link task.
//
//   plain folder (manifest)  the manifest checked against the disk, then either the archive
//                            streamed in parts (multipart) and finalized, or one temporary
//                            "archive.zip" PUT (3 attempts; refused for a keyed link, which it
//                            could not seal)
//   indexed package          scan, summary check, package checkpoint, resume state; then the
//                            missing parts (digests recorded first), or the records read back
//                            or rebuilt by streaming again; archive completion, index upload,
//                            package finalization
//
// Ends with the final progress and "share-link-complete". Every failure is an UploadError for
// the task to report; the checkpoint is left for the task to keep or remove.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/config/watchdog.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/share_link_context.h"
#include "core/sharelink/upload_error.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

inline constexpr std::string_view kSinglePutKeyedText =
    "Single archive.zip upload cannot seal data with the link's encryption key; refusing to "
    "upload the folder unencrypted";

// REQUIRES: request.is_folder; |folder| is the resolved path inside the share. With |reader| (the
// share's, p2p::LocalShare::reader) only what that account could read is scanned, checked and
// read.
boost::asio::awaitable<std::optional<UploadError>> upload_share_folder(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::filesystem::path folder, std::optional<crypto::Key32> key, config::ProgressHandle clock,
    ShareReader reader = nullptr);

}  // namespace tarnbeck::sharelink
