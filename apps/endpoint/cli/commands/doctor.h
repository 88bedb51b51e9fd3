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

// The agent's status as the report reads it. Every member may be absent (empty, 0, false or
// none); null is refused except for the optional texts. Counts take only whole numbers from 0
// to 2^64-1.
struct StatusData {
  std::string build;
  std::string commit;
  std::string commit_date;
  std::uint64_t uptime_secs = 0;
  std::string peer_id;
  bool signaling_connected = false;
  std::uint64_t webrtc_connections = 0;
  std::string platform;
  std::optional<std::string> ui_build;
  std::uint64_t active_transfers = 0;
  std::uint64_t active_sync_runs = 0;
  std::string endpoint_id;
  bool epk_pending = false;
  std::optional<std::string> epk_pending_fingerprint;
  std::optional<std::string> web_ui_error;  // why the web interface is not served
  bool operator==(const StatusData&) const = default;
};
EP_RECORD(StatusData, EP_FIELD(build, "build").defaulted(), EP_FIELD(commit, "commit").defaulted(),
          EP_FIELD(commit_date, "commit_date").defaulted(),
          EP_FIELD(uptime_secs, "uptime_secs").defaulted(),
          EP_FIELD(peer_id, "peer_id").defaulted(),
          EP_FIELD(signaling_connected, "signaling_connected").defaulted(),
          EP_FIELD(webrtc_connections, "webrtc_connections").defaulted(),
          EP_FIELD(platform, "platform").defaulted(), EP_FIELD(ui_build, "ui_build"),
          EP_FIELD(active_transfers, "active_transfers").defaulted(),
          EP_FIELD(active_sync_runs, "active_sync_runs").defaulted(),
          EP_FIELD(endpoint_id, "endpoint_id").defaulted(),
          EP_FIELD(epk_pending, "epkPending").defaulted(),
          EP_FIELD(epk_pending_fingerprint, "epkPendingFingerprint"),
          EP_FIELD(web_ui_error, "web_ui_error"));

// The envelope of the agent's GET /api/status answer: "data" absent or null: none.
struct StatusResponse {
  bool success = false;
  std::optional<StatusData> data;
  bool operator==(const StatusResponse&) const = default;
};
EP_RECORD(StatusResponse, EP_FIELD(success, "success"), EP_FIELD(data, "data"));

// The lines the running agent's status answer (JSON text) gives; none when it is not a valid
// answer or has no "data".
std::optional<std::string> status_lines(std::string_view body);

}  // namespace tarnbeck::cli
