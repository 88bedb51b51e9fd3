// OVERVIEW: the bodies of the agent's cloud requests.
//
// Every body is declared with codec::kRequestBody: keys go out in ascending byte order (the
// order of a generic JSON value, whatever the declared order) and an absent optional key is
// left out, never written as null. Booleans marked "omitted when false" use skip_if_false().
// codec::write(body) gives the wire text, codec::to_json_value(body) the JSON value.
//
//   TransferStatusUpdate       PATCH "/api/transfers/{id}/status" (status and failure report)
//   TransferReadyUpdate        PATCH "/api/transfers/{id}/status" (object-store upload ready)
//   TransferStatsUpdate        PATCH "/api/transfers/{id}/status" (send statistics, no status)
//   TransferMetadataUpdate     PATCH "/api/transfers/{id}/status" (status "uploading", sizes)
//   ShareRegisterRequest       POST "/api/shares"
//   ShareUpdateRequest         PATCH "/api/shares/{id}"
//   EndpointRegisterRequest    POST "/api/endpoints/register-authenticated"
//   EndpointUpdateRequest      PATCH "/api/endpoints/{id}"
//   DeviceCodeRequest          POST "/api/auth/device-code" ({"metadata": DeviceCodeMetadata})
//   DeviceCodePollRequest      POST "/api/auth/device-code/poll"
//   DeviceCodeRegisterRequest  POST "/api/endpoints/register-device-code"
//   OauthTokenRequest          POST "/api/endpoints/oauth/token"
//   OnboardingSkipRequest      POST "/api/endpoints/onboarding/skip"
//   P2pTransferRecordRequest   POST "/api/transfers/p2p/record"
//   R2PresignDownloadRequest   POST "/api/storage/r2/presign-download" (chunks by index)
//   R2PresignUploadRequest     POST "/api/storage/r2/presign-upload" (chunks with checksums)
//   R2PresignKeysRequest       POST "/api/storage/r2/presign-download" or "-upload" (by key)
//   StoragePresignRequest      POST "/api/storage/presign/upload" or "/download"
//   TunnelUnreachableReport    POST "/api/transfers/{id}/tunnel-unreachable"
//   StagingCompleteRequest     POST "/api/cloud-staging/{id}/agent/complete"
//   CompleteArchiveRequest     POST "/api/cloud-staging/{id}/agent/complete-archive"
//   PresignPartsRequest        POST "/api/cloud-staging/{id}/agent/presign-parts"
//   PackageIndexPresignRequest POST "/api/cloud-staging/{id}/agent/presign-package-index"
//   StagingProgressRequest     the staging progress report ({"uploadedBytes"})
// The manifest publish body is codec::ManifestPublishRequest (core/codec); the sync run report
// and chunk collection bodies are in sync_report.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/records/device_code.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct TransferStatusUpdate {
  std::string status;  // "connecting", "pending", "transferring", "completed", "ready",
                       // "cancelled" or "failed"
  std::optional<std::uint32_t> completed_chunks;
  std::optional<std::string> error_message;
  std::optional<std::string> failure_phase;
  std::optional<std::string> root_cause_category;
  std::optional<std::string> side;       // "sender" or "receiver"
  std::optional<std::string> transport;  // "p2p" or "r2"
  std::optional<bool> recoverable;
  std::optional<std::uint32_t> attempts;
  std::optional<std::string> last_error;
  std::optional<std::string> last_progress_at;
  std::optional<std::string> agent_version;
  std::optional<std::string> platform;
  bool operator==(const TransferStatusUpdate&) const = default;
};
EP_RECORD(TransferStatusUpdate, codec::kRequestBody, EP_FIELD(status, "status"),
          EP_FIELD(completed_chunks, "completedChunks"), EP_FIELD(error_message, "errorMessage"),
          EP_FIELD(failure_phase, "failurePhase"),
          EP_FIELD(root_cause_category, "rootCauseCategory"), EP_FIELD(side, "side"),
          EP_FIELD(transport, "transport"), EP_FIELD(recoverable, "recoverable"),
          EP_FIELD(attempts, "attempts"), EP_FIELD(last_error, "lastError"),
          EP_FIELD(last_progress_at, "lastProgressAt"), EP_FIELD(agent_version, "agentVersion"),
          EP_FIELD(platform, "platform"));

