/*
 * Turns batch presign answers into URLs found by item index, and prints presigned URLs for
 * debugging with their queries redacted. The strict match stops at the first bad entry; the plain
 * lookup validates nothing.
 */
#include "core/cloud/records/presign.h"

#include <set>
#include <string>

#include "core/base/redact.h"

namespace tarnbeck::cloud {

void debug_presigned_url(codec::DebugWriter& d, const std::string& url) {
  d.string(redact_url_queries(redact_secrets(url)));
}

void debug_presigned_url_option(codec::DebugWriter& d, const std::optional<std::string>& url) {
  if (!url) {
    d.raw("None");
    return;
  }
  d.begin_tuple("Some");
  d.item();
  // Goes through the plain form so the query stays hidden here too.
  debug_presigned_url(d, *url);
  d.end_tuple();
}

Result<std::map<std::uint32_t, std::string>> match_upload_presign_urls(
    std::span<const std::uint32_t> requested, const std::vector<BatchPresignUrl>& urls) {
  std::set<std::uint32_t> wanted;
  for (std::uint32_t index : requested) {
    if (!wanted.insert(index).second) {
      return Error(Errc::kInvalidInput, "Duplicate chunk index in upload presign request");
    }
  }
  // Refused even when nothing was requested, so an empty request never succeeds.
  if (urls.empty()) return Error(Errc::kProtocol, "No presigned URL returned");
  std::map<std::uint32_t, std::string> out;
  for (const auto& entry : urls) {
    const std::string index = std::to_string(entry.index);
    if (wanted.count(entry.index) == 0) {
      return Error(Errc::kProtocol, "Upload presign response returned unrequested chunk " + index);
    }
    if (entry.url.empty()) {
      return Error(Errc::kProtocol,
                   "Upload presign response returned an empty URL for chunk " + index);
    }
    if (!out.emplace(entry.index, entry.url).second) {
      return Error(Errc::kProtocol, "Upload presign response returned duplicate chunk " + index);
    }
  }
  // Keys in |out| are distinct and all wanted, so a smaller size means missing chunks: 0, 1, 2
  // requested with 0 and 2 answered gives "2/3".
  if (out.size() < wanted.size()) {
    return Error(Errc::kProtocol, "Upload presign response returned " + std::to_string(out.size()) +
                                      "/" + std::to_string(wanted.size()) + " requested URLs");
  }
  return out;
}

// The pointer refers into |urls|, so it lasts only while that vector lives unchanged; an empty URL
// is returned as found, not as null.
const std::string* find_presigned_url(const std::vector<BatchPresignUrl>& urls,
                                      std::uint32_t index) {
  for (const auto& entry : urls) {
    if (entry.index == index) return &entry.url;
  }
  return nullptr;
}

}  // namespace tarnbeck::cloud
