// OVERVIEW: load_multipart_resume, the start of every attempt of a multipart staging upload:
// asks the cloud which parts of object |key| it holds (resume-info), then presigns URLs for
// exactly the missing parts (presign-parts, at most 1000 numbers per request, one request at a
// time). Nothing is kept between calls: every attempt asks again.
//
//   ready       the cloud finished the upload: nothing to send
//   assembled   the object exists: every part counts as committed
//   parts       committed parts, one presigned URL per missing part, committed bytes
//
// The presigned URLs are secrets: they are never logged or put into an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/records/share_link_staging.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

struct MultipartResume {
  std::vector<std::uint32_t> committed_parts;
  std::vector<cloud::ShareLinkPresignedPart> presigned_parts;
  std::optional<cloud::ShareLinkArchiveIdentity> archive_identity;
  std::uint64_t committed_bytes = 0;
  std::uint32_t part_count = 0;
  bool ready = false;
};

// The upload id of a resume answer, or the permanent "Cloud multipart upload is missing
// uploadId".
std::expected<std::string, UploadError> missing_upload_id_error(
    const std::optional<std::string>& upload_id);

// Errors: "Invalid multipart part size: must be greater than zero" (before any request), the
// classified texts of "Failed to load multipart resume info" and "Failed to presign missing
// multipart parts", "Cloud resume key mismatch (expected {}, got {})", "Cloud multipart upload
// is missing uploadId", "Cloud returned {} presigned parts for {} missing parts" and the
// duplicate and stray part texts of the records library (permanent).
// REQUIRES: |api| outlives the call.
boost::asio::awaitable<std::expected<MultipartResume, UploadError>> load_multipart_resume(
    const cloud::ApiClient& api, std::string staging_id, std::string key, std::uint64_t total_size,
    std::uint64_t part_size);

}  // namespace tarnbeck::sharelink
