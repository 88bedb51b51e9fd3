// OVERVIEW: the guard that keeps an unmounted volume from being synced as an empty folder. Each
// run of a pair records whether its source root was a mounted volume (in the chunk index); a
// root that was mounted at the last run and is a plain folder now is refused, since its empty
// contents would otherwise be applied as deletions on the other side.
//
// Shared by every pair run that reads a source folder. Synchronous: a caller on an event loop
// runs it on the blocking pool, since its statements may wait for another holder's lock on the
// index. The mount test itself is the caller's (platform::mount_state_of on a blocking worker).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sync/shuttle/chunk_index.h"
#include "platform/mount_table.h"

namespace tarnbeck::shuttle {

// "[code:source_unavailable] <label> path <path> was a mounted volume at the last sync but is a
// plain directory now — ..."
std::string source_unmounted_message(std::string_view label, std::string_view path);

// Compares |now| with the state recorded for (|pair_id|, |endpoint_id|, |root|) and records
// |now| when the run may go on. Returns the text that ends the run: the index's read error, or
// source_unmounted_message(|label|, |root|) when the root was recorded as mounted and is a
// plain folder now (nothing recorded then). An undetermined |now| records nothing. A failed
// write is logged at warning level and the run goes on.
std::optional<std::string> guard_source_root(ChunkIndex& index, std::string_view pair_id,
                                             std::string_view endpoint_id, std::string_view root,
                                             platform::MountState now, std::string_view label);

}  // namespace tarnbeck::shuttle
