// OVERVIEW: the legacy per-chunk upload of one file: the cloud sent one presigned URL per chunk
// ("_chunks/<n>" entries of the task's urls). Chunk n covers bytes [n * chunkSize,
// min((n + 1) * chunkSize, fileSize)). Each chunk is one PUT with up to 4 attempts (waits of
// 1, 3 and 10 s, jittered into [d/2, d]); a 4xx other than 408 and 429 stops at once. A list
// of entries that is not exactly the file's chunks is refused before anything is read or put.
// At most 16 chunks are held at a time: a chunk's permit is taken before the chunk is read, so
// memory stays bounded whatever the file size. The first failed chunk ends the upload and cancels
// the others. Chunks are sent as they are on disk: a task with a content key never takes this path.
//
// Every chunk marks the stall watch when it gets its permit and after it is stored; progress
// and durable progress follow the gates of progress_report.h; when every chunk is stored the
// full size is reported and "share-link-complete" is sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/config/watchdog.h"
#include "core/sharelink/share_link_context.h"
#include "core/sharelink/upload_error.h"
#include "core/signaling/share_link_request.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {

inline constexpr std::size_t kChunkPermits = 16;
inline constexpr std::string_view kChunkKeyPrefix = "_chunks/";

// The chunk number of a url key: the decimal after "_chunks/" (one leading "+" allowed); 0 for
// any other key, an empty or non-decimal rest and an overflow.
std::uint64_t chunk_index_of_key(std::string_view key);

// One chunk of the upload: its number and where it is put.
struct LegacyChunk {
  std::uint64_t index = 0;
  std::string url;
  bool operator==(const LegacyChunk&) const = default;
};

// The "_chunks/" entries of |urls| as the chunks of a file of |file_size| bytes cut into
// |chunk_size| bytes, in chunk order. The answer must name every chunk exactly once and nothing
// else: chunks 0 .. ceil(file_size / chunk_size) - 1 (one chunk for an empty file), each key
// "_chunks/" and its number in decimal (one leading "+" allowed), each with a URL. Error text
// otherwise: "Invalid chunk URL list: {problem}".
Expected<std::vector<LegacyChunk>, std::string> legacy_chunk_plan(
    const std::vector<signaling::PresignedUrlEntry>& urls, std::uint64_t file_size,
    std::uint64_t chunk_size);

// "HTTP 403 Forbidden"; "<unknown status code>" for numbers without a standard phrase.
std::string chunk_status_text(std::uint16_t status);
// 4xx other than 408 and 429: no further attempt.
bool is_final_chunk_status(std::uint16_t status);

// Uploads every "_chunks/" entry of |request| from |file| (the task's source opened beneath its
// share, open_share_file) and reports completion.
// REQUIRES: |ctx| outlives the call; call on the agent's executor.
boost::asio::awaitable<std::optional<UploadError>> upload_legacy_chunks(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::shared_ptr<platform::ConfinedFile> file, config::ProgressHandle clock);

}  // namespace tarnbeck::sharelink
