// OVERVIEW: the records in which the agent tells what its sync runs are doing: run phases, file
// states, the run descriptor (the live view and the source of "sync-progress"), file rows and
// pages, the file-list query, and the events run code reports (SyncActivityEvent). Every
// relative path of these records has passed validate_activity_path.
//
// JSON forms keep their key order and write absent optional values as null (the descriptor's 32
// keys, the file row's 10). Instants are UTC; their text form is RFC 3339 with "Z" and 0, 3, 6
// or 9 fraction digits, the fewest that show every non-zero digit.
//
// Pure; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/clock.h"
#include "core/cloud/records/sync_report.h"
#include "core/sync/engine/sync_pair.h"

namespace tarnbeck::sync {

// The phases, file states, directions and roles are the cloud records' own enumerations.
using cloud::SyncFileDirection;
using cloud::SyncFileState;
using cloud::SyncLocalRole;
using cloud::SyncRunPhase;

std::string_view sync_phase_name(SyncRunPhase phase);
std::string_view file_state_name(SyncFileState state);
std::optional<SyncFileState> parse_file_state(std::string_view text);
std::string_view file_direction_name(SyncFileDirection direction);
std::string_view local_role_name(SyncLocalRole role);

// Phase index below 8 ("queued" to "verifying").
bool is_active_phase(SyncRunPhase phase);
// "preparing", "transferring" or "verifying".
bool is_in_progress(SyncFileState state);
// "queued" or in progress.
bool is_unfinished(SyncFileState state);

// RFC 3339 UTC text with the fewest of 0, 3, 6, 9 fraction digits.
std::string activity_time_text(WallTime t);

// The normalised path ("\" becomes "/"), or the refusal: "sync activity path must be non-empty
// UTF-8 without NUL", "sync activity path must be relative", "sync activity path contains an
// unsafe component".
std::variant<std::string, std::string> validate_activity_path(std::string_view path);
// Index 0 of the variant above holds the path, index 1 the refusal.
inline bool is_valid_path(const std::variant<std::string, std::string>& v) {
  return v.index() == 0;
}

struct SyncPlannedFile {
  std::string relative_path;
  std::uint64_t size = 0;
  bool size_known = false;
  SyncFileDirection direction = SyncFileDirection::kSend;
  bool operator==(const SyncPlannedFile&) const = default;
};

// A planned file of known size, or the path's refusal.
std::variant<SyncPlannedFile, std::string> planned_file_with_size(std::string_view path,
                                                                  std::uint64_t size,
                                                                  SyncFileDirection direction);
std::variant<SyncPlannedFile, std::string> planned_file_without_size(std::string_view path,
                                                                     SyncFileDirection direction);

struct SyncRunDescriptor {
  std::string sync_pair_id;
  std::string run_id;
  SyncMethod method = SyncMethod::kP2p;
  SyncDirection direction = SyncDirection::kPush;
  SyncLocalRole local_role = SyncLocalRole::kSource;
  std::optional<std::string> source_endpoint_id;
  std::optional<std::string> target_endpoint_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> target_share_name;
  std::optional<std::string> source_endpoint_name;
  std::optional<std::string> target_endpoint_name;
  SyncRunPhase phase = SyncRunPhase::kQueued;
  WallTime started_at;
  WallTime updated_at;
  std::uint64_t planned_files = 0;
  bool plan_truncated = false;
  std::uint64_t completed_files = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t planned_bytes = 0;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> eta_seconds;
  std::uint64_t planned_receive_files = 0;
  std::uint64_t completed_receive_files = 0;
  std::uint64_t planned_receive_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> received_bytes_per_second;
  std::optional<std::uint64_t> receive_eta_seconds;
  std::vector<std::string> active_files;
  std::optional<std::string> error;
  bool rows_evicted = false;
  bool operator==(const SyncRunDescriptor&) const = default;
};
nlohmann::ordered_json to_json(const SyncRunDescriptor& d);

struct SyncFileSnapshot {
  std::uint64_t index = 0;
  std::string relative_path;
  std::uint64_t size_bytes = 0;
  bool size_known = false;
  SyncFileDirection direction = SyncFileDirection::kSend;
  SyncFileState state = SyncFileState::kQueued;
  std::uint64_t bytes_transferred = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> error;
  WallTime updated_at;
  bool operator==(const SyncFileSnapshot&) const = default;
};
nlohmann::ordered_json to_json(const SyncFileSnapshot& f);

struct SyncFilePage {
  std::string run_id;
  std::vector<SyncFileSnapshot> items;
  std::optional<std::uint64_t> next_cursor;
};
nlohmann::ordered_json to_json(const SyncFilePage& p);

struct SyncFileQuery {
  std::uint64_t cursor = 0;
  std::uint64_t limit = 0;  // 0 means 100; at most 200
  std::optional<SyncFileState> state;
  std::optional<std::string> q;
};

// What run code reports. Every event names its run by activity id and carries its time.
struct RunStarted {
  std::string sync_pair_id;
  SyncMethod method = SyncMethod::kP2p;
  SyncDirection direction = SyncDirection::kPush;
  SyncLocalRole local_role = SyncLocalRole::kSource;
  std::optional<std::string> source_endpoint_id;
  std::optional<std::string> target_endpoint_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> target_share_name;
  std::optional<std::string> source_endpoint_name;
  std::optional<std::string> target_endpoint_name;
};
struct PhaseChanged {
  SyncRunPhase phase = SyncRunPhase::kQueued;
};
struct LeaseSet {
  std::uint64_t seconds = 0;  // 0 removes the lease
};
struct FilesPlanned {
  std::vector<SyncPlannedFile> files;
};
struct FileUpdated {
  std::uint64_t index = 0;
  SyncFileState state = SyncFileState::kQueued;
  std::uint64_t bytes = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> error;
};
struct FileUpdatedByPath {
  std::string relative_path;
  SyncFileState state = SyncFileState::kQueued;
  std::uint64_t bytes = 0;
  std::uint32_t retry_count = 0;
  std::optional<std::string> error;
};
struct BytesTransferred {
  std::uint64_t bytes = 0;
};
struct RunFinished {
  SyncRunPhase phase = SyncRunPhase::kCompleted;
  std::optional<std::string> error;
};

struct SyncActivityEvent {
  std::string activity_id;
  WallTime at;
  std::variant<RunStarted, PhaseChanged, LeaseSet, FilesPlanned, FileUpdated, FileUpdatedByPath,
               BytesTransferred, RunFinished>
      body;
};

}  // namespace tarnbeck::sync
