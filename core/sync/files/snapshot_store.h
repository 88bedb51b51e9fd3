// OVERVIEW: the snapshot store: one SyncSnapshot (sync_snapshot.h) per sync leg, one JSON file
// per leg in the state directory ("sync" in the configuration directory, mode 0700; files 0600).
//
// Legs: a pair's forward leg is named by the pair id, the second leg of a bidirectional pair by
// the id followed by ":reverse". A leg id is valid when it has 1 to 256 bytes and holds neither
// "/", "\" nor "..". Its file is "<leg>.json", or "tarnbeck-sync-<BLAKE3 hex of the id>.json"
// when the id holds a ":".
//
// Writers follow one protocol: check the leg id, find the file (snapshot_path_for_leg), lock the
// file's mutex (snapshot_file_lock), load, change, save, unlock; so writers of one leg never
// lose each other's changes, and writers of different legs never wait for each other. A save
// replaces the file atomically, so a reader without the lock always sees a whole file.
//
// Every function is blocking file work: call it on the blocking pool. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/sync_snapshot.h"
#include "platform/folder_access.h"

namespace tarnbeck::sync {

// The state directory below |config_dir|.
std::filesystem::path sync_state_dir(const std::filesystem::path& config_dir);

bool is_valid_leg_id(std::string_view leg);
// The other leg of the same pair: adds or removes the ":reverse" suffix.
std::string reverse_leg_id(std::string_view leg);
std::string snapshot_file_name(std::string_view leg);

// Makes |dir| (0700) and returns its canonical form joined with the leg's file name.
// Errors: "refusing snapshot write for suspicious leg id <leg>", "Failed to create sync dir
// <dir>: <error>", "Failed to resolve sync dir <dir>: <error>".
Result<std::filesystem::path> snapshot_path_for_leg(const std::filesystem::path& dir,
                                                    std::string_view leg);

// The leg's snapshot; never fails: an invalid leg, a missing or unreadable file read as a new
// snapshot silently, a damaged one logs "[Sync] Failed to parse snapshot <leg>: <error>" and
// reads as a new snapshot too (the file stays until the next write). Files below a "#"/"@"
// folder and such folders themselves are left out of what is returned.
SyncSnapshot load_sync_snapshot(const std::filesystem::path& dir, std::string_view leg);

// Replaces |path| atomically with |snapshot| (mode 0600) through the temporary file
// ".<file name>.<uuid>.tmp" beside it. Neither makes the directory nor locks. Errors:
// "Failed to create snapshot temp <temp>: <error>", "Failed to write snapshot temp <temp>:
// <error>", "Failed to sync snapshot temp <temp>: <error>", "Failed to finalize snapshot <path>:
// <error>"; after any of them the old file is in place and no temporary file remains.
Result<void> save_sync_snapshot(const std::filesystem::path& path, const SyncSnapshot& snapshot);

// The process-wide mutex of the snapshot file |path| (as snapshot_path_for_leg returns it). It
// lives as long as some caller holds it.
std::shared_ptr<std::mutex> snapshot_file_lock(const std::filesystem::path& path);

// True when |path| has a component beginning with "#" or "@" that is followed by another
// component, or is the last one and |include_last|.
bool path_has_nas_system_dir(std::string_view path, bool include_last);

// Checks that the leg is valid and its state directory usable before anything is scanned.
// Errors: those of snapshot_path_for_leg.
Result<void> check_source_root(const std::filesystem::path& dir, std::string_view leg);
// check_source_root, then scan_folder(root, reader).
Result<ScanResult> scan_leg_source(const std::filesystem::path& dir, std::string_view leg,
                                   const std::filesystem::path& root,
                                   std::shared_ptr<const platform::AccountAccess> reader = nullptr);

// Writes each proof (path, state with |strong_hash| set) into the entry of that path when the
// entry has no proof yet and still has the proof's size, mtime, mtime_ns and content_hash.
// Returns how many entries changed; the file is rewritten only when some did.
// Errors: those of snapshot_path_for_leg and save_sync_snapshot.
Result<std::size_t> record_sync_proofs(
    const std::filesystem::path& dir, std::string_view leg,
    const std::vector<std::pair<std::string, FileSyncState>>& proofs);

// Inserts each entry (relative path, state) into the leg's snapshot, replacing an older entry of
// that path; no entries: nothing is written or made. Errors: those of snapshot_path_for_leg
// (an invalid leg first) and save_sync_snapshot.
Result<void> record_leg_snapshot(const std::filesystem::path& dir, std::string_view leg,
                                 const std::vector<std::pair<std::string, FileSyncState>>& entries);

// Runs |change| on the leg's current snapshot under the leg's lock and saves the result when
// |change| returns true. Errors: those of snapshot_path_for_leg and save_sync_snapshot.
template <class F>
Result<void> update_sync_snapshot(const std::filesystem::path& dir, std::string_view leg,
                                  F&& change) {
  Result<std::filesystem::path> path = snapshot_path_for_leg(dir, leg);
  if (!path) return std::move(path).error();
  std::shared_ptr<std::mutex> mu = snapshot_file_lock(*path);
  std::lock_guard<std::mutex> hold(*mu);
  SyncSnapshot current = load_sync_snapshot(dir, leg);
  current.sync_pair_id = std::string(leg);
  if (!change(current)) return ok();
  return save_sync_snapshot(*path, current);
}

}  // namespace tarnbeck::sync
