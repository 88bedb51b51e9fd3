// OVERVIEW: one heartbeat to the cloud (POST "/api/endpoints/heartbeat"), its classification,
// the health cross-check of repeated 401 answers, and the cloud-driven removal of the pairing.
//
// send_heartbeat never fails as such: every failure is folded into the HeartbeatResult flags,
// and the daemon's loop decides what they mean (exit codes, clearing credentials, back-off).
// At most one of succeeded, endpoint_deleted, unauthorized, binding_invalid, api_incompatible
// is set; all are false for a plain failure (transport, 403, undecodable answer, envelope with
// "success": false). Data fields are filled only when succeeded is set.
//
// Log target "tarnbeck_agent::daemon". No line holds the token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/connectivity.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/heartbeat.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent {

// The body of POST "/api/endpoints/heartbeat". Members without a value are left out, except
// "syncCapabilities" (always present) and "epkPinnedFingerprint" (null when none).
struct HeartbeatRequest {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> peer_id;
  std::optional<std::vector<std::string>> multiaddrs;
  std::optional<std::string> public_key;
  std::optional<std::string> x25519_public_key;
  std::optional<std::string> agent_build;
  std::optional<std::string> agent_commit;
  std::optional<std::string> agent_version;
  std::optional<std::string> supervisor_build;
  std::optional<std::string> ui_build;
  std::vector<std::string> sync_capabilities;
  std::optional<bool> signaling_connected;
  std::optional<std::string> epk_pinned_fingerprint;
  bool operator==(const HeartbeatRequest&) const = default;
};
EP_RECORD(HeartbeatRequest, EP_FIELD(endpoint_id, "endpointId").skip_if_none(),
          EP_FIELD(peer_id, "peerId").skip_if_none(),
          EP_FIELD(multiaddrs, "multiaddrs").skip_if_none(),
          EP_FIELD(public_key, "publicKey").skip_if_none(),
          EP_FIELD(x25519_public_key, "x25519PublicKey").skip_if_none(),
          EP_FIELD(agent_build, "agentBuild").skip_if_none(),
          EP_FIELD(agent_commit, "agentCommit").skip_if_none(),
          EP_FIELD(agent_version, "agentVersion").skip_if_none(),
          EP_FIELD(supervisor_build, "supervisorBuild").skip_if_none(),
          EP_FIELD(ui_build, "uiBuild").skip_if_none(),
          EP_FIELD(sync_capabilities, "syncCapabilities"),
          EP_FIELD(signaling_connected, "signalingConnected").skip_if_none(),
          EP_FIELD(epk_pinned_fingerprint, "epkPinnedFingerprint"));

// What identifies this endpoint in a heartbeat; everything but the addresses is fixed for a run.
struct HeartbeatInputs {
  std::string endpoint_id;
  std::filesystem::path config_path;
  std::string peer_id;
  std::string ed25519_public_key;         // standard Base64
  std::string x25519_public_key;          // standard Base64
  std::vector<std::string> listen_addrs;  // the node's current listen addresses, in its order
  bool signaling_connected = false;
};

struct HeartbeatResult {
  std::vector<cloud::PendingTransfer> pending_transfers;
  std::optional<std::vector<cloud::HeartbeatSyncPair>> sync_pairs;
  std::optional<std::vector<cloud::HeartbeatShare>> shares;
  std::optional<std::string> epk_public_key;
  std::optional<std::vector<cloud::HeartbeatInboundSyncPair>> inbound_sync_pairs;
  std::vector<crypto::EpkTaskAuthV1> file_request_revocations;
  std::optional<cloud::UpdateHint> update_available;
  std::optional<std::string> org_name;
  std::optional<std::string> org_id;

  bool succeeded = false;
  bool endpoint_deleted = false;
  bool unauthorized = false;
  bool binding_invalid = false;
  bool api_incompatible = false;
  bool epk_in_force = false;  // "epkRequired" true, or "epkPublicKey" present
};

// The request body for |inputs|: reads "config.toml" afresh for the pinned fingerprint and the
// web-interface build id from |ui_build| (none leaves "uiBuild" out).
HeartbeatRequest build_heartbeat_request(const HeartbeatInputs& inputs,
                                         std::optional<std::string> ui_build);

// How a heartbeat that ended the start-up's retries counts in the connectivity tracker: a
// cloud that could not be reached at start shows as degraded, not as connected.
HeartbeatOutcome startup_heartbeat_outcome(const HeartbeatResult& result);

// Interprets one answer of the heartbeat operation (the pure half of send_heartbeat), logging
// what it finds and applying the speed policy of a successful answer.
HeartbeatResult interpret_heartbeat_answer(
    const cloud::ApiResult<codec::ApiResponse<cloud::HeartbeatResponse>>& answer,
    const std::string& endpoint_id);

// Sends one heartbeat through |client| and classifies the answer; the request is built (its
// files read) on |pool|.
// REQUIRES: |client| and |pool| outlive the call.
boost::asio::awaitable<HeartbeatResult> send_heartbeat(const cloud::ApiClient& client,
                                                       HeartbeatInputs inputs, BlockingPool& pool);

// GET "<base without trailing slashes>/api/health" without credential on a fresh client with a
// 10 s limit for the whole request: true exactly for a status 200..299. Failures are logged as
// warnings and give false.
boost::asio::awaitable<bool> cross_check_auth_failure(std::string base_url);

// Removes the endpoint's cloud identity from "config.toml", keeping the device identity and the
// pinned organisation key; logs the "[UNPAIR-TRACE]" line first. Failures are logged.
void clear_endpoint_credentials(const std::filesystem::path& config_path,
                                const std::string& endpoint_id);

}  // namespace tarnbeck::agent
