// OVERVIEW: the records of a share-link multipart upload into cloud staging, and the checks the
// multipart resume applies to them (pure: no I/O; the requests are the client's).
//
//   ShareLinkUploadResumeInfo  data of GET "/api/cloud-staging/{id}/agent/resume-info"
//   ShareLinkUploadedPart      one part the cloud already holds
//   ShareLinkPresignedParts    data of POST "/api/cloud-staging/{id}/agent/presign-parts"
//   ShareLinkPresignedPart     the URL for one part (matched by part number, never position)
//
// Part numbers are 1-based: total size T and part size S > 0 give N = ceil(T / S) parts; part n
// covers bytes [(n - 1) * S, min(n * S, T)).
//
// The resume: plan_staging_resume() reads the resume info into committed and missing parts;
// the caller asks for URLs of presign_part_batches(missing) one batch after the other and hands
// everything it got to check_presigned_parts(), which requires the answers to cover exactly the
// missing part numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/records/presign.h"
#include "core/cloud/records/share_link_package.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

inline constexpr std::string_view kStagingReadyStatus = "ready";
// At most this many part numbers go into one presign-parts request.
inline constexpr std::size_t kPresignPartsBatchLimit = 1000;

struct ShareLinkUploadedPart {
  std::uint32_t part_number = 0;  // only 1..N count
  std::optional<std::string> etag;
  std::optional<std::uint64_t> size;  // not used: sizes follow from T and S
  bool operator==(const ShareLinkUploadedPart&) const = default;
};
EP_RECORD(ShareLinkUploadedPart, EP_FIELD(part_number, "partNumber"), EP_FIELD(etag, "etag"),
          EP_FIELD(size, "size"));

struct ShareLinkUploadResumeInfo {
  std::string status;  // only "ready" is told apart
  std::string key;
  std::string r2_key;                    // read, not used
  std::optional<std::string> upload_id;  // needed to continue an open upload
  std::uint64_t uploaded_bytes = 0;      // durable progress for the task handling
  std::vector<ShareLinkUploadedPart> uploaded_parts;
  std::uint64_t file_size = 0;               // read, not used
  bool is_folder = false;                    // read, not used
  std::optional<std::uint64_t> total_files;  // read, not used
  std::optional<ShareLinkArchiveIdentity> assembled_object;
  bool operator==(const ShareLinkUploadResumeInfo&) const = default;
};
EP_RECORD(ShareLinkUploadResumeInfo, EP_FIELD(status, "status"), EP_FIELD(key, "key"),
          EP_FIELD(r2_key, "r2Key"), EP_FIELD(upload_id, "uploadId"),
          EP_FIELD(uploaded_bytes, "uploadedBytes"),
          EP_FIELD(uploaded_parts, "uploadedParts").defaulted(), EP_FIELD(file_size, "fileSize"),
          EP_FIELD(is_folder, "isFolder"), EP_FIELD(total_files, "totalFiles"),
          EP_FIELD(assembled_object, "assembledObject").defaulted());

struct ShareLinkPresignedPart {
  std::uint32_t part_number = 0;
  std::string url;  // presigned: never logged
  bool operator==(const ShareLinkPresignedPart&) const = default;
};
EP_RECORD(ShareLinkPresignedPart, EP_FIELD(part_number, "partNumber"),
          EP_FIELD(url, "url").debug_with(&debug_presigned_url));

struct ShareLinkPresignedParts {
  std::string key;        // not compared
  std::string upload_id;  // not compared
  std::vector<ShareLinkPresignedPart> parts;
  bool operator==(const ShareLinkPresignedParts&) const = default;
};
EP_RECORD(ShareLinkPresignedParts, EP_FIELD(key, "key"), EP_FIELD(upload_id, "uploadId"),
          EP_FIELD(parts, "parts").defaulted());

// N = ceil(total / part_size).
// Errors: kInvalidInput "Invalid multipart part size: must be greater than zero";
// kInvalidInput "Multipart upload of {total} bytes in parts of {part_size} bytes needs {n}
// parts, more than 4294967295" when N does not fit 32 bits.
Result<std::uint32_t> multipart_part_count(std::uint64_t total, std::uint64_t part_size);

// Bytes of part |n| (1-based): min(S, T - (n - 1) * S); 0 for n outside 1..N.
std::uint64_t multipart_part_length(std::uint32_t n, std::uint64_t total, std::uint64_t part_size);

enum class StagingResumeKind {
  kReady,      // the cloud holds the finished upload; nothing else was checked
  kAssembled,  // the object is assembled: every part counts, no part is uploaded again
  kOpen,       // parts may be missing; upload_id is set
};

struct StagingResumeState {
  StagingResumeKind kind = StagingResumeKind::kOpen;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> committed;  // ascending, distinct, within 1..N (empty when ready)
  std::vector<std::uint32_t> missing;    // ascending (empty unless open)
  std::uint64_t uploaded_bytes = 0;      // capped at the total size
  std::string upload_id;                 // set when open
  std::optional<ShareLinkArchiveIdentity> assembled;  // set when assembled
  bool operator==(const StagingResumeState&) const = default;
};

// What the resume info says of an upload with object key |expected_key|, |total| bytes and part
// size |part_size|.
// Errors: those of multipart_part_count(); kProtocol "Cloud resume key mismatch (expected {},
// got {})" (status not ready and key differs); kProtocol "Cloud multipart upload is missing
// uploadId" (open and no upload id).
Result<StagingResumeState> plan_staging_resume(const ShareLinkUploadResumeInfo& info,
                                               std::string_view expected_key, std::uint64_t total,
                                               std::uint64_t part_size);

// |missing| cut into consecutive batches of at most kPresignPartsBatchLimit numbers, in order.
std::vector<std::vector<std::uint32_t>> presign_part_batches(
    std::span<const std::uint32_t> missing);

// The presigned parts gathered from every batch answer, sorted by part number, checked to cover
// exactly |missing| (ascending, distinct): one entry per missing number and nothing else.
// Errors (kProtocol):
//   "Cloud returned {got} presigned parts for {n} missing parts"  (count differs)
//   "Cloud returned presigned part {p} twice"
//   "Cloud returned presigned part {p}, which is not a missing part"
// (With the count right, a duplicate or stray entry is what leaves a missing part uncovered.)
Result<std::vector<ShareLinkPresignedPart>> check_presigned_parts(
    std::span<const std::uint32_t> missing, std::vector<ShareLinkPresignedPart> gathered);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkUploadedPart)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkUploadResumeInfo)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkPresignedPart)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkPresignedParts)
