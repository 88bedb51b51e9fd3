#include "core/cloud/records/share_link_staging.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tarnbeck::cloud {

Result<std::uint32_t> multipart_part_count(std::uint64_t total, std::uint64_t part_size) {
  if (part_size == 0) {
    return Error(Errc::kInvalidInput, "Invalid multipart part size: must be greater than zero");
  }
  // No overflow: total / part_size + 1 <= total when part_size >= 1 and the remainder is set.
  const std::uint64_t n = total / part_size + (total % part_size != 0 ? 1 : 0);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return Error(Errc::kInvalidInput, "Multipart upload of " + std::to_string(total) +
                                          " bytes in parts of " + std::to_string(part_size) +
                                          " bytes needs " + std::to_string(n) +
                                          " parts, more than 4294967295");
  }
  return static_cast<std::uint32_t>(n);
}

std::uint64_t multipart_part_length(std::uint32_t n, std::uint64_t total, std::uint64_t part_size) {
  if (n == 0 || part_size == 0) return 0;
  // (n - 1) * part_size may overflow for n beyond the part count: compare by division first.
  const std::uint64_t before = n - 1;
  if (before > total / part_size) return 0;
  const std::uint64_t start = before * part_size;
  if (start >= total) return 0;
  return std::min(part_size, total - start);
}

Result<StagingResumeState> plan_staging_resume(const ShareLinkUploadResumeInfo& info,
                                               std::string_view expected_key, std::uint64_t total,
                                               std::uint64_t part_size) {
  EP_ASSIGN_OR_RETURN(const std::uint32_t n, multipart_part_count(total, part_size));
  StagingResumeState st;
  st.part_count = n;
  if (info.status == kStagingReadyStatus) {
    st.kind = StagingResumeKind::kReady;
    st.uploaded_bytes = total;
    return st;
  }
  if (info.key != expected_key) {
    return Error(Errc::kProtocol, "Cloud resume key mismatch (expected " +
                                      std::string(expected_key) + ", got " + info.key + ")");
  }
  if (info.assembled_object.has_value()) {
    st.kind = StagingResumeKind::kAssembled;
    st.committed.reserve(n);
    for (std::uint64_t p = 1; p <= n; ++p) st.committed.push_back(static_cast<std::uint32_t>(p));
    st.uploaded_bytes = total;
    st.assembled = info.assembled_object;
    return st;
  }
  if (!info.upload_id.has_value()) {
    return Error(Errc::kProtocol, "Cloud multipart upload is missing uploadId");
  }
  st.kind = StagingResumeKind::kOpen;
  st.upload_id = *info.upload_id;
  for (const auto& part : info.uploaded_parts) {
    if (part.part_number >= 1 && part.part_number <= n) st.committed.push_back(part.part_number);
  }
  std::sort(st.committed.begin(), st.committed.end());
  st.committed.erase(std::unique(st.committed.begin(), st.committed.end()), st.committed.end());
  std::uint64_t bytes = 0;
  for (std::uint32_t p : st.committed) bytes += multipart_part_length(p, total, part_size);
  st.uploaded_bytes = std::min(bytes, total);
  auto it = st.committed.begin();
  for (std::uint64_t p = 1; p <= n; ++p) {
    if (it != st.committed.end() && *it == p) {
      ++it;
    } else {
      st.missing.push_back(static_cast<std::uint32_t>(p));
    }
  }
  return st;
}

std::vector<std::vector<std::uint32_t>> presign_part_batches(
    std::span<const std::uint32_t> missing) {
  std::vector<std::vector<std::uint32_t>> batches;
  for (size_t i = 0; i < missing.size(); i += kPresignPartsBatchLimit) {
    size_t end = std::min(missing.size(), i + kPresignPartsBatchLimit);
    batches.emplace_back(missing.begin() + i, missing.begin() + end);
  }
  return batches;
}

Result<std::vector<ShareLinkPresignedPart>> check_presigned_parts(
    std::span<const std::uint32_t> missing, std::vector<ShareLinkPresignedPart> gathered) {
  std::stable_sort(gathered.begin(), gathered.end(),
                   [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  if (gathered.size() != missing.size()) {
    return Error(Errc::kProtocol, "Cloud returned " + std::to_string(gathered.size()) +
                                      " presigned parts for " + std::to_string(missing.size()) +
                                      " missing parts");
  }
  for (size_t i = 0; i < gathered.size(); ++i) {
    const std::uint32_t p = gathered[i].part_number;
    if (i > 0 && gathered[i - 1].part_number == p) {
      return Error(Errc::kProtocol,
                   "Cloud returned presigned part " + std::to_string(p) + " twice");
    }
    if (!std::binary_search(missing.begin(), missing.end(), p)) {
      return Error(Errc::kProtocol, "Cloud returned presigned part " + std::to_string(p) +
                                        ", which is not a missing part");
    }
  }
  return gathered;
}

}  // namespace tarnbeck::cloud
