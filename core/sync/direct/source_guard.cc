/*
 * Decides from the stored snapshot whether a source folder can be trusted to be complete, and
 * keeps the mount record that a later check compares with. The two checks only read their
 * arguments and return a refusal text or nothing; record_source_mount_state is the one that
 * writes.
 */
#include "core/sync/direct/source_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/sync/files/snapshot_store.h"

namespace tarnbeck::sync {

std::optional<std::string> check_source_mount(const SyncSnapshot& base, std::string_view path,
                                              SourceMountState now) {
  if (now != SourceMountState::kPlainDirectory) return std::nullopt;
  // An unset recorded path equals no path, so a snapshot without a record, or with one for another
  // folder, never refuses.
  if (base.source_root_path != std::optional<std::string>(std::string(path))) return std::nullopt;
  if (base.source_root_is_mount != std::optional<bool>(true)) return std::nullopt;
  return source_unmounted_message("Source", path);
}

Result<void> record_source_mount_state(const std::filesystem::path& state_dir, std::string_view leg,
                                       std::string_view path, SourceMountState now) {
  if (now == SourceMountState::kUndetermined) return ok();
  const bool mounted = now == SourceMountState::kMounted;
  return update_sync_snapshot(state_dir, leg, [&](SyncSnapshot& snapshot) {
    // Path and flag must both match to count as unchanged; the same flag for a new path is still a
    // new record.
    if (snapshot.source_root_path == std::optional<std::string>(std::string(path)) &&
        snapshot.source_root_is_mount == std::optional<bool>(mounted)) {
      return false;
    }
    // Both fields are set together, so the flag always belongs to the path beside it.
    snapshot.source_root_path = std::string(path);
    snapshot.source_root_is_mount = mounted;
    return true;
  });
}

std::optional<std::string> check_source_not_emptied(
    const SyncSnapshot& base, const std::vector<protocols::FileMetadata>& scan,
    std::string_view path) {
  if (base.files.empty()) return std::nullopt;
  // Directories do not count as files, so a tree of empty folders is refused just like an empty
  // scan.
  const bool has_file =
      std::any_of(scan.begin(), scan.end(), [](const auto& e) { return !e.is_dir; });
  if (has_file) return std::nullopt;
  return fmt::format(
      "[code:source_empty] Source path {} holds no files, but {} file(s) were in step at the last "
      "sync. Refusing to sync, because the empty folder would be applied as deletions. Check that "
      "the share is mounted and its files are in place; to empty the folder on purpose, remove "
      "and re-create the sync pair.",
      path, base.files.size());
}

}  // namespace tarnbeck::sync
