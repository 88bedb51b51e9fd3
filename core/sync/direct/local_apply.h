// OVERVIEW: the changes a direct run makes to its own source folder on the plan's behalf:
// creating directories and deleting entries, always beneath the source root through a confined
// directory handle, so no link planted below the root can carry the work outside it.
//
// A planned deletion of a file goes ahead only when the file is provably the copy the last sync
// left in step: a path the leg's base does not hold is never deleted; with a recorded proof
// (strong hash) the file's whole-content checksum must match it; without one the file must
// still look exactly as the base recorded it (entry_unchanged_since_snapshot). A directory is
// removed only when empty.
//
// Blocking file work: run on the blocking pool. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/sync/files/sync_snapshot.h"

namespace tarnbeck::sync {

// Creates the directory |relative| beneath |root| with every missing parent; an existing
// directory is no error. Errors: split_sync_path's, or the file system's.
Result<void> make_sync_dir(const std::filesystem::path& root, std::string_view relative);

enum class LocalDeleteKind : std::uint8_t {
  kRemoved,    // the entry is gone now
  kAbsent,     // it was gone already (nothing to do)
  kInvalid,    // the path was refused; |text| says why
  kRefused,    // the file is not the synced copy; |text| is the reason, the file stays
  kPreserved,  // a directory that still holds entries, or a race with another removal
  kFailed,     // the removal failed; |text| is the error
};

struct LocalDeleteResult {
  LocalDeleteKind kind = LocalDeleteKind::kFailed;
  std::string text;
};

inline constexpr std::string_view kChangedSinceSyncReason =
    "local copy changed since the last sync; deletion was not applied and the edited copy "
    "replicates next round";
inline constexpr std::string_view kNotInBaseReason =
    "the file is not part of the last synced state; deletion was not applied";

// Deletes the entry of |relative| beneath |root| when |base| vouches for it (see above).
LocalDeleteResult delete_local_entry(const std::filesystem::path& root, std::string_view relative,
                                     const SyncSnapshot& base);

// 1 when |error| means "not found", 2 "directory not empty", 3 anything else.
int classify_delete_error(const Error& error);

}  // namespace tarnbeck::sync
