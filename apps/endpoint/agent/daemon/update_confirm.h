// OVERVIEW: the daemon's confirmation of a freshly activated agent build: after each successful
// heartbeat, a record in "update-state.json" that says "activating" with a "rollback_from"
// slot is marked healthy (the supervisor rolls back a
// build that never gets this far). A record without "rollback_from" is left alone.
//
// Blocking file work: run it on the blocking pool.
#pragma once

#include <filesystem>

namespace tarnbeck::agent {

// Confirms in |root| when the record asks for it; true when it did. A failure is logged as
// "[Updater] Failed to mark healthy: {}" and otherwise ignored.
bool confirm_update_if_activating(const std::filesystem::path& root);

// The same for the slot root of this process; no slot root (no home) is logged the same way.
void confirm_update_after_heartbeat();

}  // namespace tarnbeck::agent
