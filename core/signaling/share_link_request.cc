/*
 * Keeps the secrets of a share-link upload request out of its debug output and reads and writes
 * its JSON form. The header's field records name the debug functions here as hooks, so printing a
 * request passes through them. Writing hands the request to the codec with no masking here.
 */
#include "core/signaling/share_link_request.h"

#include <string>

#include "core/base/redact.h"

namespace tarnbeck::signaling {

void debug_presigned_url(codec::DebugWriter& d, const std::string& url) {
  // The raw URL passes through three maskers, innermost first, and the writer sees only the last
  // result.
  d.string(redact_url_queries(redact_secrets(redact_presigned_credentials(url))));
}

void debug_presigned_urls(codec::DebugWriter& d, const std::vector<std::string>& urls) {
  d.begin_list();
  for (const auto& url : urls) {
    d.item();
    debug_presigned_url(d, url);
  }
  d.end_list();
}

namespace {

// "Some(\"<redacted>\")" for a present value, "None" for an absent one.
void debug_redacted_option(codec::DebugWriter& d, bool present) {
  // Callers pass only whether a value is present, so neither its text nor its length can show.
  if (!present) {
    d.raw("None");
    return;
  }
  d.begin_tuple("Some");
  d.item();
  d.string(kRedacted);
  d.end_tuple();
}

}  // namespace

void debug_content_key(codec::DebugWriter& d, const std::optional<std::string>& key) {
  debug_redacted_option(d, key.has_value());
}

void debug_task_auth(codec::DebugWriter& d, const std::optional<crypto::EpkTaskAuthV1>& auth) {
  debug_redacted_option(d, auth.has_value());
}

Result<ShareLinkUploadRequest> deserialize_share_link_upload_request(std::string_view text) {
  auto read = codec::read<ShareLinkUploadRequest>(text);
  if (read) return read;
  Error error = std::move(read).error();
  // Only the message is rewritten; the rest of the error is returned as it was.
  error.message = redact_secrets(error.message);
  return error;
}

std::string serialize_share_link_upload_request(const ShareLinkUploadRequest& request) {
  return codec::write(request);
}

}  // namespace tarnbeck::signaling
