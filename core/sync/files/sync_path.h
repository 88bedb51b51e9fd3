// OVERVIEW: the rules for relative sync paths: the one text form of a path inside a sync root
// (components joined by "/", each in NFC, no ".", ".." or root), how one is validated, split and
// turned back into a local path (also when the disk stores the name decomposed), how names that
// differ only by letter case are found before they collide on a case-blind file system, and how
// the losing local copy of a conflict is kept as a backup beside it.
//
// Every check is textual; the backup works beneath the sync root through a confined directory
// handle (platform/confined_dir.h), so no link at any component below the root is followed.
//
// Pure text work or blocking file work; thread-safe (the backup counter is one atomic).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::sync {

struct SplitSyncPath {
  std::string parent;  // the directory part joined by "/"; empty for a bare name
  std::string name;    // the last component
  bool operator==(const SplitSyncPath&) const = default;
};

// Errors (kInvalidInput), quoting |path|: "Invalid sync path: <p>" (empty or holding NUL),
// "Sync path must be relative: <p>", "Invalid sync path component in <p>" (a leading "/",
// ".." or a leading "."), "Sync path has no file name: <p>". Repeated separators and "."
// components after the first vanish; a trailing "/" is ignored.
Result<SplitSyncPath> split_sync_path(std::string_view path);

// |root| joined with the parent's components and the name. Errors: split_sync_path's.
Result<std::filesystem::path> join_sync_path(const std::filesystem::path& root,
                                             std::string_view path);

// The local path naming |path| under |root|: the composed form when it exists, else the
// decomposed (NFD) form when that exists, else the composed form (ready to be created).
// Errors: split_sync_path's.
Result<std::filesystem::path> resolve_local_sync_path(const std::filesystem::path& root,
                                                      std::string_view path);

// True when |path| equals |base| or lies below it ("a/b" is below "a", "ab" is not).
bool is_same_or_descendant(std::string_view path, std::string_view base);

struct CollisionPair {
  std::string first;  // met first
  std::string other;
  bool operator==(const CollisionPair&) const = default;
};

// Pairs of different paths, or of their ancestor directories, whose full Unicode lower-case
// forms are equal, in the order found, each pair once, at most |limit| of them.
std::vector<CollisionPair> find_case_collisions(
    const std::vector<std::string>& paths,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Keeps the local regular file of |path| under |root| as "<name>.sync-conflict-<secs>-<n>"
// beside it, created exclusively and given exactly the file's permission bits less its
// set-user-ID and set-group-ID bits, whatever the creation mask (the copy is not the file
// owner's; n: a process-wide counter, skipping names that exist). A
// missing entry, a directory or a link: nothing to keep, success. Errors: "conflict backup invalid
// path <p>: <why>", "conflict backup failed for <p>: <error>"; a failed backup removes its partial
// copy and leaves the file untouched.
Result<void> backup_conflict_copy(const std::filesystem::path& root, std::string_view path);
// As above with the backup time given (seconds since the epoch) and the backup's full path
// reported through |made| when one was made.
Result<void> backup_conflict_copy(const std::filesystem::path& root, std::string_view path,
                                  std::int64_t now_secs, std::filesystem::path* made);

}  // namespace tarnbeck::sync
