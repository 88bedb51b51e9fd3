// OVERVIEW: the folder-sync protocol ("/tarnbeck/folder-sync/2.0.0"): FolderSyncRequest (tagged
// by "action": "sync_complete", "sync_manifest", "send_files", "delete_files"),
// FolderSyncResponse with its flattened, untagged FolderSyncResponseData, and the codec.
//
// Requests: "action" first, then the variant's keys in declaration order, optional texts left
// out when absent; "snapshotFiles"/"snapshotDirs" default to empty lists and "syncDelete"/
// "verifiesPlannedDeletes" to false when missing (null refused); "files" and the lists are
// always written ("[]" when empty).
// Answers: "success", the data variant's keys, then "error" when present. Reading hands every
// key other than "success" and "error" to the data reader, which tries SyncPlan, Completed,
// FilesSent, Deleted and Empty in this order; Empty takes any object.
//
// Frame limits: 104,857,600 bytes each way, refused with "Request too large: {N} bytes" /
// "Response too large: {N} bytes".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/codec.h"
#include "core/protocols/folder_sync_manifest.h"
#include "core/protocols/frame.h"

namespace tarnbeck::protocols {

inline constexpr FrameLimit kFolderSyncRequestLimit{104857600, "Request too large", true};
inline constexpr FrameLimit kFolderSyncResponseLimit{104857600, "Response too large", true};

struct SyncComplete {
  std::string transfer_id;
  std::optional<std::string> sync_run_id;
  std::uint32_t total_files = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const SyncComplete&) const = default;
};
EP_RECORD(SyncComplete, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(sync_run_id, "syncRunId").defaulted().skip_if_none(),
          EP_FIELD(total_files, "totalFiles"), EP_FIELD(total_bytes, "totalBytes"));

struct SyncManifest {
  std::string sync_pair_id;
  std::optional<std::string> sync_run_id;
  // "push", "pull" or "bidirectional"; passed on as given.
  std::string direction;
  std::string source_share_id;
  std::optional<std::string> source_share_name;
  std::string target_share_id;
  std::vector<FileMetadata> files;
  std::vector<SnapshotFileState> snapshot_files;
  std::vector<std::string> snapshot_dirs;
  bool sync_delete = false;
  bool verifies_planned_deletes = false;
  bool operator==(const SyncManifest&) const = default;
};
EP_RECORD(SyncManifest, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(sync_run_id, "syncRunId").defaulted().skip_if_none(),
          EP_FIELD(direction, "direction"), EP_FIELD(source_share_id, "sourceShareId"),
          EP_FIELD(source_share_name, "sourceShareName").defaulted().skip_if_none(),
          EP_FIELD(target_share_id, "targetShareId"), EP_FIELD(files, "files"),
          EP_FIELD(snapshot_files, "snapshotFiles").defaulted(),
          EP_FIELD(snapshot_dirs, "snapshotDirs").defaulted(),
          EP_FIELD(sync_delete, "syncDelete").defaulted(),
          EP_FIELD(verifies_planned_deletes, "verifiesPlannedDeletes").defaulted());

struct SendFiles {
  std::string sync_pair_id;
  std::optional<std::string> sync_run_id;
  std::string source_share_id;
  std::string target_share_id;
  std::vector<std::string> files;
  std::optional<std::string> requester_x25519_public_key;
  std::optional<std::uint64_t> max_bandwidth_bytes_per_sec;
  bool operator==(const SendFiles&) const = default;
};
EP_RECORD(
    SendFiles, EP_FIELD(sync_pair_id, "syncPairId"),
    EP_FIELD(sync_run_id, "syncRunId").defaulted().skip_if_none(),
    EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(target_share_id, "targetShareId"),
    EP_FIELD(files, "files"),
    EP_FIELD(requester_x25519_public_key, "requesterX25519PublicKey").defaulted().skip_if_none(),
    EP_FIELD(max_bandwidth_bytes_per_sec, "maxBandwidthBytesPerSec").defaulted().skip_if_none());

struct DeleteFiles {
  std::string sync_pair_id;
  std::optional<std::string> sync_run_id;
  std::string target_share_id;
  std::vector<std::string> files;
  bool operator==(const DeleteFiles&) const = default;
};
EP_RECORD(DeleteFiles, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(sync_run_id, "syncRunId").defaulted().skip_if_none(),
          EP_FIELD(target_share_id, "targetShareId"), EP_FIELD(files, "files"));

struct FolderSyncRequest : std::variant<SyncComplete, SyncManifest, SendFiles, DeleteFiles> {
  using variant::variant;
};
EP_TAGGED_UNION(FolderSyncRequest, "action", EP_CASE(SyncComplete, "sync_complete", "SyncComplete"),
                EP_CASE(SyncManifest, "sync_manifest", "SyncManifest"),
                EP_CASE(SendFiles, "send_files", "SendFiles"),
                EP_CASE(DeleteFiles, "delete_files", "DeleteFiles"));

