// OVERVIEW: what a shuttle receive deletes at the destination and how. An entry is deleted
// only when the last applied source manifest (the deletion base) listed it and the new one no
// longer does, and only when the pair propagates deletions; entries that exist only at the
// destination are never touched. Deletion runs deepest first; a source-deleted directory that
// still holds other entries stays and is reported as preserved.
//
// The decision functions are pure; apply_deletions and apply_directory_times do blocking file
// work beneath the destination root through confined handles (receive_paths.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/receive_plan.h"

namespace tarnbeck::shuttle {

// The diff's deleted paths that |base| lists, in diff order; empty when |delete_flag| is off or
// there is no base (a first receive never deletes).
std::vector<std::string> plan_deletions(const ManifestDiff& diff, bool delete_flag,
                                        const CasManifest* base);

// How many of |paths| are files by manifest_is_dir against |local| (the large-deletion count of
// sync/files/large_deletion.h).
std::uint64_t count_manifest_file_deletions(const CasManifest& local,
                                            const std::vector<std::string>& paths);
// The non-directory entries of |base|; 0 without one.
std::uint64_t count_synced_files(const CasManifest* base);

// The order apply_deletions works in: deepest first (path_depth), then by bytes descending.
void sort_deletions(std::vector<std::string>& paths);

// Deletes |paths| beneath |root| in sort_deletions order: a file or link is removed as a file,
// a directory only when empty; an entry already gone is passed over. Each removal adds 1 to
// |deleted|. A directory that is not empty is kept, logged at info level ("[Shuttle] Preserving
// non-empty source-deleted directory <path> because it contains target-only entries") and
// returned (as planned, trailing '/' kept). Errors, ending the step (removals made so far
// stay): "invalid manifest path <p>: <why>", "inspect delete target <path>", "remove file
// <path>", "remove directory <path>", each over the system error; "open destination root
// <root>" when the root cannot be opened.
Result<std::vector<std::string>> apply_deletions(const std::filesystem::path& root,
                                                 std::vector<std::string> paths,
                                                 const CasManifest& local, std::uint64_t& deleted);

// Gives every directory of |dirs| (relative path and its source entry), fewest '/' first, its
// modification time; a directory missing from the destination is passed over. Errors: "invalid
// manifest path <p>: <why>", "open destination root <root>".
Result<void> apply_directory_times(const std::filesystem::path& root,
                                   std::vector<std::pair<std::string, CasFile>> dirs);

}  // namespace tarnbeck::shuttle
