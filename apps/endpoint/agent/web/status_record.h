// OVERVIEW: the agent's status record, the "data" of GET "/api/status" on both local HTTP
// servers, with its key order and omission rules, and the cloud web application's URL.
//
// Keys the reader may miss (written only when set): "commit" and "commit_date" when not empty;
// "setup_mode", "pairing_window_open", "draining" and "epkPending" only when true; the optional
// objects and texts only when present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/datachannel/udp_buffer_status.h"
#include "core/updater/manifest.h"

namespace tarnbeck::agent::web {

struct ConnectivityStatus {
  std::string state;  // "connected", "degraded", "dormant", "auth_failed"
  std::uint32_t consecutive_failures = 0;
  std::uint64_t next_retry_in_secs = 0;
  std::optional<std::uint64_t> last_success_secs_ago;  // written as null when none
  std::optional<std::uint64_t> last_attempt_secs_ago;  // written as null when none
  std::uint64_t in_current_state_for_secs = 0;
};
EP_RECORD(ConnectivityStatus, EP_FIELD(state, "state"),
          EP_FIELD(consecutive_failures, "consecutive_failures"),
          EP_FIELD(next_retry_in_secs, "next_retry_in_secs"),
          EP_FIELD(last_success_secs_ago, "last_success_secs_ago"),
          EP_FIELD(last_attempt_secs_ago, "last_attempt_secs_ago"),
          EP_FIELD(in_current_state_for_secs, "in_current_state_for_secs"));

// The staged agent update the supervisor announces in "pending-update.json".
struct PendingAgentUpdate {
  std::string build;
  std::string downloaded_at;
  std::optional<std::string> max_wait_until;
  bool operator==(const PendingAgentUpdate&) const = default;
};
EP_RECORD(PendingAgentUpdate, codec::kObjectOnly, EP_FIELD(build, "build"),
          EP_FIELD(downloaded_at, "downloadedAt"),
          EP_FIELD(max_wait_until, "maxWaitUntil").skip_if_none());

// The notice of the last applied agent update ("notice" of "update-notice.json").
struct RecentUpdate {
  std::string from_build;
  std::string to_build;
  std::string applied_at;
  bool operator==(const RecentUpdate&) const = default;
};
EP_RECORD(RecentUpdate, codec::kObjectOnly, EP_FIELD(from_build, "fromBuild"),
          EP_FIELD(to_build, "toBuild"), EP_FIELD(applied_at, "appliedAt"));

// "update-notice.json": the build that last started and the notice not yet acknowledged.
// Read strictly: anything but an object (the array form included), a missing required key, a
// value of the wrong type or a repeated key makes the whole file unreadable (an optional key may
// be null).
struct UpdateNoticeFile {
  std::optional<std::string> last_build;
  std::optional<RecentUpdate> notice;
  bool operator==(const UpdateNoticeFile&) const = default;
};
EP_RECORD(UpdateNoticeFile, codec::kObjectOnly, EP_FIELD(last_build, "lastBuild").skip_if_none(),
          EP_FIELD(notice, "notice").skip_if_none());

struct StatusSnapshot {
  std::string build;
  std::string version;
  std::string commit;
  std::string commit_date;
  std::uint64_t uptime_secs = 0;
  std::string endpoint_id;
  std::string peer_id;
  bool signaling_connected = false;
  std::uint64_t webrtc_connections = 0;
  bool logged_in = false;
  bool authenticated = false;
  bool setup_mode = false;
  bool pairing_window_open = false;
  std::string first_pair_gate = "none";
  std::string platform = "linux";
  std::vector<std::string> capabilities;
  std::optional<std::string> ui_build;
  std::optional<nlohmann::json> ui_update_available;
  std::optional<updater::UiDownloadProgress> ui_download;
  std::string cloud_app_url;
  std::uint64_t active_transfers = 0;
  std::uint64_t active_sync_runs = 0;
  std::optional<std::string> update_hint;
  std::optional<ConnectivityStatus> connectivity;
  bool draining = false;
  std::optional<PendingAgentUpdate> pending_agent_update;
  std::optional<RecentUpdate> recent_update;
  std::optional<datachannel::UdpBufferOptimizationStatus> udp_buffer_optimization;
  bool epk_pending = false;
  std::optional<std::string> epk_pending_fingerprint;
  std::optional<std::string> web_ui_error;  // why the web interface is not served, if it is not
};
EP_RECORD(StatusSnapshot, EP_FIELD(build, "build"), EP_FIELD(version, "version"),
          EP_FIELD(commit, "commit").skip_if_empty(),
          EP_FIELD(commit_date, "commit_date").skip_if_empty(),
          EP_FIELD(uptime_secs, "uptime_secs"), EP_FIELD(endpoint_id, "endpoint_id"),
          EP_FIELD(peer_id, "peer_id"), EP_FIELD(signaling_connected, "signaling_connected"),
          EP_FIELD(webrtc_connections, "webrtc_connections"), EP_FIELD(logged_in, "logged_in"),
          EP_FIELD(authenticated, "authenticated"),
          EP_FIELD(setup_mode, "setup_mode").skip_if_false(),
          EP_FIELD(pairing_window_open, "pairing_window_open").skip_if_false(),
          EP_FIELD(first_pair_gate, "first_pair_gate"), EP_FIELD(platform, "platform"),
          EP_FIELD(capabilities, "capabilities"), EP_FIELD(ui_build, "ui_build").skip_if_none(),
          EP_FIELD(ui_update_available, "uiUpdateAvailable").skip_if_none(),
          EP_FIELD(ui_download, "uiDownload").skip_if_none(),
          EP_FIELD(cloud_app_url, "cloudAppUrl"), EP_FIELD(active_transfers, "active_transfers"),
          EP_FIELD(active_sync_runs, "active_sync_runs"),
          EP_FIELD(update_hint, "update_hint").skip_if_none(),
          EP_FIELD(connectivity, "connectivity").skip_if_none(),
          EP_FIELD(draining, "draining").skip_if_false(),
          EP_FIELD(pending_agent_update, "pendingAgentUpdate").skip_if_none(),
          EP_FIELD(recent_update, "recentUpdate").skip_if_none(),
          EP_FIELD(udp_buffer_optimization, "udpBufferOptimization").skip_if_none(),
          EP_FIELD(epk_pending, "epkPending").skip_if_false(),
          EP_FIELD(epk_pending_fingerprint, "epkPendingFingerprint").skip_if_none(),
          EP_FIELD(web_ui_error, "web_ui_error").skip_if_none());

// "web_ui", "shares", "transfers", "filesystem_browse".
std::vector<std::string> web_capabilities();

// |api_url| with "://api." turned into "://app." and then "://api-" into "://app-".
std::string cloud_app_url(std::string_view api_url);

// The build of the installed web-interface bundle: ".build" in |ui_dir| trimmed of white space
// (empty when blank); none when the file is missing, unreadable or not UTF-8. Reads the disk.
std::optional<std::string> installed_ui_build(const std::filesystem::path& ui_dir);

}  // namespace tarnbeck::agent::web
