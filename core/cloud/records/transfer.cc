#include "core/cloud/records/transfer.h"

#include <algorithm>

namespace tarnbeck::cloud {

nlohmann::json transfer_value(const Transfer& t) { return codec::to_json_value(t); }

R2ResumePlan plan_r2_resume(const R2TransferResume& resume, std::uint32_t total_chunks) {
  R2ResumePlan plan;
  if (resume.resume_from_chunk > total_chunks) {
    plan.resume_prefix_ignored = true;
  } else {
    plan.resume_from_chunk = resume.resume_from_chunk;
  }
  std::vector<R2UploadedChunkRange> kept;
  for (const auto& r : resume.uploaded_ranges) {
    if (r.start < r.end_exclusive && r.end_exclusive <= total_chunks) kept.push_back(r);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  for (const auto& r : kept) {
    if (!plan.uploaded.empty() && r.start <= plan.uploaded.back().end_exclusive) {
      auto& last = plan.uploaded.back();
      last.end_exclusive = std::max(last.end_exclusive, r.end_exclusive);
    } else {
      plan.uploaded.push_back(r);
    }
  }
  for (const auto& r : plan.uploaded) plan.uploaded_chunks += r.end_exclusive - r.start;
  return plan;
}

}  // namespace tarnbeck::cloud
