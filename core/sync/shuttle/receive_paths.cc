/*
 * Checks manifest paths, opens the parent directory of an entry beneath the root and sets entry
 * times through that handle. open_entry splits a path into parent and name for the handle work,
 * and uses manifest_entry_path for the full path that messages show. set_mtime converts the
 * manifest's milliseconds with split_mtime_ms before it calls the handle.
 */
#include "core/sync/shuttle/receive_paths.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/sync/files/sync_path.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {

Result<std::filesystem::path> manifest_entry_path(const std::filesystem::path& root,
                                                  std::string_view relative, bool strip) {
  std::string_view rel = relative;
  if (strip) {
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  }
  auto joined = sync::join_sync_path(root, rel);
  if (!joined) {
    // The text shows |relative| as given, with any slashes that were stripped for the check.
    return Error(Errc::kInvalidInput,
                 fmt::format("invalid manifest path {}: {}", relative, joined.error().message));
  }
  return std::move(*joined);
}

Result<ConfinedEntry> open_entry(const platform::ConfinedDir& root_dir,
                                 const std::filesystem::path& root, std::string_view relative,
                                 bool make_parents) {
  std::string_view rel = relative;
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  auto split = sync::split_sync_path(rel);
  if (!split) {
    return Error(Errc::kInvalidInput,
                 fmt::format("invalid manifest path {}: {}", relative, split.error().message));
  }
  EP_ASSIGN_OR_RETURN(std::filesystem::path path, manifest_entry_path(root, relative, true));
  const std::filesystem::path parent_rel(split->parent);
  auto parent =
      make_parents ? root_dir.open_or_make_dir(parent_rel) : root_dir.open_dir(parent_rel);
  // Callers tell a missing parent by kNotFound, so the wrapped error has to keep its code.
  if (!parent) {
    return std::move(parent).error().wrap(
        fmt::format("{} {}", make_parents ? "create parent directory" : "open parent directory",
                    path.parent_path().string()));
  }
  // Only the parent has been opened; the entry itself may be missing or of any type, which the
  // caller has to check.
  return ConfinedEntry{std::move(*parent), std::move(split->name), std::move(path)};
}

std::pair<std::int64_t, std::uint32_t> split_mtime_ms(std::int64_t mtime_ms) {
  std::int64_t sec = mtime_ms / 1000;
  std::int64_t ms = mtime_ms % 1000;
  // Division truncates toward zero, so a negative time leaves a negative remainder: -1500 gives -1
  // and -500, corrected to -2 s and 500 ms. -1000 leaves 0 and stays at -1 s.
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  // |ms| is now 0 to 999, so the product is at most 999,000,000 and fits 32 bits.
  return {sec, static_cast<std::uint32_t>(ms) * 1'000'000u};
}

void set_mtime(const platform::ConfinedDir& parent, std::string_view name,
               const std::filesystem::path& path, const CasFile& entry) {
  const auto [sec, nsec] = split_mtime_ms(entry.mtime_ms);
  auto set = parent.set_entry_mtime(name, sec, nsec);
  if (!set) {
    EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] Failed to set mtime on {}: {}", path.string(),
                set.error().to_string());
  }
}

void set_mtime(const ConfinedEntry& target, const CasFile& entry) {
  set_mtime(target.parent, target.name, target.path, entry);
}

}  // namespace tarnbeck::shuttle
