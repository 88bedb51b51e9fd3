// OVERVIEW: what the cloud says about an existing endpoint.
//
//   EndpointStatusResponse  data of GET "/api/endpoints/status/{id}": the full Endpoint, its
//                           shares (required, may be empty) and "shouldShowOnboarding" (required)
//   HeartbeatEndpointState  "endpoint" of the heartbeat answer (keys id, name, type, status;
//                           only "type")
//   HeartbeatSpeedPolicy    "speed" of the heartbeat answer: ceiling in bytes per second (none
//                           or 0: no ceiling) and the tier name; both may be left off in the
//                           array form
//   UpdateHint              "updateAvailable" of the heartbeat answer
//
// EndpointSummary (share list) is in share.h; the body of PATCH "/api/endpoints/{id}"
// (EndpointUpdateRequest) is in request_bodies.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/records/peer.h"
#include "core/cloud/records/share.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct EndpointStatusResponse {
  Endpoint endpoint;
  std::vector<Share> shares;
  bool should_show_onboarding = false;
  bool operator==(const EndpointStatusResponse&) const = default;
};
EP_RECORD(EndpointStatusResponse, EP_FIELD(endpoint, "endpoint"), EP_FIELD(shares, "shares"),
          EP_FIELD(should_show_onboarding, "shouldShowOnboarding"));

struct HeartbeatEndpointState {
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  bool operator==(const HeartbeatEndpointState&) const = default;
};
EP_RECORD(HeartbeatEndpointState, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(type, "type"), EP_FIELD(status, "status"));

struct HeartbeatSpeedPolicy {
  std::optional<std::uint64_t> max_bytes_per_sec;  // none or 0: no ceiling
  std::optional<std::string> tier;                 // shown in the log only
  bool operator==(const HeartbeatSpeedPolicy&) const = default;
};
EP_RECORD(HeartbeatSpeedPolicy, EP_FIELD(max_bytes_per_sec, "maxBytesPerSec").defaulted(),
          EP_FIELD(tier, "tier").defaulted());

struct UpdateHint {
  std::string build;
  std::string manifest_url;
  bool operator==(const UpdateHint&) const = default;
};
EP_RECORD(UpdateHint, EP_FIELD(build, "build"), EP_FIELD(manifest_url, "manifestUrl"));

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::EndpointStatusResponse)
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatEndpointState)
EP_CODEC_EXTERN(tarnbeck::cloud::HeartbeatSpeedPolicy)
EP_CODEC_EXTERN(tarnbeck::cloud::UpdateHint)
