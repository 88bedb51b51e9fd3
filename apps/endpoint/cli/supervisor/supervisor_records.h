// OVERVIEW: what the supervisor reads from and writes for the running agent: the status answer
// of GET /api/status as the watch reads it and "pending-update.json" (the staged build the
// agent shows), with the helpers for their counts and times.
//
// Reading follows the strict record rules (core/codec): unknown members skipped, a repeated
// member refused, a missing required member or one of the wrong type refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/codec/codec.h"

namespace tarnbeck::cli {

// The members of the agent's status the watch uses; counts 0 and no hint when absent.
struct AgentStatusData {
  std::uint64_t active_transfers = 0;
  std::uint64_t active_sync_runs = 0;
  std::optional<std::string> update_hint;
  bool draining = false;
  bool operator==(const AgentStatusData&) const = default;
};
EP_RECORD(AgentStatusData, EP_FIELD(active_transfers, "active_transfers").defaulted(),
          EP_FIELD(active_sync_runs, "active_sync_runs").defaulted(),
          EP_FIELD(update_hint, "update_hint"), EP_FIELD(draining, "draining").defaulted());

struct AgentStatusAnswer {
  bool success = false;
  std::optional<AgentStatusData> data;
  bool operator==(const AgentStatusAnswer&) const = default;
};
EP_RECORD(AgentStatusAnswer, EP_FIELD(success, "success"), EP_FIELD(data, "data"));

// The agent's status answer, and its status record alone (as the pipe carries it). Both are
// JSON objects: the list form the record reader also takes is refused. Errors: the reader's,
// kCorrupt ("not a JSON object").
Result<AgentStatusAnswer> read_agent_status_answer(std::string_view text);
Result<AgentStatusData> read_agent_status_data(const nlohmann::json& value);

// "pending-update.json", written compactly.
struct PendingAgentUpdate {
  std::string build;
  std::string downloaded_at;
  std::string max_wait_until;
  bool operator==(const PendingAgentUpdate&) const = default;
};
EP_RECORD(PendingAgentUpdate, EP_FIELD(build, "build"), EP_FIELD(downloaded_at, "downloadedAt"),
          EP_FIELD(max_wait_until, "maxWaitUntil"));

// active_transfers + active_sync_runs, stopping at the largest 64-bit value.
std::uint64_t busy_count(const AgentStatusData& data);

// |unix_seconds| (negative counts as 0) as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp(std::int64_t unix_seconds);
std::string utc_timestamp_now();
std::string utc_timestamp_after(std::uint64_t seconds);
// |unix_seconds| (negative counts as 0) plus |seconds|, stopping at the largest 64-bit value.
std::int64_t seconds_after(std::int64_t unix_seconds, std::uint64_t seconds);

// "pending-update.json" and "apply-requested" in |state_dir|.
std::filesystem::path pending_update_path(const std::filesystem::path& state_dir);
std::filesystem::path apply_marker_path(const std::filesystem::path& state_dir);
// Removes both; errors, a missing file included, are ignored.
void clear_update_markers(const std::filesystem::path& state_dir);

// Writes |record| compactly and atomically (temporary sibling, rename), creating the directory.
Result<void> write_pending_update(const std::filesystem::path& path,
                                  const PendingAgentUpdate& record);

}  // namespace tarnbeck::cli
