// OVERVIEW: TransferTask, the cloud's description of one transfer this endpoint is to carry out.
// It arrives in the signaling message "transfer-task" and is kept, pretty-printed, in the
// journal of pending peer-to-peer transfers ("pending-p2p-transfers").
//
// Reading (codec::read / read_json_value): eleven keys required; "chunkSize" (33554432),
// "checksum" (""), "resumeFromChunk" (0), "isResume", "isFolder" and
// "deleteSourceAfterTransfer" (false) take their default only when the key is missing (null
// fails); the other nine are optional (missing or null: none) and may be left off the end of the
// array form. Unknown keys are skipped and not written back.
// Writing: keys in declared order; an absent "mtime", "receiveClaimRequired", "bundleManifest",
// "sourcePaths", "syncContext" or "epkTaskAuth" is left out, an absent "transferMethod",
// "requestedVia" or "maxBytesPerSec" is written as null. write_transfer_task_journal() is the
// journal form, codec::write() the compact signaling form (the message writer puts "type"
// first), codec::debug() the text form with all 26 fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/records/peer.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/codec/codec.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::cloud {

inline constexpr std::uint32_t kDefaultTaskChunkSize = 33554432;  // 32 MiB
inline constexpr std::string_view kSenderRole = "sender";
inline constexpr std::string_view kR2MethodWord = "r2";

struct TransferTask {
  std::string transfer_id;
  std::string role;  // exactly "sender" sends; any other text receives
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = kDefaultTaskChunkSize;
  std::string checksum;
  std::optional<std::int64_t> mtime;
  std::string source_share_id;
  std::string source_path;
  std::string dest_share_id;
  std::string dest_path;
  PeerInfo source_peer;
  PeerInfo target_peer;
  std::uint32_t resume_from_chunk = 0;
  bool is_resume = false;
  bool is_folder = false;
  std::optional<std::string> transfer_method;  // exactly "r2" selects the object store
  std::optional<std::string> requested_via;
  std::optional<bool> receive_claim_required;      // none counts as false
  std::optional<std::uint64_t> max_bytes_per_sec;  // none and 0: no cap of the task's own
  bool delete_source_after_transfer = false;
  std::optional<std::string> bundle_manifest;
  std::optional<std::vector<std::string>> source_paths;
  std::optional<SyncTransferContext> sync_context;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;

  bool is_sender() const { return role == kSenderRole; }
  bool uses_object_store() const { return transfer_method == kR2MethodWord; }
  bool operator==(const TransferTask&) const = default;
};
EP_RECORD(TransferTask, EP_FIELD(transfer_id, "transferId"), EP_FIELD(role, "role"),
          EP_FIELD(file_name, "fileName"), EP_FIELD(file_size, "fileSize"),
          EP_FIELD(total_chunks, "totalChunks"), EP_FIELD(chunk_size, "chunkSize").defaulted(),
          EP_FIELD(checksum, "checksum").defaulted(),
          EP_FIELD(mtime, "mtime").defaulted().skip_if_none(),
          EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(source_path, "sourcePath"),
          EP_FIELD(dest_share_id, "destShareId"), EP_FIELD(dest_path, "destPath"),
          EP_FIELD(source_peer, "sourcePeer"), EP_FIELD(target_peer, "targetPeer"),
          EP_FIELD(resume_from_chunk, "resumeFromChunk").defaulted(),
          EP_FIELD(is_resume, "isResume").defaulted(), EP_FIELD(is_folder, "isFolder").defaulted(),
          EP_FIELD(transfer_method, "transferMethod").defaulted(),
          EP_FIELD(requested_via, "requestedVia").defaulted(),
          EP_FIELD(receive_claim_required, "receiveClaimRequired").defaulted().skip_if_none(),
          EP_FIELD(max_bytes_per_sec, "maxBytesPerSec").defaulted(),
          EP_FIELD(delete_source_after_transfer, "deleteSourceAfterTransfer").defaulted(),
          EP_FIELD(bundle_manifest, "bundleManifest").defaulted().skip_if_none(),
          EP_FIELD(source_paths, "sourcePaths").defaulted().skip_if_none(),
          EP_FIELD(sync_context, "syncContext").defaulted().skip_if_none(),
          EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted().skip_if_none());

// The journal form: pretty JSON, two spaces per level, "key": value.
std::string write_transfer_task_journal(const TransferTask& task);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::TransferTask)