inline constexpr std::uint32_t kMaxReportedAttempts = 1000;
inline constexpr std::size_t kLastErrorMaxBytes = 512;

// |text| when it has at most |maximum| bytes; otherwise the text cut at the last UTF-8 character
// boundary at or before that byte, followed by "...". The transfer reports pass
// kLastErrorMaxBytes.
std::string truncate_report_text(std::string_view text, std::size_t maximum);

struct TransferReadyUpdate {
  std::string status = "ready";
  std::optional<std::uint32_t> completed_chunks;
  std::optional<std::string> error_message;
  std::optional<std::string> checksum;
  bool operator==(const TransferReadyUpdate&) const = default;
};
EP_RECORD(TransferReadyUpdate, codec::kRequestBody, EP_FIELD(status, "status"),
          EP_FIELD(completed_chunks, "completedChunks"), EP_FIELD(error_message, "errorMessage"),
          EP_FIELD(checksum, "checksum"));

struct TransferStatsUpdate {
  std::optional<std::uint64_t> transfer_duration_ms;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  bool operator==(const TransferStatsUpdate&) const = default;
};
EP_RECORD(TransferStatsUpdate, codec::kRequestBody,
          EP_FIELD(transfer_duration_ms, "transferDurationMs"), EP_FIELD(file_size, "fileSize"),
          EP_FIELD(total_chunks, "totalChunks"));

struct TransferMetadataUpdate {
  std::string status = "uploading";
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
  std::optional<std::uint32_t> total_files;
  bool operator==(const TransferMetadataUpdate&) const = default;
};
EP_RECORD(TransferMetadataUpdate, codec::kRequestBody, EP_FIELD(status, "status"),
          EP_FIELD(file_size, "fileSize"), EP_FIELD(total_chunks, "totalChunks"),
          EP_FIELD(chunk_size, "chunkSize"), EP_FIELD(total_files, "totalFiles"));

struct ShareRegisterRequest {
  std::string endpoint_id;
  std::string name;
  std::string local_path;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> used_bytes;
  bool is_default = false;  // omitted when false
  bool operator==(const ShareRegisterRequest&) const = default;
};
EP_RECORD(ShareRegisterRequest, codec::kRequestBody, EP_FIELD(endpoint_id, "endpointId"),
          EP_FIELD(name, "name"), EP_FIELD(local_path, "localPath"),
          EP_FIELD(total_bytes, "totalBytes"), EP_FIELD(used_bytes, "usedBytes"),
          EP_FIELD(is_default, "isDefault").defaulted().skip_if_false());

struct ShareUpdateRequest {
  std::optional<bool> is_default;
  std::optional<std::string> local_path;
  bool operator==(const ShareUpdateRequest&) const = default;
};
EP_RECORD(ShareUpdateRequest, codec::kRequestBody, EP_FIELD(is_default, "isDefault"),
          EP_FIELD(local_path, "localPath"));

struct EndpointRegisterRequest {
  std::string endpoint_name;
  std::string endpoint_type;
  std::optional<std::string> machine_id;
  std::optional<std::string> public_key;
  std::optional<std::string> x25519_public_key;
  bool operator==(const EndpointRegisterRequest&) const = default;
};
EP_RECORD(EndpointRegisterRequest, codec::kRequestBody, EP_FIELD(endpoint_name, "endpointName"),
          EP_FIELD(endpoint_type, "endpointType"), EP_FIELD(machine_id, "machineId"),
          EP_FIELD(public_key, "publicKey"), EP_FIELD(x25519_public_key, "x25519PublicKey"));

struct EndpointUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> type;
  bool operator==(const EndpointUpdateRequest&) const = default;
};
EP_RECORD(EndpointUpdateRequest, codec::kRequestBody, EP_FIELD(name, "name"),
          EP_FIELD(type, "type"));

