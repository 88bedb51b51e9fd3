// OVERVIEW: the multipart path of a single shared file: checks the file against its task (a
// regular file of the planned size and time), asks the cloud which parts it holds and presigns
// the missing ones (multipart_resume.h), reads only those parts from the file on a blocking
// thread and uploads them (part_uploader.h), then the final progress, the cloud's finalization
// {"expectedPartCount"} and share-link-complete with the uploaded parts. Nothing is kept on
// disk between attempts: a later attempt sends only what the cloud still lacks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/config/watchdog.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/part_uploader.h"
#include "core/sharelink/share_link_context.h"
#include "core/sharelink/upload_error.h"
#include "core/signaling/share_link_request.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {

// Sends the wanted parts of the open |file| (numbered from 1, each |part_size| bytes but the
// last) on |sender|; returns the bytes sent. Errors: "Failed to read file: {}", the sender's
// error text. Blocking.
std::expected<std::uint64_t, std::string> read_file_parts(const platform::ConfinedFile& file,
                                                          const std::set<std::uint32_t>& wanted,
                                                          const PartSender& sender,
                                                          std::uint64_t part_size,
                                                          std::uint64_t file_size,
                                                          std::uint32_t part_count);

// Reads only |file|, the task's source opened beneath its share (open_share_file).
// REQUIRES: |ctx| outlives the call; request.multipart is present.
boost::asio::awaitable<std::optional<UploadError>> upload_single_file_multipart(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::shared_ptr<platform::ConfinedFile> file, std::optional<crypto::Key32> key,
    config::ProgressHandle clock);

}  // namespace tarnbeck::sharelink
