// OVERVIEW: the list elements of the heartbeat answer.
//
//   HeartbeatShare            element of "shares": id, name, localPath (all required)
//   PendingTransfer           element of "pendingTransfers": a transfer queued for this endpoint
//   HeartbeatSyncPair         element of "syncPairs": a pair whose source share lies here
//   HeartbeatInboundSyncPair  element of "inboundSyncPairs": a leg that sends into a local share
//
// Read only. "optional" members read absent and null as none; in the array form the "optional,
// defaulted" ones may also be left off the end (declared .defaulted() below), so a pending
// transfer needs at least 18 elements, an outbound pair 15, an inbound leg 4. Words such as
// "direction", "syncMethod", "transferMethod" and "role" are kept as received; their users give
// them meaning. Ids and paths are kept exactly as received: each user checks them before they
// become a file path or a URL segment. The debug forms show a task authorisation without its
// signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::cloud {

// Debug form of an optional task authorisation: the record with every signature in it (its own
// and its grant's) shown as "<redacted>".
void debug_task_auth(codec::DebugWriter& d, const std::optional<crypto::EpkTaskAuthV1>& auth);

struct HeartbeatShare {
  std::string id;
  std::string name;
  std::string local_path;
  bool operator==(const HeartbeatShare&) const = default;
};
EP_RECORD(HeartbeatShare, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(local_path, "localPath"));

struct PendingTransfer {
  std::string id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::string> checksum;
  std::string source_endpoint_id;
  std::string target_endpoint_id;
  std::optional<std::string> source_share_id;
  std::optional<std::string> source_path;
  std::optional<std::vector<std::string>> source_paths;
  std::optional<std::string> dest_share_id;
  std::optional<std::string> dest_path;
  std::string transfer_method;  // "p2p" or "r2", kept as received
  std::optional<std::string> requested_via;
  std::optional<bool> receive_claim_required;
  std::optional<std::uint64_t> max_bytes_per_sec;
  bool is_folder = false;
  bool delete_source_after_transfer = false;
  std::optional<std::string> status;
  std::optional<std::string> role;  // "sender" or "receiver"
  std::optional<std::string> target_peer_id;
  std::optional<std::vector<std::string>> target_multiaddrs;
  std::optional<std::string> target_x25519_public_key;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  bool operator==(const PendingTransfer&) const = default;
};
EP_RECORD(PendingTransfer, EP_FIELD(id, "id"), EP_FIELD(file_name, "fileName"),
          EP_FIELD(file_size, "fileSize"), EP_FIELD(total_chunks, "totalChunks"),
          EP_FIELD(chunk_size, "chunkSize"), EP_FIELD(checksum, "checksum"),
          EP_FIELD(source_endpoint_id, "sourceEndpointId"),
          EP_FIELD(target_endpoint_id, "targetEndpointId"),
          EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(source_path, "sourcePath"),
          EP_FIELD(source_paths, "sourcePaths").defaulted(), EP_FIELD(dest_share_id, "destShareId"),
          EP_FIELD(dest_path, "destPath"), EP_FIELD(transfer_method, "transferMethod"),
          EP_FIELD(requested_via, "requestedVia").defaulted(),
          EP_FIELD(receive_claim_required, "receiveClaimRequired").defaulted(),
          EP_FIELD(max_bytes_per_sec, "maxBytesPerSec").defaulted(),
          EP_FIELD(is_folder, "isFolder"),
          EP_FIELD(delete_source_after_transfer, "deleteSourceAfterTransfer").defaulted(),
          EP_FIELD(status, "status").defaulted(), EP_FIELD(role, "role").defaulted(),
          EP_FIELD(target_peer_id, "targetPeerId").defaulted(),
          EP_FIELD(target_multiaddrs, "targetMultiaddrs").defaulted(),
          EP_FIELD(target_x25519_public_key, "targetX25519PublicKey").defaulted(),
          EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted().debug_with(&debug_task_auth));

