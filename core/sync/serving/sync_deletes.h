// OVERVIEW: the deletes a folder-sync requester asks this endpoint to carry out in its share.
//
// Each path is checked textually (a plain relative sync path, no "..") and, when something is
// there, against the share boundary with links resolved; then the entry is removed beneath the
// share root through a confined directory handle, so a link swapped in after the check is not
// followed. Paths go deepest first (stable for equal depth), so a directory comes after what it
// holds. A directory is removed only when empty; a non-empty one is kept and reported as
// preserved (it still holds entries only this side has) and counts as handled, as does a path
// that is already gone.
//
// Blocking file work: run it on the blocking pool. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::sync {

enum class DeleteOutcome : std::uint8_t { kRemoved, kAlreadyAbsent, kNotEmpty, kRemoveFailed };

// The outcome of one removal by its error's kind (none: kRemoved).
DeleteOutcome classify_delete_result(const Result<void>& removal);

// The local path a delete of |path| under the share |root| may act on. A path with nothing on
// disk is returned as joined once its nearest existing folder resolves inside the share
// (transfer::resolve_share_path; its texts otherwise, "Path is outside Share boundary" for one
// below a link leading out). Errors: the sync path rules' texts, "Share base path invalid:
// <error>", "Delete path validation failed: <error>", "Delete path resolves outside Share
// boundary".
Result<std::filesystem::path> resolve_sync_delete_path(const std::filesystem::path& root,
                                                       std::string_view path);

struct DeleteSummary {
  std::uint32_t deleted_count = 0;  // removed, already gone, or kept as non-empty directories
  std::vector<std::string> preserved_paths;
};

// Deletes |paths| (relative sync paths) in the share |root|, logging each refusal and failure.
DeleteSummary delete_sync_paths(const std::filesystem::path& root,
                                const std::vector<std::string>& paths);

}  // namespace tarnbeck::sync
