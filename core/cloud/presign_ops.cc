/*
 * Turns the caller's borrowed views and spans into an owned request body, posts it and returns the
 * decoded envelope or the error. Each body is a local of the coroutine, so it stays alive in the
 * frame while the request is awaited. Calls that name objects by key go through send_idempotent;
 * calls that name a transfer go through send_body, which drops the HTTP status and keeps the
 * envelope.
 */
#include "core/cloud/presign_ops.h"

#include "core/cloud/ops_support.h"
#include "core/cloud/records/request_bodies.h"

namespace tarnbeck::cloud {

using detail::send_body;

ApiCall<PresignUploadKeyData> presign_upload_key(const ApiClient& client, std::string_view key) {
  StoragePresignRequest body{std::string(key)};
  co_return co_await client.send_idempotent<PresignUploadKeyData>(
      HttpMethod::kPost, "/api/storage/presign/upload", body);
}

ApiCall<PresignDownloadKeyData> presign_download_key(const ApiClient& client,
                                                     std::string_view key) {
  StoragePresignRequest body{std::string(key)};
  co_return co_await client.send_idempotent<PresignDownloadKeyData>(
      HttpMethod::kPost, "/api/storage/presign/download", body);
}

// Asks for upload URLs for chunks of one transfer. An empty span still sends a request, and
// neither duplicate indices nor checksums are checked here.
ApiCall<BatchPresignUploadData> presign_r2_upload(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::span<const BatchPresignChunk> chunks,
                                                  bool include_manifest, bool early_manifest) {
  R2PresignUploadRequest body;
  body.transfer_id = std::string(transfer_id);
  body.chunks.reserve(chunks.size());
  // Copies index and checksum pairwise in the caller's order.
  for (const auto& chunk : chunks) body.chunks.push_back({chunk.index, chunk.checksum});
  body.include_manifest = include_manifest;
  body.early_manifest = early_manifest;
  co_return co_await send_body<BatchPresignUploadData>(client, HttpMethod::kPost,
                                                       "/api/storage/r2/presign-upload", body);
}

// The download counterpart of presign_r2_upload: chunks are named by index alone, with no
// checksum.
ApiCall<BatchPresignDownloadData> presign_r2_download(const ApiClient& client,
                                                      std::string_view transfer_id,
                                                      std::span<const std::uint32_t> indices,
                                                      bool include_manifest, bool early_manifest) {
  R2PresignDownloadRequest body;
  body.transfer_id = std::string(transfer_id);
  body.indices.assign(indices.begin(), indices.end());
  body.include_manifest = include_manifest;
  body.early_manifest = early_manifest;
  co_return co_await send_body<BatchPresignDownloadData>(client, HttpMethod::kPost,
                                                         "/api/storage/r2/presign-download", body);
}

// Posts to the same path as presign_r2_upload and decodes the same answer type; only the body,
// keys instead of a transfer id with chunks, tells the two requests apart. A change to that path
// or to BatchPresignUploadData therefore concerns both.
ApiCall<BatchPresignUploadData> presign_batch_upload_keys(const ApiClient& client,
                                                          std::span<const std::string> keys) {
  R2PresignKeysRequest body{std::vector<std::string>(keys.begin(), keys.end())};
  co_return co_await client.send_idempotent<BatchPresignUploadData>(
      HttpMethod::kPost, "/api/storage/r2/presign-upload", body);
}

// Shares its path and answer type with presign_r2_download in the same way.
ApiCall<BatchPresignDownloadData> presign_batch_download_keys(const ApiClient& client,
                                                              std::span<const std::string> keys) {
  R2PresignKeysRequest body{std::vector<std::string>(keys.begin(), keys.end())};
  co_return co_await client.send_idempotent<BatchPresignDownloadData>(
      HttpMethod::kPost, "/api/storage/r2/presign-download", body);
}

}  // namespace tarnbeck::cloud
