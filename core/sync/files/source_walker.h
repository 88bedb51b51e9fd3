// OVERVIEW: the source walker: everything below a sync root that a sync may see.
//
// One entry per file and directory, each with its relative sync path: components joined by "/",
// no leading or trailing separator, every component in Unicode NFC, so names that differ only by
// composition compare equal across endpoints. Left out: the shell's folder-customisation files
// ("desktop.ini" in any case, "Icon\r"), transfer leftovers (is_transient_artifact), symbolic
// links (never followed), FIFOs, sockets and devices (reading them could block), directories on
// another file system than the root's (a mount point is not entered), and NAS system
// directories ("#..." and "@...") with all they hold.
//
// Order: depth-first pre-order, each directory in the order the system lists it (nothing is
// sorted), so every directory comes before its contents; the root itself is never an entry.
// A walk never stops at a bad entry: each problem becomes one text in |errors| (and one warn
// line) and the walk goes on. Only a root that cannot be listed fails the walk.
//
// Blocking file-system work: run it on the blocking pool. No shared state; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/confined_dir.h"
#include "platform/folder_access.h"

namespace tarnbeck::sync {

inline constexpr std::string_view kSyncLogTarget = "tarnbeck::sync";

struct WalkEntry {
  std::string rel_path;          // the entry's sync path (NFC, "/"-separated)
  std::filesystem::path path;    // the root joined with the on-disk names (not normalised)
  platform::EntryInfo metadata;  // of the entry itself, links not followed
  bool is_dir = false;
};

struct WalkResult {
  std::vector<WalkEntry> entries;
  // One text per entry that could not be read, in the order met:
  //   "read entry under '<prefix>': <error>"      "non-UTF-8 filename skipped: <path>"
  //   "stat '<rel path>': <error>"                "read directory '<rel path>': <error>"
  //   "read file '<rel path>': Not readable by the operator's account" (with |reader|; a
  //   directory it could not read and search: "read directory '<rel path>': " and the same)
  // A result is complete exactly when this is empty.
  std::vector<std::string> errors;
};

// Walks |root| (followed when it is a link itself). Errors: "Failed to read directory <root>:
// <error>" when the root cannot be opened or listed. With |reader| the walk is made for that
// account (platform::ConfinedDir::read_as): what it could not read is not walked, and each such
// file or directory is one text in |errors|, so the result is not complete.
Result<WalkResult> walk_source(const std::filesystem::path& root,
                               std::shared_ptr<const platform::AccountAccess> reader = nullptr);

// True for the shell's folder-customisation files: after trailing "/" are removed, the last
// component is "desktop.ini" in any ASCII letter case, or exactly "Icon\r".
bool is_shell_integration_metadata(std::string_view name);

// True for the walker's transfer leftovers: a name holding ".tarnbeck-tmp" or
// ".tarnbeck-delta-tmp", beginning with ".tarnbeck-direct-pack-", or beginning with "." and
// ending with ".tmp" or ".progress".
bool is_transient_artifact(std::string_view name);

// True when |name| is not empty and begins with "#" or "@".
bool is_nas_system_dir(std::string_view name);

}  // namespace tarnbeck::sync