struct HeartbeatSyncPair {
  std::string id;
  std::string direction;  // "push", "pull" or "bidirectional"
  std::string source_share_id;
  std::string target_share_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> target_share_name;
  std::optional<std::string> target_endpoint_name;
  std::string target_endpoint_id;
  std::optional<std::string> target_peer_id;
  std::optional<std::string> target_x25519_public_key;
  std::vector<std::string> target_sync_capabilities;
  std::optional<std::vector<std::string>> target_multiaddrs;
  bool sync_delete = false;
  std::optional<std::uint32_t> schedule_secs;
  std::optional<std::uint32_t> max_bandwidth_mbps;
  std::optional<std::string> sync_method;  // "p2p" or "shuttle"
  std::optional<std::string> last_synced_at;
  std::optional<std::string> sync_requested_at;
  std::optional<std::uint64_t> sync_request_generation;
  std::optional<bool> allow_next_mass_delete;
  std::optional<std::string> mass_delete_approval_token;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  std::uint64_t epk_task_revision = 0;  // 0 never authorises
  bool operator==(const HeartbeatSyncPair&) const = default;
};
EP_RECORD(HeartbeatSyncPair, EP_FIELD(id, "id"), EP_FIELD(direction, "direction"),
          EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(target_share_id, "targetShareId"),
          EP_FIELD(source_share_name, "sourceShareName").defaulted(),
          EP_FIELD(target_share_name, "targetShareName").defaulted(),
          EP_FIELD(target_endpoint_name, "targetEndpointName").defaulted(),
          EP_FIELD(target_endpoint_id, "targetEndpointId"),
          EP_FIELD(target_peer_id, "targetPeerId"),
          EP_FIELD(target_x25519_public_key, "targetX25519PublicKey").defaulted(),
          EP_FIELD(target_sync_capabilities, "targetSyncCapabilities").defaulted(),
          EP_FIELD(target_multiaddrs, "targetMultiaddrs").defaulted(),
          EP_FIELD(sync_delete, "syncDelete"), EP_FIELD(schedule_secs, "scheduleSecs"),
          EP_FIELD(max_bandwidth_mbps, "maxBandwidthMbps"),
          EP_FIELD(sync_method, "syncMethod").defaulted(),
          EP_FIELD(last_synced_at, "lastSyncedAt").defaulted(),
          EP_FIELD(sync_requested_at, "syncRequestedAt").defaulted(),
          EP_FIELD(sync_request_generation, "syncRequestGeneration").defaulted(),
          EP_FIELD(allow_next_mass_delete, "allowNextMassDelete").defaulted(),
          EP_FIELD(mass_delete_approval_token, "massDeleteApprovalToken").defaulted(),
          EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted().debug_with(&debug_task_auth),
          EP_FIELD(epk_task_revision, "epkTaskRevision").defaulted());

struct HeartbeatInboundSyncPair {
  std::string id;  // the pair id, with ":reverse" for the reverse leg
  std::string local_share_id;
  std::string remote_endpoint_id;
  std::string remote_peer_id;
  std::optional<std::string> remote_x25519_public_key;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  std::uint64_t epk_task_revision = 0;
  bool operator==(const HeartbeatInboundSyncPair&) const = default;
};
EP_RECORD(HeartbeatInboundSyncPair, EP_FIELD(id, "id"), EP_FIELD(local_share_id, "localShareId"),
          EP_FIELD(remote_endpoint_id, "remoteEndpointId"),
          EP_FIELD(remote_peer_id, "remotePeerId"),
          EP_FIELD(remote_x25519_public_key, "remoteX25519PublicKey").defaulted(),
          EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted().debug_with(&debug_task_auth),
          EP_FIELD(epk_task_revision, "epkTaskRevision").defaulted());

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatShare)
EP_CODEC_EXTERN(tarnbeck::cloud::PendingTransfer)
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatSyncPair)
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatInboundSyncPair)
