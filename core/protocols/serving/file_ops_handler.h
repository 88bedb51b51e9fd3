// OVERVIEW: the file-operation handler: one FileOpsRequest ("rename", "mkdir", "copy", "move",
// "delete", "checksum") carried out on a share of this endpoint.
//
// Paths are resolved and bounded as share_paths.h describes; every operation then acts through
// handles opened beneath the share root without following links, so a link inside a share
// never lets a request read, write, copy or delete anything outside it. Recursive copies never
// follow links: a link found inside a copied folder is left out of the copy (its target may lie
// outside the share). Nothing on disk changes before the last check of an operation passed.
// On a share served for an account the handles act on its behalf (platform/confined_dir.h): an
// operation it could not make is refused with "... failed: Not writable by the operator's
// account", and a move so refused is not turned into a copy.
//
// Synchronous and blocking (copies and removals run to completion); always returns an answer,
// refusals as "success" false with the reason in "error". Keeps no state; several calls may run
// at once on different threads. Concurrent operations on the same paths are not coordinated.
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/serving/share_paths.h"
#include "platform/confined_dir.h"
#include "platform/dir_walker.h"

namespace tarnbeck::protocols {

FileOpsResponse handle_file_ops_request(const FileOpsRequest& request, const ShareMap& shares);

// Creates |dest_name| in |dest_parent| as one new folder (EEXIST when anything is there) and
// copies the content of |source| into it: folders recursively, regular files with their
// permission bits (never the set-user-ID and set-group-ID bits: the copy has another owner)
// and modification time. Links are skipped; any other kind of entry fails the
// copy. An entry the share's account could not read is left out as its listings leave it out
// (kLeaveOut), or fails the copy (kFail: a move, which removes the source afterwards). The first
// error ends the copy and is returned; what was copied so far stays.
Result<void> copy_dir_recursive(
    const platform::ConfinedDir& source, const platform::ConfinedDir& dest_parent,
    std::string_view dest_name,
    platform::UnreadableEntry unreadable = platform::UnreadableEntry::kLeaveOut);

}  // namespace tarnbeck::protocols
