// OVERVIEW: the cloud operations that hand out presigned object-store URLs.
//
// By object key, one object (answers carry an expiry):
//   presign_upload_key(key)      POST "/api/storage/presign/upload"   {"key"}
//   presign_download_key(key)    POST "/api/storage/presign/download" {"key"}
// In batches:
//   presign_r2_upload            POST "/api/storage/r2/presign-upload"   {"chunks", "earlyManifest"
//                                (only when true), "includeManifest", "transferId"}
//   presign_r2_download          POST "/api/storage/r2/presign-download" {"earlyManifest" (only
//                                when true), "includeManifest", "indices", "transferId"}
//   presign_batch_upload_keys    POST "/api/storage/r2/presign-upload"   {"keys"}
//   presign_batch_download_keys  POST "/api/storage/r2/presign-download" {"keys"}
// The four key operations are idempotent requests (ApiClient::send_idempotent: up to four
// attempts on transport failures, undecodable answers and statuses 408, 429 and 500 and
// above); the two transfer operations are sent once. All return the envelope as decoded, never
// unwrapped; keys travel only in bodies, never in paths. The returned URLs are secrets: never
// log them (core/base/redact.h).
//
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/records/presign.h"

namespace tarnbeck::cloud {

ApiCall<PresignUploadKeyData> presign_upload_key(const ApiClient& client, std::string_view key);
ApiCall<PresignDownloadKeyData> presign_download_key(const ApiClient& client, std::string_view key);

// One chunk to presign for upload: its index and its checksum text (passed through as given).
struct BatchPresignChunk {
  std::uint32_t index = 0;
  std::string checksum;
};

ApiCall<BatchPresignUploadData> presign_r2_upload(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::span<const BatchPresignChunk> chunks,
                                                  bool include_manifest, bool early_manifest);
ApiCall<BatchPresignDownloadData> presign_r2_download(const ApiClient& client,
                                                      std::string_view transfer_id,
                                                      std::span<const std::uint32_t> indices,
                                                      bool include_manifest, bool early_manifest);
ApiCall<BatchPresignUploadData> presign_batch_upload_keys(const ApiClient& client,
                                                          std::span<const std::string> keys);
ApiCall<BatchPresignDownloadData> presign_batch_download_keys(const ApiClient& client,
                                                              std::span<const std::string> keys);

}  // namespace tarnbeck::cloud
