// OVERVIEW: the cloud's transfer records.
//
//   TransferMethod            "p2p" (directly between endpoints) or "r2" (through the object
//                             store)
//   Transfer                  data of GET "/api/transfers/{id}" and POST
//                             "/api/transfers/p2p/record", element of GET "/api/transfers";
//                             "transferMethod" defaults to r2 when absent (null refused). Written
//                             (the local API's transfer list) with all twenty keys, absent ones
//                             null; transfer_value() gives the JSON value (keys sorted)
//   TransferProgressSnapshot  data of GET "/api/progress/{id}" as the object-store receiver reads
//                             it; every field optional
//   R2TransferResume          data of GET "/api/transfers/{id}/r2-resume"
//   R2UploadedChunkRange      one range of chunk indexes [start, endExclusive)
//
// Status words the agent acts on are the constants below; any other text is kept as received.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

enum class TransferMethod { kP2p, kR2 };
EP_ENUM(TransferMethod, {kP2p, "p2p"}, {kR2, "r2"});

namespace transfer_status {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kTransferring = "transferring";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kExpired = "expired";
}  // namespace transfer_status

struct Transfer {
  std::string id;
  std::string user_id;
  std::string source_endpoint_id;
  std::string target_endpoint_id;
  std::string status;
  std::string file_name;
  std::int64_t file_size = 0;
  std::int32_t total_chunks = 0;
  std::int32_t completed_chunks = 0;
  std::optional<std::string> encrypted_key;
  std::string created_at;
  std::optional<std::string> completed_at;
  TransferMethod transfer_method = TransferMethod::kR2;
  std::optional<std::string> source_share_id;
  std::optional<std::string> source_path;
  std::optional<std::string> dest_share_id;
  std::optional<std::string> dest_path;
  std::optional<std::string> checksum;
  std::optional<std::int32_t> chunk_size;
  std::optional<std::string> error_message;
  bool operator==(const Transfer&) const = default;
};
EP_RECORD(Transfer, EP_FIELD(id, "id"), EP_FIELD(user_id, "userId"),
          EP_FIELD(source_endpoint_id, "sourceEndpointId"),
          EP_FIELD(target_endpoint_id, "targetEndpointId"), EP_FIELD(status, "status"),
          EP_FIELD(file_name, "fileName"), EP_FIELD(file_size, "fileSize"),
          EP_FIELD(total_chunks, "totalChunks"), EP_FIELD(completed_chunks, "completedChunks"),
          EP_FIELD(encrypted_key, "encryptedKey"), EP_FIELD(created_at, "createdAt"),
          EP_FIELD(completed_at, "completedAt"),
          EP_FIELD(transfer_method, "transferMethod").defaulted(),
          EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(source_path, "sourcePath"),
          EP_FIELD(dest_share_id, "destShareId"), EP_FIELD(dest_path, "destPath"),
          EP_FIELD(checksum, "checksum"), EP_FIELD(chunk_size, "chunkSize"),
          EP_FIELD(error_message, "errorMessage"));

// The JSON value the local web API relays: twenty keys, absent ones null, ascending key order.
nlohmann::json transfer_value(const Transfer& t);

struct TransferProgressSnapshot {
  std::optional<std::string> transfer_id;
  std::optional<std::uint32_t> completed_chunks;
  std::optional<std::uint32_t> total_chunks;
  std::optional<std::string> status;
  std::optional<std::uint64_t> bytes_transferred;
  bool operator==(const TransferProgressSnapshot&) const = default;
};
EP_RECORD(TransferProgressSnapshot, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(completed_chunks, "completedChunks").defaulted(),
          EP_FIELD(total_chunks, "totalChunks").defaulted(), EP_FIELD(status, "status").defaulted(),
          EP_FIELD(bytes_transferred, "bytesTransferred").defaulted());

struct R2UploadedChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end_exclusive = 0;
  bool operator==(const R2UploadedChunkRange&) const = default;
};
EP_RECORD(R2UploadedChunkRange, EP_FIELD(start, "start"), EP_FIELD(end_exclusive, "endExclusive"));

struct R2TransferResume {
  std::uint32_t resume_from_chunk = 0;
  std::vector<R2UploadedChunkRange> uploaded_ranges;  // any order, may overlap
  bool operator==(const R2TransferResume&) const = default;
};
EP_RECORD(R2TransferResume, EP_FIELD(resume_from_chunk, "resumeFromChunk"),
          EP_FIELD(uploaded_ranges, "uploadedRanges").defaulted());

// What a send through the object store may take from a resume answer, for a send of
// |total_chunks| chunks.
struct R2ResumePlan {
  std::uint32_t resume_from_chunk = 0;         // 0 when the answer's value exceeds total_chunks
  bool resume_prefix_ignored = false;          // the answer's value was above total_chunks
  std::vector<R2UploadedChunkRange> uploaded;  // sorted, merged, within [0, total_chunks)
  std::uint64_t uploaded_chunks = 0;           // chunks covered by |uploaded|
  bool operator==(const R2ResumePlan&) const = default;
};

// Ranges count only when start < endExclusive <= total_chunks; the rest are dropped. Ranges that
// overlap or touch are merged. Never fails.
R2ResumePlan plan_r2_resume(const R2TransferResume& resume, std::uint32_t total_chunks);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::Transfer)
EP_CODEC_EXTERN(tarnbeck::cloud::TransferProgressSnapshot)
EP_CODEC_EXTERN(tarnbeck::cloud::R2UploadedChunkRange)
EP_CODEC_EXTERN(tarnbeck::cloud::R2TransferResume)
