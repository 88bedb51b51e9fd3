// OVERVIEW: the cloud's share records.
//
//   Share              data of POST "/api/shares" and PATCH "/api/shares/{id}"; element of the
//                      lists of GET "/api/shares/endpoint/{id}" and of EndpointStatusResponse
//   EndpointSummary    the endpoint beside a share in the share list (keys id, name, type,
//                      status; only "type", never "endpoint_type")
//   ShareWithEndpoint  element of GET "/api/shares": the keys of Share at its own level and an
//   (ShareListEntry)   optional "endpoint" (absent or null: none; twice: refused); object form
//                      only
//
// The request bodies that create or change a share are in request_bodies.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct Share {
  std::string id;
  std::string endpoint_id;
  std::string user_id;
  std::string name;
  std::string local_path;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> used_bytes;
  std::string status;
  bool is_default = false;
  std::optional<std::string> last_synced_at;  // the cloud's text, not parsed
  std::string created_at;                     // the cloud's text, not parsed
  bool operator==(const Share&) const = default;
};
EP_RECORD(Share, EP_FIELD(id, "id"), EP_FIELD(endpoint_id, "endpointId"),
          EP_FIELD(user_id, "userId"), EP_FIELD(name, "name"), EP_FIELD(local_path, "localPath"),
          EP_FIELD(total_bytes, "totalBytes"), EP_FIELD(used_bytes, "usedBytes"),
          EP_FIELD(status, "status"), EP_FIELD(is_default, "isDefault").defaulted(),
          EP_FIELD(last_synced_at, "lastSyncedAt"), EP_FIELD(created_at, "createdAt"));

struct EndpointSummary {
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  bool operator==(const EndpointSummary&) const = default;
};
EP_RECORD(EndpointSummary, EP_FIELD(id, "id"), EP_FIELD(name, "name"), EP_FIELD(type, "type"),
          EP_FIELD(status, "status"));

struct ShareWithEndpoint {
  Share share;
  std::optional<EndpointSummary> endpoint;
  bool operator==(const ShareWithEndpoint&) const = default;
};
EP_RECORD(ShareWithEndpoint, EP_FLATTEN(share), EP_FIELD(endpoint, "endpoint"));

// One element of the cloud's share list; the same record under the name the list readers use.
using ShareListEntry = ShareWithEndpoint;

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::Share)
EP_CODEC_EXTERN(tarnbeck::cloud::EndpointSummary)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareWithEndpoint)
