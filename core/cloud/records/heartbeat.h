// OVERVIEW: HeartbeatResponse, the data of POST "/api/endpoints/heartbeat".
//
// Read only. An absent (or null) "endpoint" is the cloud's word that this endpoint was deleted;
// absent and empty lists are distinct ("shares": [] is a present, empty list). "epkRequired"
// and "fileRequestRevocations" take false and the empty list only when the key is missing; null
// there fails the answer. One bad element of any list fails the whole answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/cloud/records/endpoint_status.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/codec/codec.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::cloud {

struct HeartbeatResponse {
  std::string status;
  std::string timestamp;
  std::optional<HeartbeatEndpointState> endpoint;
  std::optional<std::vector<HeartbeatShare>> shares;
  std::optional<std::vector<PendingTransfer>> pending_transfers;
  std::optional<std::string> epk_public_key;
  bool epk_required = false;
  std::optional<std::vector<HeartbeatSyncPair>> sync_pairs;
  std::optional<std::vector<HeartbeatInboundSyncPair>> inbound_sync_pairs;
  std::optional<UpdateHint> update_available;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::vector<crypto::EpkTaskAuthV1> file_request_revocations;
  std::optional<HeartbeatSpeedPolicy> speed;
  bool operator==(const HeartbeatResponse&) const = default;
};
EP_RECORD(HeartbeatResponse, EP_FIELD(status, "status"), EP_FIELD(timestamp, "timestamp"),
          EP_FIELD(endpoint, "endpoint"), EP_FIELD(shares, "shares"),
          EP_FIELD(pending_transfers, "pendingTransfers"), EP_FIELD(epk_public_key, "epkPublicKey"),
          EP_FIELD(epk_required, "epkRequired").defaulted(), EP_FIELD(sync_pairs, "syncPairs"),
          EP_FIELD(inbound_sync_pairs, "inboundSyncPairs"),
          EP_FIELD(update_available, "updateAvailable"), EP_FIELD(org_id, "orgId"),
          EP_FIELD(org_name, "orgName"),
          EP_FIELD(file_request_revocations, "fileRequestRevocations").defaulted(),
          EP_FIELD(speed, "speed"));

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatResponse)
