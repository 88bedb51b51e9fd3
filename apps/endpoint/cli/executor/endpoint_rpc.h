// OVERVIEW: requests to another endpoint's agent, relayed by the cloud:
// POST "/api/endpoints/<id>/request" with {"protocol", "request"}. When the organisation locks
// its endpoints ("ENDPOINT_LOCK_REQUIRED"), the request is signed with the automation token
// and sent once more with "epkAuth"; the signature covers the endpoint id, the protocol and the
// request itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct RemoteFileEntry {
  std::string name;
  bool folder = false;
  std::optional<std::uint64_t> size;
  bool operator==(const RemoteFileEntry&) const = default;
};

// The whole body of a 2xx answer. Errors: the executor's ("Failed to reach", "Not signed in",
// "API error"), the local-signing text without a token, the token's decoding errors.
Result<nlohmann::json> call_endpoint_rpc(const config::LocationContext& ctx,
                                         std::string_view endpoint_id, std::string_view protocol,
                                         const nlohmann::json& request);

// One listing of a share folder on another endpoint. Errors: those of call_endpoint_rpc,
// "Browse returned no data", the agent's own error text (else "Unknown browse error"),
// "Browse returned no file list".
Result<std::vector<RemoteFileEntry>> browse_remote_share(const config::LocationContext& ctx,
                                                         std::string_view endpoint_id,
                                                         std::string_view share_id,
                                                         std::string_view path);

// The entries of a browse answer's "data" (the agent's BrowseResponse), as above.
Result<std::vector<RemoteFileEntry>> entries_of_browse_answer(const nlohmann::json& answer);

// One element of "files": none without a text "name".
std::optional<RemoteFileEntry> browse_file_entry(const nlohmann::json& element);

}  // namespace tarnbeck::cli
