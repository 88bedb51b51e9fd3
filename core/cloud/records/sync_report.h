// OVERVIEW: the written forms of folder-sync activity.
//
//   SyncRunReport      body of the request to "/api/sync/runs": keys in ascending byte order,
//                      absent optionals left out; times as sync_report_time_text()
//   ManifestGcRequest  body of POST "/api/sync/manifests/gc-chunks": "hashes" always written
//                      ([] when empty), "packIds" left out when empty
//   SyncRunDescriptor  one run in progress, for GET "/sync/live" of the local API: all 32 keys
//                      in declared order, absent values null; times as live_view_time_text()
//   SyncFilePage, SyncFileSnapshot
//                      one page of a run's files, for GET "/sync/live/:run_id/files"
//   SyncRunPhase, SyncDirection, SyncMethod, SyncLocalRole, SyncFileState, SyncFileDirection
//                      the sync engine's word types and their written words
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

enum class SyncRunPhase {
  kQueued,
  kScanning,
  kConnecting,
  kPlanning,
  kTransferring,
  kApplying,
  kDeleting,
  kVerifying,
  kCompleted,
  kFailed,
  kCancelled
};
EP_ENUM(SyncRunPhase, {kQueued, "queued"}, {kScanning, "scanning"}, {kConnecting, "connecting"},
        {kPlanning, "planning"}, {kTransferring, "transferring"}, {kApplying, "applying"},
        {kDeleting, "deleting"}, {kVerifying, "verifying"}, {kCompleted, "completed"},
        {kFailed, "failed"}, {kCancelled, "cancelled"});

enum class SyncDirection { kPush, kPull, kBidirectional };
EP_ENUM(SyncDirection, {kPush, "push"}, {kPull, "pull"}, {kBidirectional, "bidirectional"});

enum class SyncMethod { kP2p, kShuttle };
EP_ENUM(SyncMethod, {kP2p, "p2p"}, {kShuttle, "shuttle"});

enum class SyncLocalRole { kSource, kTarget };
EP_ENUM(SyncLocalRole, {kSource, "source"}, {kTarget, "target"});

enum class SyncFileState {
  kQueued,
  kPreparing,
  kTransferring,
  kVerifying,
  kCompleted,
  kFailed,
  kSkipped
};
EP_ENUM(SyncFileState, {kQueued, "queued"}, {kPreparing, "preparing"},
        {kTransferring, "transferring"}, {kVerifying, "verifying"}, {kCompleted, "completed"},
        {kFailed, "failed"}, {kSkipped, "skipped"});

enum class SyncFileDirection { kSend, kReceive, kDelete };
EP_ENUM(SyncFileDirection, {kSend, "send"}, {kReceive, "receive"}, {kDelete, "delete"});

// RFC 3339 in UTC with a fraction only when it is not zero (3 digits for whole milliseconds, 6
// for whole microseconds, else 9). The report writes "+00:00", the live view "Z".
std::string sync_report_time_text(WallTime t);  // "2025-03-01T12:00:00.250+00:00"
std::string live_view_time_text(WallTime t);    // "2025-03-01T12:00:00.250Z"

struct SyncRunReport {
  std::string sync_pair_id;
  std::string trigger;  // "manual", "scheduled", "file_changed", "connectivity_retry",
                        // "shuttle_receive"
  std::string status;   // "completed" or "failed"
  std::uint32_t files_transferred = 0;
  std::uint32_t files_deleted = 0;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::string> error_message;
  std::string started_at;                   // sync_report_time_text()
  std::optional<std::string> completed_at;  // sync_report_time_text()
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> request_generation;
  std::optional<std::uint64_t> applied_manifest_version;
  bool operator==(const SyncRunReport&) const = default;
};
EP_RECORD(SyncRunReport, codec::kRequestBody, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(trigger, "trigger"), EP_FIELD(status, "status"),
          EP_FIELD(files_transferred, "filesTransferred"), EP_FIELD(files_deleted, "filesDeleted"),
          EP_FIELD(bytes_transferred, "bytesTransferred"), EP_FIELD(error_message, "errorMessage"),
          EP_FIELD(started_at, "startedAt"), EP_FIELD(completed_at, "completedAt"),
          EP_FIELD(run_id, "runId"), EP_FIELD(request_generation, "requestGeneration"),
          EP_FIELD(applied_manifest_version, "appliedManifestVersion"));

struct ManifestGcRequest {
  std::string sync_pair_id;
  std::string endpoint_id;
  std::vector<std::string> hashes;
  std::vector<std::string> pack_ids;
  bool operator==(const ManifestGcRequest&) const = default;
};
EP_RECORD(ManifestGcRequest, codec::kRequestBody, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(endpoint_id, "endpointId"), EP_FIELD(hashes, "hashes"),
          EP_FIELD(pack_ids, "packIds").defaulted().skip_if_empty());

// At most this many ids go into one chunk collection request.
inline constexpr std::size_t kManifestGcBatchLimit = 2000;

