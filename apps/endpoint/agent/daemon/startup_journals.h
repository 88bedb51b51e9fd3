// OVERVIEW: the journals the daemon reads and sweeps at start: the peer-to-peer transfers that
// were journaled before the last stop (replayed into the transfer queue), and the sealing-key
// journal of encrypted object-store sends (files older than seven days removed).
//
// Both live in the configuration directory (tasks::pending_transfers_dir, tasks::sealing_keys_dir),
// one file per transfer named "<transfer id>.json".
// Only names with the extension "json" exactly count (".json.tmp" and ".JSON" do not).
// Log target "tarnbeck_agent::daemon". Synchronous file work: call at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/cloud/records/transfer_task.h"

namespace tarnbeck::agent {

// Removes the sealing-key journal files last modified at least |max_age| before |now|; a
// modification time in the future keeps the file. Returns how many were removed and logs
// "[Cleanup] Removed {} stale R2 sealing-key journal(s)" when at least one was. An entry whose
// modification time cannot be read stays and is named in "[R2] Failed to read sealing-key
// journal entry: {path}: {error}".
std::uint32_t sweep_sealing_key_journal(const std::filesystem::path& dir,
                                        std::chrono::seconds max_age,
                                        std::filesystem::file_time_type now);

// The journaled transfer tasks in directory order. Unreadable or unparsable files are logged
// ("[P2P] Failed to read pending transfer {}: {}", "[P2P] Ignoring unreadable pending transfer
// {}: {}") and left in place; a missing directory gives an empty list without a log line.
std::vector<cloud::TransferTask> read_pending_transfers(const std::filesystem::path& dir);

}  // namespace tarnbeck::agent
