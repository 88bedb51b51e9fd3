// OVERVIEW: the snapshot commit after a direct run: the new base of the run's leg, built from
// the final scan and restricted to what the run can vouch for.
//
// The new base describes the folder as the final scan saw it, kept to the paths that existed
// when the run planned, that it fetched, created or confirmed; a send that was not confirmed
// and a peer deletion that did not happen keep their old base state (so the next run tries
// again); quarantined paths and refused local deletions (the carry-over) leave the base; a
// proof (strong hash) survives wherever size, fingerprint and nanosecond time show the content
// unchanged, from the run's base or from proofs recorded in the file meanwhile.
//
// Holds the leg's file lock for the whole read-modify-write. Blocking file work; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/sync_snapshot.h"

namespace tarnbeck::sync {

struct SnapshotCommit {
  std::string leg_id;                                  // the leg this endpoint runs
  SyncSnapshot base;                                   // loaded at the run's start
  std::vector<protocols::FileMetadata> final_scan;     // or the first scan when nothing changed
  std::vector<protocols::FileMetadata> first_scan;     // the scan the run planned from
  std::vector<std::string> sent_paths;                 // the plan's files_needed
  std::vector<std::string> fetched_paths;              // files_to_send after the backup step
  std::vector<std::string> created_dirs;               // dirs_to_create
  std::set<std::string> confirmed_paths;               // transfers this run confirmed
  std::map<std::string, std::string> transfer_hashes;  // confirmed path -> strong hash
  std::vector<std::string> unapplied_target_deletes;
  std::vector<std::string> preserved_target_dirs;
  std::vector<std::string> carryover_paths;  // quarantine carry-over, then refused deletes
};

// Replaces |snapshot|'s files and dirs with |entries| (files at |now|), last_synced_at = |now|.
void rebuild_from_scan(SyncSnapshot& snapshot, const std::vector<protocols::FileMetadata>& entries,
                       std::uint64_t now);

// Commits |commit| to the leg's file in the state directory |dir| at time |now| (seconds since
// the epoch). Errors: "refusing snapshot write for suspicious leg id <leg>" and those of
// snapshot_path_for_leg / save_sync_snapshot; on any error the file keeps its old content.
Result<void> commit_sync_snapshot(const std::filesystem::path& dir, const SnapshotCommit& commit,
                                  std::uint64_t now);

}  // namespace tarnbeck::sync