struct DeviceCodeRequest {
  std::optional<DeviceCodeMetadata> metadata;
  bool operator==(const DeviceCodeRequest&) const = default;
};
EP_RECORD(DeviceCodeRequest, codec::kRequestBody, EP_FIELD(metadata, "metadata"));

struct DeviceCodePollRequest {
  std::string device_code;
  bool operator==(const DeviceCodePollRequest&) const = default;
};
EP_RECORD(DeviceCodePollRequest, codec::kRequestBody, EP_FIELD(device_code, "deviceCode"));

struct DeviceCodeRegisterRequest {
  std::string device_code;
  std::string endpoint_name;
  std::string endpoint_type;
  std::optional<std::string> machine_id;
  bool operator==(const DeviceCodeRegisterRequest&) const = default;
};
EP_RECORD(DeviceCodeRegisterRequest, codec::kRequestBody, EP_FIELD(device_code, "deviceCode"),
          EP_FIELD(endpoint_name, "endpointName"), EP_FIELD(endpoint_type, "endpointType"),
          EP_FIELD(machine_id, "machineId"));

struct OauthTokenRequest {
  std::string code;
  bool operator==(const OauthTokenRequest&) const = default;
};
EP_RECORD(OauthTokenRequest, codec::kRequestBody, EP_FIELD(code, "code"));

struct OnboardingSkipRequest {
  std::string endpoint_id;
  bool operator==(const OnboardingSkipRequest&) const = default;
};
EP_RECORD(OnboardingSkipRequest, codec::kRequestBody, EP_FIELD(endpoint_id, "endpointId"));

struct P2pTransferRecordRequest {
  std::string transfer_id;
  std::optional<std::string> source_endpoint_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string checksum;  // written also when empty
  std::string target_endpoint_id;
  std::string dest_share_id;
  std::string dest_path;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
  std::optional<std::string> transfer_method;
  bool is_folder = false;  // omitted when false
  std::optional<std::uint32_t> total_files;
  bool operator==(const P2pTransferRecordRequest&) const = default;
};
EP_RECORD(P2pTransferRecordRequest, codec::kRequestBody, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(source_endpoint_id, "sourceEndpointId"), EP_FIELD(file_name, "fileName"),
          EP_FIELD(file_size, "fileSize"), EP_FIELD(checksum, "checksum"),
          EP_FIELD(target_endpoint_id, "targetEndpointId"), EP_FIELD(dest_share_id, "destShareId"),
          EP_FIELD(dest_path, "destPath"), EP_FIELD(total_chunks, "totalChunks"),
          EP_FIELD(chunk_size, "chunkSize"), EP_FIELD(transfer_method, "transferMethod"),
          EP_FIELD(is_folder, "isFolder").defaulted().skip_if_false(),
          EP_FIELD(total_files, "totalFiles"));

struct R2PresignDownloadRequest {
  std::string transfer_id;
  std::vector<std::uint32_t> indices;  // in the caller's order
  bool include_manifest = false;       // always written
  bool early_manifest = false;         // omitted when false
  bool operator==(const R2PresignDownloadRequest&) const = default;
};
EP_RECORD(R2PresignDownloadRequest, codec::kRequestBody, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(indices, "indices"), EP_FIELD(include_manifest, "includeManifest"),
          EP_FIELD(early_manifest, "earlyManifest").defaulted().skip_if_false());

struct R2PresignChunkEntry {
  std::uint32_t index = 0;
  std::string checksum;
  bool operator==(const R2PresignChunkEntry&) const = default;
};
EP_RECORD(R2PresignChunkEntry, codec::kRequestBody, EP_FIELD(index, "index"),
          EP_FIELD(checksum, "checksum"));