struct SyncPlan {
  std::vector<std::string> files_needed;
  std::vector<std::string> files_to_send;
  std::map<std::string, std::uint64_t> files_to_send_sizes;
  std::vector<std::string> files_to_delete;
  std::vector<std::string> dirs_needed;
  std::map<std::string, std::string> file_signatures;
  // Written when present, also when empty.
  std::optional<std::vector<std::string>> deletes_on_target;
  std::vector<std::string> dirs_to_create;
  std::vector<std::string> backup_paths;
  std::vector<QuarantinedPath> quarantined;
  bool operator==(const SyncPlan&) const = default;
};
EP_RECORD(SyncPlan, EP_FIELD(files_needed, "filesNeeded"), EP_FIELD(files_to_send, "filesToSend"),
          EP_FIELD(files_to_send_sizes, "filesToSendSizes").defaulted().skip_if_empty(),
          EP_FIELD(files_to_delete, "filesToDelete"), EP_FIELD(dirs_needed, "dirsNeeded"),
          EP_FIELD(file_signatures, "fileSignatures").defaulted().skip_if_empty(),
          EP_FIELD(deletes_on_target, "deletesOnTarget").defaulted().skip_if_none(),
          EP_FIELD(dirs_to_create, "dirsToCreate").defaulted().skip_if_empty(),
          EP_FIELD(backup_paths, "backupPaths").defaulted().skip_if_empty(),
          EP_FIELD(quarantined, "quarantined").defaulted().skip_if_empty());

struct SyncCompleted {
  bool completed = false;
  bool operator==(const SyncCompleted&) const = default;
};
EP_RECORD(SyncCompleted, EP_FIELD(completed, "completed"));

struct FilesSent {
  std::uint32_t files_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t files_failed = 0;
  bool operator==(const FilesSent&) const = default;
};
EP_RECORD(FilesSent, EP_FIELD(files_sent, "filesSent"), EP_FIELD(bytes_sent, "bytesSent"),
          EP_FIELD(files_failed, "filesFailed").defaulted());

struct FilesDeleted {
  std::uint32_t deleted_count = 0;
  std::vector<std::string> preserved_paths;
  bool operator==(const FilesDeleted&) const = default;
};
EP_RECORD(FilesDeleted, EP_FIELD(deleted_count, "deletedCount"),
          EP_FIELD(preserved_paths, "preservedPaths").defaulted().skip_if_empty());

struct SyncEmpty {
  bool operator==(const SyncEmpty&) const = default;
};
EP_RECORD(SyncEmpty);

struct FolderSyncResponseData
    : std::variant<SyncPlan, SyncCompleted, FilesSent, FilesDeleted, SyncEmpty> {
  using variant::variant;
  FolderSyncResponseData() : variant(SyncEmpty{}) {}
};
EP_UNTAGGED_UNION(FolderSyncResponseData, EP_UNTAGGED_STRUCT_CASE(SyncPlan, "SyncPlan"),
                  EP_UNTAGGED_STRUCT_CASE(SyncCompleted, "Completed"),
                  EP_UNTAGGED_STRUCT_CASE(FilesSent, "FilesSent"),
                  EP_UNTAGGED_STRUCT_CASE(FilesDeleted, "Deleted"),
                  EP_UNTAGGED_STRUCT_CASE(SyncEmpty, "Empty"));

struct FolderSyncResponse {
  bool success = false;
  FolderSyncResponseData data;
  std::optional<std::string> error;
  bool operator==(const FolderSyncResponse&) const = default;
};
EP_RECORD(FolderSyncResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FLATTEN(data),
          EP_FIELD(error, "error"));

// The refusal answer: success false, Empty, |reason| in "error".
FolderSyncResponse folder_sync_error_response(std::string reason);

// Reads one request. Errors (Errc::kCorrupt): the texts about the tag ("action" missing, repeated,
// not a string or not one of the four) and about the JSON text itself (syntax, nesting, trailing
// characters) end in " at line L column C"; those about a variant's members carry no position,
// since the members are read from the whole collected object once the tag is known.
Result<FolderSyncRequest> deserialize_folder_sync_request(std::string_view text);
Result<FolderSyncResponse> deserialize_folder_sync_response(std::string_view text);
// Reads kept answer members given as one object; Errc::kCorrupt "data did not match any variant
// of untagged enum FolderSyncResponseData" for anything but an object.
Result<FolderSyncResponseData> deserialize_folder_sync_response_data(std::string_view text);

asio::awaitable<Result<FolderSyncRequest>> read_folder_sync_request(ByteStream& s);
asio::awaitable<Result<FolderSyncResponse>> read_folder_sync_response(ByteStream& s);
asio::awaitable<Result<void>> write_folder_sync_request(ByteStream& s,
                                                        const FolderSyncRequest& request);
asio::awaitable<Result<void>> write_folder_sync_response(ByteStream& s,
                                                         const FolderSyncResponse& response);

}  // namespace tarnbeck::protocols
