// OVERVIEW: `tarnbeck doctor [--fix]`: a report of this machine's installation on standard
// output (configuration, builds of the command line, the agent slots and the web-interface
// bundle, the running agent, the builds the cloud offers) and, with --fix, the safe repairs:
// the rejected-build markers cleared and a supervisor lock removed when the process it names is
// gone and the file did not change meanwhile.
//
// Nothing here fails the command: every problem becomes a line of the report. Requests are
// bounded: the local status 3 s, each cloud document 5 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// Writes the report (and the repair with |fix|) to |out|.
void run_doctor(const config::LocationContext& ctx, std::string_view run_api_url, bool fix,
                const TextSink& out);

// The repair lines for the slot root |slots_root| and the lock in |state_dir|.
void doctor_fix(const std::filesystem::path& slots_root, const std::filesystem::path& state_dir,
                const TextSink& out);

// "59s", "1m 0s", "1h 0m", "1d 0h 0m".
std::string format_uptime(std::uint64_t seconds);

// The file's text without surrounding white space; none when missing, unreadable or blank.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& path);

// True while |path| can be read and its trimmed text equals |text| trimmed.
bool file_content_unchanged(const std::filesystem::path& path, std::string_view text);

// The records below are read as JSON objects only (never in the positional-array form):
// unknown members skipped, a repeated member refused, a missing required member or one of the
// wrong type refused.

// The one member the report reads of the interface bundle's and the agent builds' manifests:
// empty when missing; null is refused.
struct BuildManifest {
  std::string build;
  bool operator==(const BuildManifest&) const = default;
};
EP_RECORD(BuildManifest, EP_FIELD(build, "build").defaulted());

// The "build" of a published manifest (JSON text). Errors (kCorrupt): the reader's, "expected a
// JSON object".
Result<std::string> manifest_build(std::string_view text);

// The envelope of the agent's GET /api/status answer: "data" absent or null: none.
struct StatusResponse {
  bool success = false;
  std::optional<nlohmann::json> data;
  bool operator==(const StatusResponse&) const = default;
};
EP_RECORD(StatusResponse, EP_FIELD(success, "success"), EP_FIELD(data, "data"));

// The lines the running agent's status answer (JSON text) gives; none when it is not a valid
// answer or has no "data".
std::optional<std::string> status_lines(std::string_view body);

}  // namespace tarnbeck::cli
