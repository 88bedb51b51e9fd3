/*
 * Serves one file of a share by narrowing the request step by step: path to canonical path, to an
 * entry opened beneath the root, to its type and size, and only then to its bytes. Each step works
 * on the result of the one before, and the first failure becomes the answer.
 */
#include "core/protocols/serving/download_handler.h"

#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/utf8.h"

namespace tarnbeck::protocols {
namespace fs = std::filesystem;
using platform::EntryType;

DownloadResponse handle_download_request(const DownloadRequest& request, const ShareMap& shares) {
  auto resolved = resolve_request_path(shares, request.share_id, request.path);
  if (!resolved) return download_error_response(resolved.error().message);
  auto canonical = canonical_within(*resolved, resolved->joined, "File not found");
  if (!canonical) return download_error_response(canonical.error().message);

  auto entry = open_confined_entry(*resolved, *canonical);
  if (!entry) return download_error_response("Failed to get metadata: " + entry.error().message);
  auto info = confined_status(*entry);
  if (!info) return download_error_response("Failed to get metadata: " + info.error().message);
  // Type comes before size, so a folder is refused as such whatever size it reports.
  if (info->type != EntryType::kRegular) {
    return download_error_response("Not a file (folders not supported)");
  }
  // Taken from the canonical path, so a file reached through a link inside the share carries its
  // target's name.
  std::string name = utf8_lossy(final_name_of(*canonical).value_or("unknown"));
  if (info->size > kDownloadFileLimit) {
    return download_error_response(
        "File too large (" + std::to_string(info->size) +
        " bytes). Maximum supported: " + std::to_string(kDownloadFileLimit) + " bytes");
  }

  auto file = entry->dir.open_file(entry->name);
  if (!file) return download_error_response("Failed to read file: " + file.error().message);
  // The file may change while it is read: read at most one byte past the limit, so a file that
  // grew meanwhile is refused rather than served in part or read without bound, and report the
  // size of what was actually read.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(info->size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file grew: it doubles, capped at 10485761 bytes. An 11-byte file
    // starts with 12, so the read that finds the end still has room.
    if (got == data.size())
      data.resize(std::min<std::size_t>(data.size() * 2, kDownloadFileLimit + 1));
    // Still full after resizing means the cap is reached; reading on would pass an empty span.
    if (got == data.size()) break;
    auto n = file->read(std::span<std::uint8_t>(data.data() + got, data.size() - got));
    if (!n) return download_error_response("Failed to read file: " + n.error().message);
    if (*n == 0) break;
    got += *n;
  }
  if (got > kDownloadFileLimit) {
    return download_error_response(
        "File too large (" + std::to_string(got) +
        " bytes). Maximum supported: " + std::to_string(kDownloadFileLimit) + " bytes");
  }
  // Drops the unused tail, which would otherwise be encoded as zero bytes.
  data.resize(got);

  DownloadResponse answer;
  answer.success = true;
  answer.file_name = std::move(name);
  answer.file_size = got;
  answer.data = base64_encode(ByteSpan(data.data(), data.size()));
  return answer;
}

}  // namespace tarnbeck::protocols