struct SyncRunDescriptor {
  std::string sync_pair_id;
  std::string run_id;
  SyncMethod method = SyncMethod::kP2p;
  SyncDirection direction = SyncDirection::kPush;
  SyncLocalRole local_role = SyncLocalRole::kSource;
  std::optional<std::string> source_endpoint_id;
  std::optional<std::string> target_endpoint_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> target_share_name;
  std::optional<std::string> source_endpoint_name;
  std::optional<std::string> target_endpoint_name;
  SyncRunPhase phase = SyncRunPhase::kQueued;
  std::string started_at;  // live_view_time_text()
  std::string updated_at;  // live_view_time_text()
  std::uint64_t planned_files = 0;
  bool plan_truncated = false;
  std::uint64_t completed_files = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t planned_bytes = 0;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> eta_seconds;
  std::uint64_t planned_receive_files = 0;
  std::uint64_t completed_receive_files = 0;
  std::uint64_t planned_receive_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> received_bytes_per_second;
  std::optional<std::uint64_t> receive_eta_seconds;
  std::vector<std::string> active_files;
  std::optional<std::string> error;
  bool rows_evicted = false;
  bool operator==(const SyncRunDescriptor&) const = default;
};
EP_RECORD(SyncRunDescriptor, EP_FIELD(sync_pair_id, "syncPairId"), EP_FIELD(run_id, "runId"),
          EP_FIELD(method, "method"), EP_FIELD(direction, "direction"),
          EP_FIELD(local_role, "localRole"), EP_FIELD(source_endpoint_id, "sourceEndpointId"),
          EP_FIELD(target_endpoint_id, "targetEndpointId"),
          EP_FIELD(source_share_name, "sourceShareName"),
          EP_FIELD(target_share_name, "targetShareName"),
          EP_FIELD(source_endpoint_name, "sourceEndpointName"),
          EP_FIELD(target_endpoint_name, "targetEndpointName"), EP_FIELD(phase, "phase"),
          EP_FIELD(started_at, "startedAt"), EP_FIELD(updated_at, "updatedAt"),
          EP_FIELD(planned_files, "plannedFiles"), EP_FIELD(plan_truncated, "planTruncated"),
          EP_FIELD(completed_files, "completedFiles"), EP_FIELD(failed_files, "failedFiles"),
          EP_FIELD(skipped_files, "skippedFiles"), EP_FIELD(planned_bytes, "plannedBytes"),
          EP_FIELD(bytes_transferred, "bytesTransferred"),
          EP_FIELD(bytes_per_second, "bytesPerSecond"), EP_FIELD(eta_seconds, "etaSeconds"),
          EP_FIELD(planned_receive_files, "plannedReceiveFiles"),
          EP_FIELD(completed_receive_files, "completedReceiveFiles"),
          EP_FIELD(planned_receive_bytes, "plannedReceiveBytes"),
          EP_FIELD(received_bytes, "receivedBytes"),
          EP_FIELD(received_bytes_per_second, "receivedBytesPerSecond"),
          EP_FIELD(receive_eta_seconds, "receiveEtaSeconds"), EP_FIELD(active_files, "activeFiles"),
          EP_FIELD(error, "error"), EP_FIELD(rows_evicted, "rowsEvicted"));

struct SyncFileSnapshot {
  std::uint64_t index = 0;
  std::string relative_path;
  std::uint64_t size_bytes = 0;
  bool size_known = false;
  SyncFileDirection direction = SyncFileDirection::kSend;
  SyncFileState state = SyncFileState::kQueued;
  std::uint64_t bytes_transferred = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> error;
  std::string updated_at;  // live_view_time_text()
  bool operator==(const SyncFileSnapshot&) const = default;
};
EP_RECORD(SyncFileSnapshot, EP_FIELD(index, "index"), EP_FIELD(relative_path, "relativePath"),
          EP_FIELD(size_bytes, "sizeBytes"), EP_FIELD(size_known, "sizeKnown"),
          EP_FIELD(direction, "direction"), EP_FIELD(state, "state"),
          EP_FIELD(bytes_transferred, "bytesTransferred"), EP_FIELD(retry_count, "retryCount"),
          EP_FIELD(error, "error"), EP_FIELD(updated_at, "updatedAt"));

struct SyncFilePage {
  std::string run_id;
  std::vector<SyncFileSnapshot> items;
  std::optional<std::uint64_t> next_cursor;
  bool operator==(const SyncFilePage&) const = default;
};
EP_RECORD(SyncFilePage, EP_FIELD(run_id, "runId"), EP_FIELD(items, "items"),
          EP_FIELD(next_cursor, "nextCursor"));

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_bodies.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::SyncRunReport)
EP_CODEC_EXTERN(tarnbeck::cloud::ManifestGcRequest)
EP_CODEC_EXTERN(tarnbeck::cloud::SyncRunDescriptor)
EP_CODEC_EXTERN(tarnbeck::cloud::SyncFileSnapshot)
EP_CODEC_EXTERN(tarnbeck::cloud::SyncFilePage)
