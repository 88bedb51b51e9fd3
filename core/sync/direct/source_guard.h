// OVERVIEW: the guards that keep an unmounted or emptied source from reaching the other endpoint
// as deletions. A run records, in its leg's snapshot, whether the source root was a mounted
// volume; a root recorded as mounted that is now a plain directory is refused. A scan that finds
// no file while the leg's base holds files is refused too. Both refusals come before anything is
// sent, and the user must act (mount the volume, or restore or re-pair the folder).
//
// The mount test itself belongs to the platform layer; runs receive it as a SourceMountProbe.
// Pure text and record work here, except record_source_mount_state (blocking file work).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/sync_snapshot.h"
#include "core/sync/shuttle/source_root_guard.h"
#include "platform/mount_table.h"

namespace tarnbeck::sync {

using SourceMountState = platform::MountState;

// Answers whether a source root is a mounted volume; blocking. An empty probe: undetermined.
using SourceMountProbe = std::function<SourceMountState(const std::filesystem::path&)>;

// The refusal text is the shuttle start's (shuttle::source_unmounted_message).
using shuttle::source_unmounted_message;

// The refusal for a root recorded in |base| as mounted (for this very path) that |now| finds a
// plain directory; none otherwise (an undetermined answer never refuses).
std::optional<std::string> check_source_mount(const SyncSnapshot& base, std::string_view path,
                                              SourceMountState now);

// Stores |now| for |path| in the leg's snapshot unless it is undetermined or already stored.
// Errors: those of the snapshot store.
Result<void> record_source_mount_state(const std::filesystem::path& state_dir, std::string_view leg,
                                       std::string_view path, SourceMountState now);

// "[code:source_empty] …" when |scan| holds no file while |base| holds files; none otherwise.
std::optional<std::string> check_source_not_emptied(
    const SyncSnapshot& base, const std::vector<protocols::FileMetadata>& scan,
    std::string_view path);

}  // namespace tarnbeck::sync
