// OVERVIEW: uploads of single chunks and their batched presigning. A chunk the index already
// knows for the pair's scope is skipped; otherwise its stored bytes are sealed with the pair key
// (on the blocking pool), PUT to the store under its chunk key with extended retries, and
// recorded in the index. The index is asked and written on the blocking pool too. The sealed
// object is 28 bytes longer than the stored bytes.
//
// Presigned URLs are secrets: they reach no log line and no error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

// What every upload of a run shares. REQUIRES: everything referenced outlives the uploads.
struct UploadContext {
  cloud::HttpClient* http = nullptr;
  BlockingPool* pool = nullptr;
  const cloud::ApiClient* api = nullptr;
  ChunkIndex* index = nullptr;
  std::string pair_id;
  std::optional<std::string> payload_prefix;
  crypto::Key32 pair_key{};
  LatencySamples* put_samples = nullptr;  // optional
  // The index rows and the object keys of the pair: the payload prefix, else the pair id.
  const std::string& index_scope() const { return payload_prefix ? *payload_prefix : pair_id; }
  std::optional<std::string_view> prefix() const {
    return payload_prefix ? std::optional<std::string_view>(*payload_prefix) : std::nullopt;
  }
  // Test hook: the back-off wait for a delay (default: jittered).
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

struct ChunkUploadJob {
  std::string source_path;  // relative path of the chunk's file, for error texts
  std::string chunk_id;
  Bytes payload;  // stored bytes
  std::optional<std::string> url;
};

enum class ChunkUploadOutcome { kAlreadyStored, kUploaded };
struct ChunkUploadResult {
  std::string chunk_id;
  std::uint64_t payload_size = 0;
  ChunkUploadOutcome outcome = ChunkUploadOutcome::kUploaded;
};

// One chunk. Errors carry "upload chunk from <source path>" above: the index's error, "encrypt
// chunk <id>: <error>", "presign upload for chunk <id>: <error>", "presign_upload_key returned
// no data", or the PUT's error (put_object_with_retry).
boost::asio::awaitable<Result<ChunkUploadResult>> upload_chunk(ChunkUploadJob job,
                                                               const UploadContext& ctx);

// One batched presign of chunk keys, logged "[ShuttlePresign] role=sender pair=<id>
// kind=chunks request=<n> items=<n> latency_ms=<n>". Errors: "batch presign upload for <n>
// chunk(s): <error>", "presign_batch_upload_keys returned no data", "batch upload presign
// returned out-of-range index <i>".
boost::asio::awaitable<Result<std::map<std::string, std::string>>> presign_chunk_uploads(
    const UploadContext& ctx, std::vector<std::string> chunk_ids, std::uint64_t request_number,
    PresignStats& stats);

}  // namespace tarnbeck::shuttle
