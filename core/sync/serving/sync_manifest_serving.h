// OVERVIEW: serving a peer's "sync_manifest" and "delete_files" requests on one share.
//
// serve_sync_manifest scans the share (after checking this endpoint's leg of the pair in the
// state directory), holds back what cannot be merged safely (path-type conflicts, equal
// timestamps from a peer without sub-second times, case collisions, unproven large-file
// deletions, conflict losers that could not be backed up), plans the rest, backs up this
// endpoint's losing copies, creates the directories it needs beneath the share (no link
// followed) and answers with the plan. serve_delete_files carries out a requester's deletes
// (sync_deletes.h).
//
// For files the requester will send and this endpoint already holds (1 to 64 MiB), the plan
// carries the signatures of this endpoint's copies (fileSignatures), so the requester can send
// deltas.
//
// Blocking file work: run on the blocking pool. No state between calls; thread-safe.
#pragma once

#include <filesystem>
#include <memory>

#include "core/protocols/folder_sync.h"
#include "platform/folder_access.h"

namespace tarnbeck::sync {

// |root|: the target share's folder; |state_dir|: the snapshot store's directory; |reader|: the
// account the share is served for (only what it could read is scanned), none for the agent's.
protocols::FolderSyncResponse serve_sync_manifest(
    const std::filesystem::path& root, const std::filesystem::path& state_dir,
    const protocols::SyncManifest& request,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);

protocols::FolderSyncResponse serve_delete_files(const std::filesystem::path& root,
                                                 const protocols::DeleteFiles& request);

}  // namespace tarnbeck::sync
