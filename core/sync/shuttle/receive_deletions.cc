/*
 * Selects the entries a receive deletes, removes them beneath the destination root and, as a
 * separate step, puts modification times on directories. The plan and the counts look only at
 * manifests; the removal asks the disk what each entry is, and there the manifest kind only
 * decides whether trailing slashes are trimmed. Both file steps check a path first, open the root
 * on first need and reach entries through the parent handle that open_entry returns. In the
 * removal a vanished entry is passed over and a non-empty directory is kept, while other errors
 * end the loop with earlier removals left in place.
 */
#include "core/sync/shuttle/receive_deletions.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/sync/files/large_deletion.h"
#include "core/sync/files/sync_path.h"
#include "core/sync/shuttle/receive_paths.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "platform/confined_dir.h"

namespace tarnbeck::shuttle {
namespace {

std::string trimmed(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<platform::ConfinedDir> open_root(const std::filesystem::path& root) {
  auto dir = platform::ConfinedDir::open(root);
  if (!dir) return std::move(dir).error().wrap("open destination root " + root.string());
  return dir;
}

// The relative path to work on: the stored (composed or decomposed) form of |rel| when it
// exists beneath the root, else |rel| itself.
std::string stored_form(const std::filesystem::path& root, const std::string& rel) {
  auto resolved = sync::resolve_local_sync_path(root, rel);
  if (!resolved) return rel;
  auto relative = resolved->lexically_relative(root);
  const std::string text = relative.generic_string();
  // A result that is the root itself or climbs out of it cannot name an entry beneath the root, so
  // |rel| is used as it came.
  if (relative.empty() || text == "." || text.starts_with("..")) return rel;
  return text;
}

}  // namespace

std::vector<std::string> plan_deletions(const ManifestDiff& diff, bool delete_flag,
                                        const CasManifest* base) {
  std::vector<std::string> out;
  if (!delete_flag || base == nullptr) return out;
  for (const auto& path : diff.deleted) {
    // The lookup is by exact bytes: a base that lists "d" does not cover a deleted "d/", which
    // then stays.
    if (base->files.contains(path)) out.push_back(path);
  }
  return out;
}

std::uint64_t count_manifest_file_deletions(const CasManifest& local,
                                            const std::vector<std::string>& paths) {
  // The kind comes from the local manifest, so a path it lacks counts as a file unless it ends
  // with '/'.
  return sync::count_file_deletions(
      paths, [&local](std::string_view path) { return manifest_is_dir(local, path); });
}

std::uint64_t count_synced_files(const CasManifest* base) {
  if (base == nullptr) return 0;
  return static_cast<std::uint64_t>(std::count_if(
      base->files.begin(), base->files.end(), [](const auto& kv) { return !kv.second.is_dir; }));
}

void sort_deletions(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const std::size_t da = path_depth(a);
    const std::size_t db = path_depth(b);
    // Entries inside a directory have to go first, because remove_empty_dir takes only an empty
    // one. The byte order below makes ties independent of the input order.
    if (da != db) return da > db;
    return a > b;
  });
}

Result<std::vector<std::string>> apply_deletions(const std::filesystem::path& root,
                                                 std::vector<std::string> paths,
                                                 const CasManifest& local, std::uint64_t& deleted) {
  sort_deletions(paths);
  std::vector<std::string> preserved;
  // Opened at the first valid path, so an empty list succeeds even when the root does not exist.
  std::optional<platform::ConfinedDir> root_dir;
  for (const auto& planned : paths) {
    const bool is_dir = manifest_is_dir(local, planned);
    // |joined| serves only an error text below, but building it rejects a bad path before the disk
    // is touched for it.
    EP_ASSIGN_OR_RETURN(std::filesystem::path joined, manifest_entry_path(root, planned, is_dir));
    if (!root_dir) {
      EP_ASSIGN_OR_RETURN(platform::ConfinedDir opened, open_root(root));
      root_dir = std::move(opened);
    }
    const std::string rel = stored_form(root, is_dir ? trimmed(planned) : planned);
    auto entry = open_entry(*root_dir, root, rel, false);
    if (!entry) {
      if (entry.error().code == Errc::kNotFound) continue;  // a parent is gone already
      return std::move(entry).error().wrap("inspect delete target " + joined.string());
    }
    const std::string shown = entry->path.string();
    auto info = entry->parent.entry_status(entry->name);
    if (!info) {
      if (info.error().code == Errc::kNotFound) continue;
      return std::move(info).error().wrap("inspect delete target " + shown);
    }
    // The type on disk decides, not |is_dir|: a link standing where the manifest has a directory
    // is removed here, as a link.
    if (info->type != platform::EntryType::kDirectory) {
      auto removed = entry->parent.remove_file(entry->name);
      // An entry that disappeared after the status check raises neither |deleted| nor an error.
      if (removed) {
        ++deleted;
      } else if (removed.error().code != Errc::kNotFound) {
        return std::move(removed).error().wrap("remove file " + shown);
      }
      continue;
    }
    auto removed = entry->parent.remove_empty_dir(entry->name);
    if (removed) {
      ++deleted;
    } else if (platform::is_directory_not_empty(removed.error())) {
      // Planned entries inside were handled earlier, so what is left was not planned, is itself a
      // kept directory or appeared meanwhile. A kept "a/b/" therefore keeps "a/" too.
      EP_LOG_INFO(kShuttleLogTarget,
                  "[Shuttle] Preserving non-empty source-deleted directory {} because it "
                  "contains target-only entries",
                  shown);
      preserved.push_back(planned);
    } else if (removed.error().code != Errc::kNotFound) {
      return std::move(removed).error().wrap("remove directory " + shown);
    }
  }
  return preserved;
}

// Creating or removing an entry changes its directory's own time, so this has to run after such
// work.
Result<void> apply_directory_times(const std::filesystem::path& root,
                                   std::vector<std::pair<std::string, CasFile>> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '/') <
           std::count(b.first.begin(), b.first.end(), '/');
  });
  std::optional<platform::ConfinedDir> root_dir;
  for (const auto& [path, entry] : dirs) {
    if (auto joined = manifest_entry_path(root, path, true); !joined)
      return std::move(joined).error();
    if (!root_dir) {
      EP_ASSIGN_OR_RETURN(platform::ConfinedDir opened, open_root(root));
      root_dir = std::move(opened);
    }
    auto target = open_entry(*root_dir, root, path, false);
    if (!target) continue;  // missing, or reached only through a link: passed over
    auto info = target->parent.entry_status(target->name);
    // A file or link now standing in the directory's place keeps its time.
    if (!info || info->type != platform::EntryType::kDirectory) continue;
    // A failure here is only logged, so the remaining directories still get their times.
    set_mtime(*target, entry);
  }
  return ok();
}

}  // namespace tarnbeck::shuttle
