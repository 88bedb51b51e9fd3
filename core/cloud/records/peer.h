// OVERVIEW: the records that describe another endpoint of the account.
//
//   PeerInfo   one side of a transfer task ("sourcePeer", "targetPeer"): read from the signaling
//              message and the journal of pending peer-to-peer transfers, written back with its
//              task. Written with all five keys in declared order, an absent peer id or key as
//              null. Only "endpointId" is required (also in the array form).
//   Endpoint   the cloud's full endpoint record: element of GET "/api/endpoints/peers", data of
//              PATCH "/api/endpoints/{id}", "endpoint" of EndpointStatusResponse. Its
//              "multiaddrs" is ONE text holding a JSON array (a JSON array there is refused);
//              users parse it themselves. endpoint_value() gives the local API's JSON value:
//              all fifteen keys, absent ones null, keys in ascending byte order.
//
// No value is checked beyond its JSON type: ids, keys and addresses are the users' to check.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct PeerInfo {
  std::string endpoint_id;
  std::string endpoint_name;
  std::optional<std::string> peer_id;
  std::vector<std::string> multiaddrs;
  std::optional<std::string> x25519_public_key;  // standard base64 of 32 bytes
  bool operator==(const PeerInfo&) const = default;
};
EP_RECORD(PeerInfo, EP_FIELD(endpoint_id, "endpointId"),
          EP_FIELD(endpoint_name, "endpointName").defaulted(),
          EP_FIELD(peer_id, "peerId").defaulted(), EP_FIELD(multiaddrs, "multiaddrs").defaulted(),
          EP_FIELD(x25519_public_key, "x25519PublicKey").defaulted());

struct Endpoint {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type;
  std::string status;  // "online" marks it reachable
  std::optional<std::string> public_key;
  std::optional<std::string> x25519_public_key;
  std::optional<std::string> machine_id;
  std::optional<std::string> last_seen;
  std::string created_at;
  bool onboarding_skipped = false;
  std::optional<std::string> peer_id;
  std::optional<std::string> epk_peer_challenge;
  std::optional<std::string> epk_peer_signature;
  std::optional<std::string> multiaddrs;  // the text of a JSON array of multiaddresses
  bool operator==(const Endpoint&) const = default;
};
EP_RECORD(Endpoint, EP_FIELD(id, "id"), EP_FIELD(user_id, "userId"), EP_FIELD(name, "name"),
          EP_FIELD(type, "type"), EP_FIELD(status, "status"), EP_FIELD(public_key, "publicKey"),
          EP_FIELD(x25519_public_key, "x25519PublicKey").defaulted(),
          EP_FIELD(machine_id, "machineId"), EP_FIELD(last_seen, "lastSeen"),
          EP_FIELD(created_at, "createdAt"),
          EP_FIELD(onboarding_skipped, "onboardingSkipped").defaulted(),
          EP_FIELD(peer_id, "peerId").defaulted(),
          EP_FIELD(epk_peer_challenge, "epkPeerChallenge").defaulted(),
          EP_FIELD(epk_peer_signature, "epkPeerSignature").defaulted(),
          EP_FIELD(multiaddrs, "multiaddrs").defaulted());

// The JSON value of an endpoint as the local web API answers with it (keys sorted, absent
// optionals null). Never fails.
nlohmann::json endpoint_value(const Endpoint& e);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::PeerInfo)
EP_CODEC_EXTERN(tarnbeck::cloud::Endpoint)
