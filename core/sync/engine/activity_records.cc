#include "core/sync/engine/activity_records.h"

#include <array>

namespace tarnbeck::sync {
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 11> kPhaseNames = {
    "queued",   "scanning",  "connecting", "planning", "transferring", "applying",
    "deleting", "verifying", "completed",  "failed",   "cancelled"};
constexpr std::array<std::string_view, 7> kFileStateNames = {
    "queued", "preparing", "transferring", "verifying", "completed", "failed", "skipped"};

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

std::string_view sync_phase_name(SyncRunPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}
std::string_view file_state_name(SyncFileState state) {
  return kFileStateNames[static_cast<std::size_t>(state)];
}
std::optional<SyncFileState> parse_file_state(std::string_view text) {
  for (std::size_t i = 0; i < kFileStateNames.size(); ++i) {
    if (kFileStateNames[i] == text) return static_cast<SyncFileState>(i);
  }
  return std::nullopt;
}
std::string_view file_direction_name(SyncFileDirection direction) {
  switch (direction) {
    case SyncFileDirection::kReceive:
      return "receive";
    case SyncFileDirection::kDelete:
      return "delete";
    case SyncFileDirection::kSend:
      break;
  }
  return "send";
}
std::string_view local_role_name(SyncLocalRole role) {
  return role == SyncLocalRole::kTarget ? "target" : "source";
}

bool is_active_phase(SyncRunPhase phase) { return static_cast<int>(phase) < 8; }
bool is_in_progress(SyncFileState state) {
  return state == SyncFileState::kPreparing || state == SyncFileState::kTransferring ||
         state == SyncFileState::kVerifying;
}
bool is_unfinished(SyncFileState state) {
  return state == SyncFileState::kQueued || is_in_progress(state);
}

std::string activity_time_text(WallTime t) { return cloud::live_view_time_text(t); }

std::variant<std::string, std::string> validate_activity_path(std::string_view path) {
  using V = std::variant<std::string, std::string>;
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return V(std::in_place_index<1>, "sync activity path must be non-empty UTF-8 without NUL");
  }
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.front() == '/' || (p.size() >= 2 && p[1] == ':')) {
    return V(std::in_place_index<1>, "sync activity path must be relative");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view part = std::string_view(p).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return V(std::in_place_index<1>, "sync activity path contains an unsafe component");
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return V(std::in_place_index<0>, std::move(p));
}

std::variant<SyncPlannedFile, std::string> planned_file_with_size(std::string_view path,
                                                                  std::uint64_t size,
                                                                  SyncFileDirection direction) {
  auto v = validate_activity_path(path);
  if (v.index() == 1) return std::get<1>(std::move(v));
  return SyncPlannedFile{std::get<0>(std::move(v)), size, true, direction};
}

std::variant<SyncPlannedFile, std::string> planned_file_without_size(std::string_view path,
                                                                     SyncFileDirection direction) {
  auto v = validate_activity_path(path);
  if (v.index() == 1) return std::get<1>(std::move(v));
  return SyncPlannedFile{std::get<0>(std::move(v)), 0, false, direction};
}

ordered_json to_json(const SyncRunDescriptor& d) {
  ordered_json j = ordered_json::object();
  j["syncPairId"] = d.sync_pair_id;
  j["runId"] = d.run_id;
  j["method"] = sync_method_name(d.method);
  j["direction"] = sync_direction_name(d.direction);
  j["localRole"] = local_role_name(d.local_role);
  j["sourceEndpointId"] = or_null(d.source_endpoint_id);
  j["targetEndpointId"] = or_null(d.target_endpoint_id);
  j["sourceShareName"] = or_null(d.source_share_name);
  j["targetShareName"] = or_null(d.target_share_name);
  j["sourceEndpointName"] = or_null(d.source_endpoint_name);
  j["targetEndpointName"] = or_null(d.target_endpoint_name);
  j["phase"] = sync_phase_name(d.phase);
  j["startedAt"] = activity_time_text(d.started_at);
  j["updatedAt"] = activity_time_text(d.updated_at);
  j["plannedFiles"] = d.planned_files;
  j["planTruncated"] = d.plan_truncated;
  j["completedFiles"] = d.completed_files;
  j["failedFiles"] = d.failed_files;
  j["skippedFiles"] = d.skipped_files;
  j["plannedBytes"] = d.planned_bytes;
  j["bytesTransferred"] = d.bytes_transferred;
  j["bytesPerSecond"] = or_null(d.bytes_per_second);
  j["etaSeconds"] = or_null(d.eta_seconds);
  j["plannedReceiveFiles"] = d.planned_receive_files;
  j["completedReceiveFiles"] = d.completed_receive_files;
  j["plannedReceiveBytes"] = d.planned_receive_bytes;
  j["receivedBytes"] = d.received_bytes;
  j["receivedBytesPerSecond"] = or_null(d.received_bytes_per_second);
  j["receiveEtaSeconds"] = or_null(d.receive_eta_seconds);
  j["activeFiles"] = d.active_files;
  j["error"] = or_null(d.error);
  j["rowsEvicted"] = d.rows_evicted;
  return j;
}

ordered_json to_json(const SyncFileSnapshot& f) {
  ordered_json j = ordered_json::object();
  j["index"] = f.index;
  j["relativePath"] = f.relative_path;
  j["sizeBytes"] = f.size_bytes;
  j["sizeKnown"] = f.size_known;
  j["direction"] = file_direction_name(f.direction);
  j["state"] = file_state_name(f.state);
  j["bytesTransferred"] = f.bytes_transferred;
  j["retryCount"] = f.retry_count;
  j["error"] = or_null(f.error);
  j["updatedAt"] = activity_time_text(f.updated_at);
  return j;
}

ordered_json to_json(const SyncFilePage& p) {
  ordered_json j = ordered_json::object();
  j["runId"] = p.run_id;
  ordered_json items = ordered_json::array();
  for (const auto& f : p.items) items.push_back(to_json(f));
  j["items"] = std::move(items);
  j["nextCursor"] = or_null(p.next_cursor);
  return j;
}

}  // namespace tarnbeck::sync