struct R2PresignUploadRequest {
  std::string transfer_id;
  std::vector<R2PresignChunkEntry> chunks;  // in the sender's order
  bool include_manifest = false;            // always written
  bool early_manifest = false;              // omitted when false
  bool operator==(const R2PresignUploadRequest&) const = default;
};
EP_RECORD(R2PresignUploadRequest, codec::kRequestBody, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(chunks, "chunks"), EP_FIELD(include_manifest, "includeManifest"),
          EP_FIELD(early_manifest, "earlyManifest").defaulted().skip_if_false());

struct R2PresignKeysRequest {
  std::vector<std::string> keys;
  bool operator==(const R2PresignKeysRequest&) const = default;
};
EP_RECORD(R2PresignKeysRequest, codec::kRequestBody, EP_FIELD(keys, "keys"));

struct StoragePresignRequest {
  std::string key;
  bool operator==(const StoragePresignRequest&) const = default;
};
EP_RECORD(StoragePresignRequest, codec::kRequestBody, EP_FIELD(key, "key"));

struct TunnelUnreachableReport {
  std::string code;
  std::string stage;
  bool operator==(const TunnelUnreachableReport&) const = default;
};
EP_RECORD(TunnelUnreachableReport, codec::kRequestBody, EP_FIELD(code, "code"),
          EP_FIELD(stage, "stage"));

struct StagingCompleteRequest {
  std::uint32_t expected_part_count = 0;
  std::optional<std::uint32_t> package_index_version;
  std::optional<std::string> archive_etag;  // the archive identity's etag, unchanged
  bool operator==(const StagingCompleteRequest&) const = default;
};
EP_RECORD(StagingCompleteRequest, codec::kRequestBody,
          EP_FIELD(expected_part_count, "expectedPartCount"),
          EP_FIELD(package_index_version, "packageIndexVersion"),
          EP_FIELD(archive_etag, "archiveEtag"));

struct CompleteArchiveRequest {
  std::uint32_t expected_part_count = 0;
  bool operator==(const CompleteArchiveRequest&) const = default;
};
EP_RECORD(CompleteArchiveRequest, codec::kRequestBody,
          EP_FIELD(expected_part_count, "expectedPartCount"));

struct PresignPartsRequest {
  std::string key;
  std::string upload_id;
  std::vector<std::uint32_t> part_numbers;  // at most kPresignPartsBatchLimit
  bool operator==(const PresignPartsRequest&) const = default;
};
EP_RECORD(PresignPartsRequest, codec::kRequestBody, EP_FIELD(key, "key"),
          EP_FIELD(upload_id, "uploadId"), EP_FIELD(part_numbers, "partNumbers"));

struct PackageIndexPresignRequest {
  std::uint64_t stored_size = 0;  // of the stored package index
  bool operator==(const PackageIndexPresignRequest&) const = default;
};
EP_RECORD(PackageIndexPresignRequest, codec::kRequestBody, EP_FIELD(stored_size, "storedSize"));

struct StagingProgressRequest {
  std::uint64_t uploaded_bytes = 0;
  bool operator==(const StagingProgressRequest&) const = default;
};
EP_RECORD(StagingProgressRequest, codec::kRequestBody, EP_FIELD(uploaded_bytes, "uploadedBytes"));

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_bodies.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::TransferStatusUpdate)
EP_CODEC_EXTERN(tarnbeck::cloud::TransferReadyUpdate)
EP_CODEC_EXTERN(tarnbeck::cloud::TransferStatsUpdate)
EP_CODEC_EXTERN(tarnbeck::cloud::TransferMetadataUpdate)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareRegisterRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareUpdateRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::EndpointRegisterRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::EndpointUpdateRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodeRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodePollRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::DeviceCodeRegisterRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::OauthTokenRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::OnboardingSkipRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::P2pTransferRecordRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::R2PresignDownloadRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::R2PresignChunkEntry)
EP_CODEC_EXTERN(tarnbeck::cloud::R2PresignUploadRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::R2PresignKeysRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::StoragePresignRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::TunnelUnreachableReport)
EP_CODEC_EXTERN(tarnbeck::cloud::StagingCompleteRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::CompleteArchiveRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::PresignPartsRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::PackageIndexPresignRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::StagingProgressRequest)
