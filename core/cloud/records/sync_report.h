// OVERVIEW: the written forms of folder-sync activity.
//
//   SyncRunReport      body of the request to "/api/sync/runs": keys in ascending byte order,
//                      absent optionals left out; times as sync_report_time_text()
//   ManifestGcRequest  body of POST "/api/sync/manifests/gc-chunks": "hashes" always written
//                      ([] when empty), "packIds" left out when empty
//   live_view_time_text  the times of the live sync view (the activity records of the sync
//                      engine write the view itself)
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

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_bodies.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::SyncRunReport)
EP_CODEC_EXTERN(tarnbeck::cloud::ManifestGcRequest)
