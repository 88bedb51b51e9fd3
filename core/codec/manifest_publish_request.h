// OVERVIEW: ManifestPublishRequest, the body of POST "/api/sync/manifests/publish": a new
// manifest version of a sync pair lies in the object store.
//
// Written as a request body: keys in ascending byte order ("endpointId", "payloadPrefix",
// "r2Key", "syncPairId", "version"), "payloadPrefix" left out when none, the version in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::codec {

struct ManifestPublishRequest {
  std::string sync_pair_id;
  std::string endpoint_id;
  std::uint64_t version = 0;
  std::string r2_key;
  std::optional<std::string> payload_prefix;
  bool operator==(const ManifestPublishRequest&) const = default;
};
EP_RECORD(ManifestPublishRequest, kRequestBody, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(endpoint_id, "endpointId"), EP_FIELD(version, "version"),
          EP_FIELD(r2_key, "r2Key"), EP_FIELD(payload_prefix, "payloadPrefix"));

}  // namespace tarnbeck::codec
