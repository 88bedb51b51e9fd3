/*
 * Turns one resume answer, and the presign answers for the missing parts, into a single
 * MultipartResume. The steps run strictly in order and the first failure ends them, so a caller
 * gets a complete result or an error, not a partial list. Failures of a call or its reply keep the
 * retryable flag their classification gave; a bad part size, a failed plan or a presigned list
 * that does not match it is permanent.
 */
#include "core/sharelink/multipart_resume.h"

#include "core/cloud/api_error.h"
#include "core/cloud/staging_ops.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;

namespace {

UploadError from_call(cloud::CloudCallError error) {
  return UploadError{std::move(error.message), error.retryable};
}

}  // namespace

std::expected<std::string, UploadError> missing_upload_id_error(
    const std::optional<std::string>& upload_id) {
  if (!upload_id) {
    return std::unexpected(permanent_error("Cloud multipart upload is missing uploadId"));
  }
  return *upload_id;
}

asio::awaitable<std::expected<MultipartResume, UploadError>> load_multipart_resume(
    const cloud::ApiClient& api, std::string staging_id, std::string key, std::uint64_t total_size,
    std::uint64_t part_size) {
  if (auto refusal = invalid_part_size_error(part_size)) {
    co_return std::unexpected(permanent_error(*refusal));
  }
  constexpr std::string_view kResumeLabel = "Failed to load multipart resume info";
  auto reply = co_await cloud::get_staging_resume_info(api, staging_id);
  // Two layers can fail, here and for presigning below: no reply at all goes through
  // classify_api_error, while a reply whose status or body yields no data goes through
  // cloud_http_error.
  if (!reply)
    co_return std::unexpected(
        from_call(cloud::classify_api_error(kResumeLabel, std::move(reply).error())));
  auto info = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
  if (!info)
    co_return std::unexpected(
        from_call(cloud::cloud_http_error(kResumeLabel, std::move(info).error())));

  auto plan = cloud::plan_staging_resume(*info, key, total_size, part_size);
  if (!plan) co_return std::unexpected(permanent_error(plan.error().message));

  MultipartResume out;
  // Set before the switch, so all three outcomes carry the part count.
  out.part_count = plan->part_count;
  switch (plan->kind) {
    case cloud::StagingResumeKind::kReady:
      out.ready = true;
      out.committed_bytes = total_size;
      co_return out;
    case cloud::StagingResumeKind::kAssembled:
      out.committed_parts = std::move(plan->committed);
      out.archive_identity = std::move(plan->assembled);
      out.committed_bytes = total_size;
      co_return out;
    case cloud::StagingResumeKind::kOpen:
      break;
  }
  // Only an open upload needs the id. The check comes before the test for missing parts, so an
  // upload with every part committed but no id still fails.
  auto upload_id = missing_upload_id_error(info->upload_id);
  if (!upload_id) co_return std::unexpected(std::move(upload_id).error());
  out.committed_parts = std::move(plan->committed);
  out.committed_bytes = plan->uploaded_bytes;
  // With nothing missing there is nothing to presign: the result has committed parts, no URLs and
  // ready still false.
  if (plan->missing.empty()) co_return out;

  constexpr std::string_view kPresignLabel = "Failed to presign missing multipart parts";
  std::vector<cloud::ShareLinkPresignedPart> gathered;
  gathered.reserve(plan->missing.size());
  // One failed batch drops the URLs gathered so far. Batch answers are not checked one by one; the
  // check after the loop judges them together against the whole missing set.
  for (const std::vector<std::uint32_t>& batch : cloud::presign_part_batches(plan->missing)) {
    auto answer = co_await cloud::presign_staging_parts(api, staging_id, key, *upload_id, batch);
    if (!answer)
      co_return std::unexpected(
          from_call(cloud::classify_api_error(kPresignLabel, std::move(answer).error())));
    auto parts = cloud::take_api_data_with_status(std::move(answer->response), answer->status);
    if (!parts)
      co_return std::unexpected(
          from_call(cloud::cloud_http_error(kPresignLabel, std::move(parts).error())));
    for (auto& part : parts->parts) gathered.push_back(std::move(part));
  }
  // Exactly the missing set: a duplicate or a stray number would leave a part unsent.
  auto checked = cloud::check_presigned_parts(plan->missing, std::move(gathered));
  if (!checked) co_return std::unexpected(permanent_error(checked.error().message));
  out.presigned_parts = std::move(*checked);
  co_return out;
}

}  // namespace tarnbeck::sharelink
