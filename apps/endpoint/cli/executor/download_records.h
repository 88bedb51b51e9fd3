// OVERVIEW: records this program reads from the agent's local status answer and from the
// download service, and the share labels of the interactive copy prompts. The agent build
// manifest's PlatformBuild and the slot state UpdateState are core/updater's records, shared
// with the agent.
//
// Reading follows the strict record rules (core/codec): unknown members skipped, a repeated
// member refused, a missing required member or one of the wrong type refused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cli {

// One desktop build of "downloads.json": "size" 0 when missing (null is refused).
struct DesktopBuild {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const DesktopBuild&) const = default;
};
EP_RECORD(DesktopBuild, EP_FIELD(url, "url"), EP_FIELD(sha256, "sha256"),
          EP_FIELD(size, "size").defaulted());

// The envelope of the agent's GET /api/status answer; "data" absent or null: none.
struct StatusResponse {
  bool success = false;
  std::optional<nlohmann::json> data;
  bool operator==(const StatusResponse&) const = default;
};
EP_RECORD(StatusResponse, EP_FIELD(success, "success"), EP_FIELD(data, "data"));

// The one member diagnostics read of the interface bundle's and the agent builds' manifests.
struct BuildManifest {
  std::string build;  // empty when missing; null is refused
  bool operator==(const BuildManifest&) const = default;
};
EP_RECORD(BuildManifest, EP_FIELD(build, "build").defaulted());

// One (label, detail) per share: the share's "name" (else "?") and "(" + "localPath" + ")".
std::vector<std::pair<std::string, std::string>> share_choices(
    const std::vector<nlohmann::json>& shares);

}  // namespace tarnbeck::cli
