// OVERVIEW: how the receiver turns a manifest's relative path into a place beneath the
// destination root, and how it sets an entry's modification time there.
//
// Every write, rename, time change and removal of the receiver goes through a confined handle
// of the entry's parent directory (platform/confined_dir.h), opened from the root one component
// at a time: a link met on the way is refused, never followed, so no manifest path and no link
// planted in the destination can carry the receiver outside the root.
//
// Blocking file work: call from the blocking pool or a task that may block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "platform/confined_dir.h"

namespace tarnbeck::shuttle {

// |root| joined with |relative| after the sync path checks; with |strip| trailing '/' go first.
// Errors (kInvalidInput): "invalid manifest path <relative>: <why>".
Result<std::filesystem::path> manifest_entry_path(const std::filesystem::path& root,
                                                  std::string_view relative, bool strip);

// One entry of the destination: its parent directory's confined handle and its own name.
struct ConfinedEntry {
  platform::ConfinedDir parent;
  std::string name;
  std::filesystem::path path;  // for messages and logs
};

// Opens the parent directory of |relative| beneath |root_dir| (the open root |root|), making
// the missing directories on the way when |make_parents| is set. Errors: "invalid manifest
// path <relative>: <why>"; the open's own error (kNotFound when a component is missing, a
// refusal when one is a link or a file) under "open parent directory <path>", or under
// "create parent directory <path>" with |make_parents|.
Result<ConfinedEntry> open_entry(const platform::ConfinedDir& root_dir,
                                 const std::filesystem::path& root, std::string_view relative,
                                 bool make_parents);

// Sets the entry's modification time to |entry|.mtime_ms (negative values lie before 1970),
// leaving its access time; a link is changed itself, never its target. Failures are logged as
// warnings ("[Shuttle] Failed to set mtime on <path>: <error>") and never fail the caller.
void set_mtime(const ConfinedEntry& target, const CasFile& entry);
// The same for the entry |name| of |parent|, shown as |path|.
void set_mtime(const platform::ConfinedDir& parent, std::string_view name,
               const std::filesystem::path& path, const CasFile& entry);

// Splits milliseconds since the epoch into whole seconds (rounded down) and nanoseconds.
std::pair<std::int64_t, std::uint32_t> split_mtime_ms(std::int64_t mtime_ms);

}  // namespace tarnbeck::shuttle
