// OVERVIEW: the agent's side of the cloud staging API of share-link uploads,
// "/api/cloud-staging/{stagingId}/agent/<action>".
//
//   complete_staging_upload    POST complete                {"archiveEtag", "expectedPartCount",
//                                                            "packageIndexVersion"}
//   complete_staging_multipart POST complete                {"expectedPartCount"}
//   complete_staging_archive   POST complete-archive        {"expectedPartCount"}
//   presign_package_index      POST presign-package-index   {"storedSize"}
//   get_staging_resume_info    GET  resume-info
//   presign_staging_parts      POST presign-parts           {"key", "partNumbers", "uploadId"}
//   report_staging_progress    POST progress                {"uploadedBytes"}
//
// Each yields the envelope with the HTTP status, or an ApiError; none unwraps, none repeats
// (the GET has the pipeline's single resend after a transport failure). The callers turn
// failures into CloudCallError with classify_api_error / cloud_http_error (api_error.h). The
// staging id goes into the path percent-encoded; an id holding "/", "?", "#", "%", "..", white
// space or a control character fails with an Api error before anything is sent.
//
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cloud/api_client.h"
#include "core/cloud/records/share_link_package.h"
#include "core/cloud/records/share_link_staging.h"

namespace tarnbeck::cloud {

// The package part of a completion: both members present together.
struct PackageCompletion {
  std::string archive_etag;
  std::uint32_t package_index_version = 1;
};

ApiCallWithStatus<nlohmann::json> complete_staging_upload(
    const ApiClient& client, std::string_view staging_id, std::uint32_t expected_part_count,
    const std::optional<PackageCompletion>& package);
ApiCallWithStatus<nlohmann::json> complete_staging_multipart(const ApiClient& client,
                                                             std::string_view staging_id,
                                                             std::uint32_t expected_part_count);
ApiCallWithStatus<ShareLinkArchiveIdentity> complete_staging_archive(
    const ApiClient& client, std::string_view staging_id, std::uint32_t expected_part_count);
ApiCallWithStatus<ShareLinkPackageIndexUpload> presign_package_index(const ApiClient& client,
                                                                     std::string_view staging_id,
                                                                     std::uint64_t stored_size);
ApiCallWithStatus<ShareLinkUploadResumeInfo> get_staging_resume_info(const ApiClient& client,
                                                                     std::string_view staging_id);
// The second entry point of the upload task's progress probe; forwards to the above.
ApiCallWithStatus<ShareLinkUploadResumeInfo> fetch_staging_resume_info(const ApiClient& client,
                                                                       std::string_view staging_id);
ApiCallWithStatus<ShareLinkPresignedParts> presign_staging_parts(
    const ApiClient& client, std::string_view staging_id, std::string_view key,
    std::string_view upload_id, std::span<const std::uint32_t> part_numbers);
ApiCallWithStatus<nlohmann::json> report_staging_progress(const ApiClient& client,
                                                          std::string_view staging_id,
                                                          std::uint64_t uploaded_bytes);

}  // namespace tarnbeck::cloud
