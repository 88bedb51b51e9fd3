/*
 * Walks a source folder depth first and collects its regular files and directories, with paths
 * relative to the root in NFC form. walk_source opens the root and fails as a whole if that does
 * not work; below the root, Walk::walk_dir records a problem in the result's errors and goes on
 * with the next name. Directories are reached through the handle of their parent, while the path
 * strings serve for entries and messages. Symlinks, special files, mount points, NAS system
 * folders and temporary names are skipped with a debug log and do not count as errors.
 */
#include "core/sync/files/source_walker.h"

#include <utility>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/base/unicode_text.h"
#include "core/base/utf8.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

void add_error(WalkResult& result, std::string text) {
  EP_LOG_WARN(kSyncLogTarget, "[Walk] {}", text);
  result.errors.push_back(std::move(text));
}

std::string shown_source_walker(const fs::path& path) { return utf8_lossy(path.native()); }

constexpr char kNotReadable[] = "Not readable by the operator's account";

struct Walk {
  fs::path root;
  // The root's device; a directory on another one is a mount point and is not entered.
  std::uint64_t device = 0;
  WalkResult result;

  void walk_dir(const platform::ConfinedDir& handle, const fs::path& disk_dir,
                const std::string& prefix, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const fs::path path = disk_dir / name;
      // Comes first because the name tests and NFC conversion below work on text.
      if (!is_valid_utf8(name)) {
        add_error(result, "non-UTF-8 filename skipped: " + shown_source_walker(path));
        continue;
      }
      if (is_shell_integration_metadata(name)) {
        EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Skipping shell integration metadata: {}",
                     shown_source_walker(path));
        continue;
      }
      if (is_transient_artifact(name)) {
        EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Skipping transient artifact: {}",
                     shown_source_walker(path));
        continue;
      }
      // |rel| uses the composed form, so "e" followed by a combining accent becomes a single "é".
      // Calls on |handle| keep the raw |name|, since the file system may store the other form.
      const std::string normal = normalize_nfc(name);
      const std::string rel = prefix.empty() ? normal : prefix + "/" + normal;
      Result<platform::EntryInfo> info = handle.entry_status(name);
      if (!info) {
        add_error(result, "stat '" + rel + "': " + info.error().message);
        continue;
      }
      // A sync sends all it finds: what the source's account could not read makes the walk
      // incomplete instead of being left out.
      const bool is_file = info->type == platform::EntryType::kRegular;
      // Directories that are pruned further down are left out here, so an unreadable "#recycle" or
      // mount point does not make the walk incomplete.
      const bool walked_dir = info->type == platform::EntryType::kDirectory &&
                              info->device == device && !is_nas_system_dir(normal);
      if ((is_file || walked_dir) && !handle.reader_may_read(name)) {
        add_error(result, std::string(is_file ? "read file '" : "read directory '") + rel +
                              "': " + kNotReadable);
        continue;
      }
      // Here continue moves on to the next name; a directory is the one type that leaves the
      // switch and reaches the code below.
      switch (info->type) {
        case platform::EntryType::kSymlink:
          EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Skipping symlink: {}", shown_source_walker(path));
          continue;
        case platform::EntryType::kOther:
          EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Skipping special file: {}",
                       shown_source_walker(path));
          continue;
        case platform::EntryType::kRegular:
          result.entries.push_back(WalkEntry{rel, path, *info, false});
          continue;
        case platform::EntryType::kDirectory:
          break;
      }
      if (info->device != device) {
        EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Skipping mount point: {}", shown_source_walker(path));
        continue;
      }
      if (is_nas_system_dir(normal)) {
        EP_LOG_DEBUG(kSyncLogTarget, "[Walk] Pruning NAS system directory: {}",
                     shown_source_walker(path));
        continue;
      }
      // Added before it is opened, so a parent precedes its contents, and a directory whose
      // listing fails is still an entry beside its error.
      result.entries.push_back(WalkEntry{rel, path, *info, true});
      Result<platform::ConfinedDir> sub = handle.open_dir(name);
      // Joins the two ways to fail, opening and listing, so both are reported by the same message;
      // past the check |sub| holds a value.
      Result<std::vector<std::string>> listing =
          sub ? sub->list_all_names() : Result<std::vector<std::string>>(sub.error());
      if (!listing) {
        add_error(result, "read directory '" + rel + "': " + listing.error().message);
        continue;
      }
      walk_dir(*sub, path, rel, *listing);
    }
  }
};

}  // namespace

Result<WalkResult> walk_source(const fs::path& root,
                               std::shared_ptr<const platform::AccountAccess> reader) {
  auto fail = [&](const Error& e) {
    return Error(e.code, "Failed to read directory " + shown_source_walker(root) + ": " + e.message,
                 e.cause);
  };
  Result<fs::path> canonical = platform::canonical_path(root);
  if (!canonical) return fail(canonical.error());
  Result<platform::ConfinedDir> handle = platform::ConfinedDir::open(*canonical);
  if (!handle) return fail(handle.error());
  handle->read_as(std::move(reader));
  Result<platform::EntryInfo> status = handle->status();
  if (!status) return fail(status.error());
  Result<std::vector<std::string>> names = handle->list_all_names();
  if (!names) return fail(names.error());
  // Takes |root| as the caller wrote it, so the paths in entries keep that spelling although the
  // handle was opened on the canonical path.
  Walk walk{root, status->device, {}};
  walk.walk_dir(*handle, root, "", *names);
  return std::move(walk.result);
}

bool is_shell_integration_metadata(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Paths are accepted too: "sub/Desktop.ini/" loses its slash, then "sub/", and matches as
  // "Desktop.ini".
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // "Icon\r", the macOS folder icon file, ends in a carriage return and must match exactly, so a
  // file named "Icon" is kept.
  return (name.size() == 11 && ascii_iequals(name, "desktop.ini")) || name == "Icon\r";
}

bool is_transient_artifact(std::string_view name) {
  // For the last two patterns the leading dot matters: "notes.tmp" is walked, while
  // ".p.json.<uuid>.tmp", the form save_sync_snapshot writes, is skipped.
  return name.find(".tarnbeck-tmp") != std::string_view::npos ||
         name.find(".tarnbeck-delta-tmp") != std::string_view::npos ||
         name.starts_with(".tarnbeck-direct-pack-") ||
         (name.starts_with('.') && name.ends_with(".tmp")) ||
         (name.starts_with('.') && name.ends_with(".progress"));
}

bool is_nas_system_dir(std::string_view name) {
  // Looks at the name alone; walk_dir asks this for directories, so a regular file called "#a.txt"
  // is still collected.
  return !name.empty() && (name.front() == '#' || name.front() == '@');
}

}  // namespace tarnbeck::sync
