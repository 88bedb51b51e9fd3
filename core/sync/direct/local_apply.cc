/*
 * Each change is made through a confined handle on the entry's parent directory plus a plain name.
 * A deletion resolves the path, opens the parent, reads the entry's status and then branches: a
 * directory goes straight to a removal that needs it empty, while a file first has to match the
 * base. The status is read again after that check and compared with the first reading, so the
 * order of status, check, status and removal has to stay. Nothing is kept between calls.
 */
#include "core/sync/direct/local_apply.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/manifest_compare.h"
#include "core/sync/files/sync_path.h"
#include "core/transfer/sender/content_checksum.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

struct Located {
  platform::ConfinedDir dir;  // the entry's parent
  std::string name;
  fs::path path;
};

// The parent directory of |local| (a path beneath |root|) opened confined, and the entry's name.
Result<Located> locate(const fs::path& root, const fs::path& local) {
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir top, platform::ConfinedDir::open(root));
  // The comparison is purely lexical: with root /data, /data/a/b gives "a/b", while /other gives
  // "../other" and is refused.
  const fs::path rel = local.lexically_relative(root);
  if (rel.empty() || rel.begin()->string() == "..") {
    return Error(Errc::kInvalidInput, "path leaves the source folder");
  }
  const fs::path parent = rel.parent_path();
  Located out;
  if (parent.empty()) {
    out.dir = std::move(top);
  } else {
    EP_ASSIGN_OR_RETURN(out.dir, top.open_dir(parent));
  }
  out.name = rel.filename().string();
  out.path = local;
  return out;
}

// Reads through the confined handle in blocks of 1 MiB, so memory use does not grow with the file.
// A read of zero bytes marks the end.
Result<std::string> whole_checksum(const platform::ConfinedDir& dir, std::string_view name) {
  EP_ASSIGN_OR_RETURN(platform::ConfinedFile file, dir.open_file(name));
  transfer::ContentHasher hasher;
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    EP_ASSIGN_OR_RETURN(std::size_t n, file.read(block));
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(block.data(), n));
  }
  return hasher.finish();
}

// The entry as a scan would record it now, against the base state of the same path.
protocols::FileMetadata current_entry(const std::string& relative, const fs::path& path,
                                      const platform::EntryInfo& info, const FileSyncState& base) {
  protocols::FileMetadata meta;
  meta.path = relative;
  meta.size = info.size;
  const ScanTimes times = scan_times(info.mtime_sec, info.mtime_nsec);
  meta.mtime = times.mtime;
  meta.mtime_ns = times.mtime_ns;
  // The flag is set only when size and whole-second mtime agree while both nanosecond parts are
  // known and differ, such as 100 s + 5 ns against 100 s + 9 ns. An mtime of 0 never counts as
  // agreeing.
  const bool to_second = meta.mtime != 0 && base.size == meta.size && base.mtime == meta.mtime;
  meta.mtime_changed_within_second =
      to_second && meta.mtime_ns && base.mtime_ns && *meta.mtime_ns != *base.mtime_ns;
  meta.content_hash =
      quick_content_hash(path, meta.size, platform::FileIdentity{info.device, info.inode});
  return meta;
}

// Device and inode catch a replacement that has the same size and time; the nanoseconds catch an
// edit within the same second.
bool same_entry(const platform::EntryInfo& a, const platform::EntryInfo& b) {
  return a.type == b.type && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// Not found (1) and not empty (2) are reported as preserved; any other error is a real failure.
LocalDeleteResult removal_failure(const Error& error) {
  const int kind = classify_delete_error(error);
  if (kind == 1 || kind == 2) return {LocalDeleteKind::kPreserved, error.message};
  return {LocalDeleteKind::kFailed, error.message};
}

}  // namespace

Result<void> make_sync_dir(const fs::path& root, std::string_view relative) {
  EP_ASSIGN_OR_RETURN(SplitSyncPath split, split_sync_path(relative));
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir top, platform::ConfinedDir::open(root));
  const fs::path rel =
      split.parent.empty() ? fs::path(split.name) : fs::path(split.parent) / fs::path(split.name);
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir made, top.open_or_make_dir(rel));
  (void)made;
  return ok();
}

int classify_delete_error(const Error& error) {
  if (error.code == Errc::kNotFound) return 1;
  if (platform::is_directory_not_empty(error)) return 2;
  return 3;
}

LocalDeleteResult delete_local_entry(const fs::path& root, std::string_view relative,
                                     const SyncSnapshot& base) {
  Result<fs::path> local = resolve_local_sync_path(root, relative);
  if (!local) return {LocalDeleteKind::kInvalid, local.error().message};
  Result<Located> where = locate(root, *local);
  if (!where) {
    // A missing root or parent directory means that the entry is gone too.
    if (where.error().code == Errc::kNotFound) return {LocalDeleteKind::kAbsent, {}};
    return {LocalDeleteKind::kInvalid, where.error().message};
  }
  Result<platform::EntryInfo> info = where->dir.entry_status(where->name);
  if (!info) return {LocalDeleteKind::kAbsent, {}};
  if (info->type == platform::EntryType::kDirectory) {
    // The base is not consulted for directories; the removal works only on an empty one, so no
    // file can go with it.
    Result<void> removed = where->dir.remove_empty_dir(where->name);
    if (!removed) return removal_failure(removed.error());
    return {LocalDeleteKind::kRemoved, {}};
  }
  const std::string key(relative);
  auto state = base.files.find(key);
  if (state == base.files.end()) return {LocalDeleteKind::kRefused, std::string(kNotInBaseReason)};
  if (info->type != platform::EntryType::kRegular) {
    return {LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)};
  }
  // With a strong hash the content alone decides: a file whose mtime changed but whose bytes did
  // not still matches and is deleted.
  if (state->second.strong_hash) {
    Result<std::string> sum = whole_checksum(where->dir, where->name);
    // A file that cannot be read cannot be matched to the base, so it stays.
    if (!sum) {
      return {LocalDeleteKind::kRefused,
              fmt::format("could not verify the local copy before deleting ({}); keeping it",
                          sum.error().message)};
    }
    if (*sum != *state->second.strong_hash) {
      return {LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)};
    }
  } else {
    // Without a strong hash, the entry is rebuilt as a scan would see it and compared with the
    // base's record.
    const protocols::FileMetadata entry = current_entry(key, where->path, *info, state->second);
    if (!entry_unchanged_since_snapshot(entry, base)) {
      return {LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)};
    }
  }
  // The verified file must still be the one that is removed.
  Result<platform::EntryInfo> again = where->dir.entry_status(where->name);
  // Hashing takes time in which the file can be edited or replaced. A second status that fails
  // also refuses the deletion.
  if (!again || !same_entry(*info, *again)) {
    return {LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)};
  }
  Result<void> removed = where->dir.remove_file(where->name);
  if (!removed) return removal_failure(removed.error());
  return {LocalDeleteKind::kRemoved, {}};
}

}  // namespace tarnbeck::sync
