// OVERVIEW: upload_share_link, one attempt at the upload of one share-link task: the opening
// checks (the path resolved inside the share before anything is read, the content key decoded),
// then the path the task asks for: the legacy per-chunk path (legacy_chunks.h), the
// single-file multipart path (file_multipart.h) or the folder paths (folder_upload.h). A path
// that leaves the share is refused for good.
//
// The attempt may be dropped at any suspension point by its stall watch; it then sends nothing
// further. It removes no file of the user and no checkpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/config/watchdog.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/share_link_context.h"
#include "core/sharelink/upload_error.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

inline constexpr std::string_view kLegacyKeyedText =
    "Legacy chunk upload cannot seal data with the link's encryption key; refusing to upload the "
    "file unencrypted";

// The content key: none, 32 bytes, or "Invalid encryption key: not valid hex" / "Invalid
// encryption key: expected 32 bytes" (both permanent).
std::expected<std::optional<std::string>, UploadError> decode_share_link_key(
    const std::optional<std::string>& key_text);

// With |reader| (the share's, p2p::reader_of) only what that account could read is uploaded: a
// path it could not read fails permanently with "Path is not readable by the operator's
// account". REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<std::optional<UploadError>> upload_share_link(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::string share_root, config::ProgressHandle clock, ShareReader reader = nullptr);

}  // namespace tarnbeck::sharelink
