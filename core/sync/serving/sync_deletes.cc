/*
 * Deletes a list of paths from a share, going from the deepest to the shallowest and handling each
 * one completely before the next. Each path is resolved and checked against the share boundary,
 * then removed through directory handles opened from the root, and the removal's error decides
 * whether it counts as handled. A refusal or failure is logged and skips just that path. No state
 * is kept between calls.
 */
#include "core/sync/serving/sync_deletes.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/protocols/serving/share_paths.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_path.h"
#include "core/transfer/receiver/io/share_path.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

Error refusal(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

// Removes the entry at |local| (below |root|) beneath the root without following any link.
Result<void> remove_confined(const fs::path& root, const fs::path& local) {
  // Computed on the text alone, so a link at |local| stays a link and is itself what gets removed.
  const fs::path relative = local.lexically_relative(root);
  EP_ASSIGN_OR_RETURN(fs::path canonical_root, platform::canonical_path(root));
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir top, platform::ConfinedDir::open(canonical_root));
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir dir, top.open_dir(relative.parent_path()));
  const std::string name = relative.filename().native();
  EP_ASSIGN_OR_RETURN(platform::EntryInfo info, dir.entry_status(name));
  // A directory needs its own call, which fails when entries remain; that error is what
  // classify_delete_result() turns into kNotEmpty.
  if (info.type == platform::EntryType::kDirectory) return dir.remove_empty_dir(name);
  return dir.remove_file(name);
}

}  // namespace

DeleteOutcome classify_delete_result(const Result<void>& removal) {
  if (removal) return DeleteOutcome::kRemoved;
  if (removal.error().code == Errc::kNotFound) return DeleteOutcome::kAlreadyAbsent;
  if (platform::is_directory_not_empty(removal.error())) return DeleteOutcome::kNotEmpty;
  return DeleteOutcome::kRemoveFailed;
}

Result<fs::path> resolve_sync_delete_path(const fs::path& root, std::string_view path) {
  EP_ASSIGN_OR_RETURN(fs::path joined, join_sync_path(root, path));
  EP_ASSIGN_OR_RETURN(fs::path local, resolve_local_sync_path(root, path));
  std::error_code ec;
  (void)fs::symlink_status(local, ec);
  if (ec) {
    // Nothing there: the nearest folder that is there must still lie inside the share, so a
    // path below a link that leads out of it is refused rather than counted as already gone.
    EP_TRY(transfer::resolve_share_path(root, path));
    return joined;
  }
  // Both sides are compared in canonical form; a root that is itself reached through a link would
  // otherwise not match its own files.
  Result<fs::path> canonical_root = platform::canonical_path(root);
  if (!canonical_root) {
    return refusal("Share base path invalid: " + canonical_root.error().message);
  }
  Result<fs::path> canonical = platform::canonical_path(local);
  if (!canonical) return refusal("Delete path validation failed: " + canonical.error().message);
  if (!protocols::is_within_share(*canonical, *canonical_root)) {
    return refusal("Delete path resolves outside Share boundary");
  }
  // Returns the path as it was before links were resolved: deleting a link inside the share must
  // remove the link, not the file it leads to.
  return local;
}

DeleteSummary delete_sync_paths(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<const std::string*> order;
  order.reserve(paths.size());
  for (const std::string& p : paths) order.push_back(&p);
  // Depth is the number of slashes: "a/b/c.txt" (2) goes before "a/b" (1) and "a" (0), so folders
  // are empty by their turn.
  std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
    return std::count(a->begin(), a->end(), '/') > std::count(b->begin(), b->end(), '/');
  });
  DeleteSummary out;
  for (const std::string* path : order) {
    // Resolved inside the loop, since earlier removals change what is on disk.
    Result<fs::path> local = resolve_sync_delete_path(root, *path);
    if (!local) {
      EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Path validation failed for delete {}: {}", *path,
                  local.error().message);
      continue;
    }
    std::error_code ec;
    (void)fs::symlink_status(*local, ec);
    if (ec) {
      // A path listed twice counts twice: the second time nothing is there.
      ++out.deleted_count;
      continue;
    }
    const Result<void> removal = remove_confined(root, *local);
    switch (classify_delete_result(removal)) {
      case DeleteOutcome::kRemoved:
      // Covers an entry that vanished between the check above and the removal.
      case DeleteOutcome::kAlreadyAbsent:
        ++out.deleted_count;
        break;
      case DeleteOutcome::kNotEmpty:
        EP_LOG_INFO(kSyncLogTarget,
                    "[FolderSync] Preserving non-empty source-deleted directory {} because it "
                    "contains target-only entries",
                    *path);
        out.preserved_paths.push_back(*path);
        ++out.deleted_count;
        break;
      case DeleteOutcome::kRemoveFailed:
        EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Failed to delete {}: {}", *path,
                    removal.error().message);
        break;
    }
  }
  return out;
}

}  // namespace tarnbeck::sync
