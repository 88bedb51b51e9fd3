// OVERVIEW: the cloud's sync-pair records outside the heartbeat.
//
//   SyncPairDetail   data of GET "/api/sync/pairs/{id}"; the first six positions of the array
//                    form are needed, the rest take their defaults
//   PendingManifest  element of the data of GET "/api/sync/manifests/pending?endpointId={id}"
//
// Read only. "direction", "syncMethod" and "status" are kept as received. "syncDelete" and
// "epkTaskRevision" default to false and 0 when missing; null fails the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/codec.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::cloud {

struct SyncPairDetail {
  std::string id;
  std::string direction;
  std::string source_share_id;
  std::string target_share_id;
  std::optional<std::string> source_endpoint_id;
  std::optional<std::string> target_endpoint_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> target_share_name;
  std::optional<std::string> source_endpoint_name;
  std::optional<std::string> target_endpoint_name;
  std::optional<std::string> source_x25519_public_key;
  std::optional<std::string> target_x25519_public_key;
  std::optional<std::string> source_peer_id;
  std::optional<std::string> target_peer_id;
  bool sync_delete = false;
  std::optional<std::string> sync_method;  // "p2p" or "shuttle"
  std::optional<std::uint32_t> schedule_secs;
  std::optional<std::uint32_t> max_bandwidth_mbps;
  std::optional<std::string> status;  // "active" for a pair in force
  std::optional<bool> allow_next_mass_delete;
  std::optional<std::string> mass_delete_approval_token;
  std::optional<std::uint64_t> sync_request_generation;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  std::uint64_t epk_task_revision = 0;
  bool operator==(const SyncPairDetail&) const = default;
};
EP_RECORD(SyncPairDetail, EP_FIELD(id, "id"), EP_FIELD(direction, "direction"),
          EP_FIELD(source_share_id, "sourceShareId"), EP_FIELD(target_share_id, "targetShareId"),
          EP_FIELD(source_endpoint_id, "sourceEndpointId"),
          EP_FIELD(target_endpoint_id, "targetEndpointId"),
          EP_FIELD(source_share_name, "sourceShareName").defaulted(),
          EP_FIELD(target_share_name, "targetShareName").defaulted(),
          EP_FIELD(source_endpoint_name, "sourceEndpointName").defaulted(),
          EP_FIELD(target_endpoint_name, "targetEndpointName").defaulted(),
          EP_FIELD(source_x25519_public_key, "sourceX25519PublicKey").defaulted(),
          EP_FIELD(target_x25519_public_key, "targetX25519PublicKey").defaulted(),
          EP_FIELD(source_peer_id, "sourcePeerId").defaulted(),
          EP_FIELD(target_peer_id, "targetPeerId").defaulted(),
          EP_FIELD(sync_delete, "syncDelete").defaulted(),
          EP_FIELD(sync_method, "syncMethod").defaulted(),
          EP_FIELD(schedule_secs, "scheduleSecs").defaulted(),
          EP_FIELD(max_bandwidth_mbps, "maxBandwidthMbps").defaulted(),
          EP_FIELD(status, "status").defaulted(),
          EP_FIELD(allow_next_mass_delete, "allowNextMassDelete").defaulted(),
          EP_FIELD(mass_delete_approval_token, "massDeleteApprovalToken").defaulted(),
          EP_FIELD(sync_request_generation, "syncRequestGeneration").defaulted(),
          EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted(),
          EP_FIELD(epk_task_revision, "epkTaskRevision").defaulted());

struct PendingManifest {
  std::string sync_pair_id;
  std::string peer_endpoint_id;
  std::uint64_t version = 0;
  std::string r2_key;
  std::optional<std::string> payload_prefix;
  bool operator==(const PendingManifest&) const = default;
};
EP_RECORD(PendingManifest, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(peer_endpoint_id, "peerEndpointId"), EP_FIELD(version, "version"),
          EP_FIELD(r2_key, "r2Key"), EP_FIELD(payload_prefix, "payloadPrefix").defaulted());

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::SyncPairDetail)
EP_CODEC_EXTERN(tarnbeck::cloud::PendingManifest)
