#include "core/cloud/staging_ops.h"

#include "core/cloud/ops_support.h"
#include "core/cloud/path_ids.h"
#include "core/cloud/records/request_bodies.h"

namespace tarnbeck::cloud {

using detail::send_body_with_status;
using detail::send_empty_with_status;

namespace {

ApiResult<std::string> staging_path(std::string_view staging_id, std::string_view action) {
  auto id = encode_path_id("staging id", staging_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return "/api/cloud-staging/" + *id + "/agent/" + std::string(action);
}

}  // namespace

ApiCallWithStatus<nlohmann::json> complete_staging_upload(
    const ApiClient& client, std::string_view staging_id, std::uint32_t expected_part_count,
    const std::optional<PackageCompletion>& package) {
  auto path = staging_path(staging_id, "complete");
  if (!path) co_return std::unexpected(std::move(path.error()));
  StagingCompleteRequest body;
  body.expected_part_count = expected_part_count;
  if (package) {
    body.archive_etag = package->archive_etag;
    body.package_index_version = package->package_index_version;
  }
  co_return co_await send_body_with_status<nlohmann::json>(client, HttpMethod::kPost, *path, body);
}

ApiCallWithStatus<nlohmann::json> complete_staging_multipart(const ApiClient& client,
                                                             std::string_view staging_id,
                                                             std::uint32_t expected_part_count) {
  const std::optional<PackageCompletion> none;
  co_return co_await complete_staging_upload(client, staging_id, expected_part_count, none);
}

ApiCallWithStatus<ShareLinkArchiveIdentity> complete_staging_archive(
    const ApiClient& client, std::string_view staging_id, std::uint32_t expected_part_count) {
  auto path = staging_path(staging_id, "complete-archive");
  if (!path) co_return std::unexpected(std::move(path.error()));
  CompleteArchiveRequest body{expected_part_count};
  co_return co_await send_body_with_status<ShareLinkArchiveIdentity>(client, HttpMethod::kPost,
                                                                     *path, body);
}

ApiCallWithStatus<ShareLinkPackageIndexUpload> presign_package_index(const ApiClient& client,
                                                                     std::string_view staging_id,
                                                                     std::uint64_t stored_size) {
  auto path = staging_path(staging_id, "presign-package-index");
  if (!path) co_return std::unexpected(std::move(path.error()));
  PackageIndexPresignRequest body{stored_size};
  co_return co_await send_body_with_status<ShareLinkPackageIndexUpload>(client, HttpMethod::kPost,
                                                                        *path, body);
}

ApiCallWithStatus<ShareLinkUploadResumeInfo> get_staging_resume_info(const ApiClient& client,
                                                                     std::string_view staging_id) {
  auto path = staging_path(staging_id, "resume-info");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_empty_with_status<ShareLinkUploadResumeInfo>(client, HttpMethod::kGet,
                                                                       *path);
}

ApiCallWithStatus<ShareLinkUploadResumeInfo> fetch_staging_resume_info(
    const ApiClient& client, std::string_view staging_id) {
  co_return co_await get_staging_resume_info(client, staging_id);
}

ApiCallWithStatus<ShareLinkPresignedParts> presign_staging_parts(
    const ApiClient& client, std::string_view staging_id, std::string_view key,
    std::string_view upload_id, std::span<const std::uint32_t> part_numbers) {
  auto path = staging_path(staging_id, "presign-parts");
  if (!path) co_return std::unexpected(std::move(path.error()));
  PresignPartsRequest body;
  body.key = std::string(key);
  body.upload_id = std::string(upload_id);
  body.part_numbers.assign(part_numbers.begin(), part_numbers.end());
  co_return co_await send_body_with_status<ShareLinkPresignedParts>(client, HttpMethod::kPost,
                                                                    *path, body);
}

ApiCallWithStatus<nlohmann::json> report_staging_progress(const ApiClient& client,
                                                          std::string_view staging_id,
                                                          std::uint64_t uploaded_bytes) {
  auto path = staging_path(staging_id, "progress");
  if (!path) co_return std::unexpected(std::move(path.error()));
  StagingProgressRequest body{uploaded_bytes};
  co_return co_await send_body_with_status<nlohmann::json>(client, HttpMethod::kPost, *path, body);
}

}  // namespace tarnbeck::cloud
