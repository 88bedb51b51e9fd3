// OVERVIEW: what a cloud send sends: the task's source path or selection, relative to the
// source share, turned into a flat list of items (local file, name inside the transfer, size),
// the object-store upload concurrency and chunk plan, the resume context of an encrypted
// object-store send, and the sources a move deletes after success.
//
// Every path a task names stays beneath the share: its text loses its leading "/" and must
// then consist of normal components only (no "." or ".."); it is resolved beneath the share's
// canonical folder one component at a time without following a link, so a link placed in the
// share never carries a send, or a move's delete, outside it. A link named by the task is
// refused; links inside a sent folder are skipped (transfer::send_folder); a move deletes a link
// itself, never what it points to. A single file is pinned: every read opens the very file that
// was checked.
//
// A share served for a local account (p2p::LocalShare::reader, passed as |reader|) sends only what
// that account could read: a path it names that the account could not read (a folder: list) is
// refused, final, with "{path}: Path is not readable by the operator's account", and a folder
// holding a file or folder it could not read is refused, final, with the listing's error naming
// it (transfer::send_folder: "Failed to walk directory: {path}: Not readable by the operator's
// account", in a selection after "scan {entry}: "). Null: the agent's own rights.
//
// Synchronous file work: call on a blocking thread. Log target "tarnbeck_agent::tasks".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/env.h"
#include "core/transfer/backends/transfer_backend.h"
#include "core/transfer/sender/routine/send_types.h"
#include "core/transfer/sender/source_fingerprint.h"
#include "platform/folder_access.h"

namespace tarnbeck::tasks {

inline constexpr std::uint64_t kMaxSendItems = 10'000;

// The account a share is read for; null: the agent's own rights.
using Reader = std::shared_ptr<const platform::AccountAccess>;

// Why the items could not be listed. |final|: the task itself is unusable (a path that leaves
// the share or names a link, a folder task whose source is no folder, a file task whose source
// is one): the send ends without retries.
struct GatherError {
  std::string text;
  bool final = false;
};

// The path of |text| relative to the share root: leading "/" removed, normal components only;
// empty for the root itself. Error: "source path {text} leaves the share" (also for a text
// holding NUL, which names no file).
Expected<std::filesystem::path, std::string> relative_source_path(std::string_view text);

// |name| when unused, else "<stem> (n)<ext>" for n = 2, 3, ... split at the last "." (a name
// whose only "." is its first character, or with none, is all stem). The result is added.
std::string unique_bundle_name(std::set<std::string>& used, const std::string& name);

// The items of |task| under |share_root|: the selection (sourcePaths, when not empty), else the
// folder or the single file of sourcePath. Errors: "Nothing to transfer: the selection contains
// no files", "Nothing to transfer: the folder contains no files", "Non-UTF-8 {file|folder} name
// cannot be sent safely in a bundle manifest: {path}", "scan {entry}: {error}", "stat {entry}:
// {error}", "Too many files in one transfer ({n}+). Select at most {limit} files.", and the final
// ones of a path that leaves the share or a link ("{path} is a link; links are not followed").
// Every path of a selection is checked against the share before anything is listed.
Expected<std::vector<transfer::SendItem>, GatherError> gather_send_items(
    const std::filesystem::path& share_root, const cloud::TransferTask& task,
    std::uint64_t limit = kMaxSendItems, Reader reader = nullptr);

// True when |task| sends a single file (no selection, no folder) and nothing is at its source
// path beneath |share_root|. Such a file is still attempted once: a receiver that holds the
// whole transfer already answers it without a byte being read.
bool single_file_source_absent(const std::filesystem::path& share_root,
                               const cloud::TransferTask& task);

// The selection alone (errors as above, "Nothing to transfer" left to the caller).
Expected<std::vector<transfer::SendItem>, GatherError> collect_selection_items(
    const std::filesystem::path& share_root, const std::vector<std::string>& selection,
    std::uint64_t limit = kMaxSendItems, Reader reader = nullptr);

// TARNBECK_R2_UPLOAD_CONCURRENCY and TARNBECK_R2_SERVER_PROFILE: nothing for a peer-to-peer
// send; else the default (48 with the server profile "1", "on", "yes", "true" or "TRUE", else
// 16), lowered (never raised) by a valid positive decimal value ("+" allowed). An invalid value
// or 0 logs "Ignoring invalid TARNBECK_R2_UPLOAD_CONCURRENCY={}; using {}".
std::optional<std::uint64_t> r2_upload_concurrency(bool object_store, const config::EnvLookup& env);

// The backend's chunk size for the whole; a bundle (|spread|) is cut so every upload slot gets
// work, never below the backend's default chunk size nor above the whole's size. At least 1.
std::uint32_t plan_r2_chunk_size(const transfer::TransferBackend& backend,
                                 std::uint64_t total_bytes, bool spread, std::uint32_t requested,
                                 std::uint64_t concurrency);

// What an encrypted object-store send can be resumed against.
struct R2ResumeContext {
  std::optional<transfer::SourceFingerprint> fingerprint;
  std::optional<std::uint32_t> chunk_size;
};

// The items of |task| (as gather_send_items, but a selection's entries are taken in order, each
// path checked as it comes, so the first entry that fails is the one reported), their chunk plan
// under |planner| (an unsealed object-store backend) and their fingerprint. Never fails: an item
// failure leaves both fields absent ("[R2] Could not build E2E resume context for {}; forcing
// fresh-key chunk-0 policy: {}"), a fingerprint failure only the fingerprint ("[R2] Could not
// fingerprint source for {}; encrypted resume will require a fresh key from chunk 0: {}").
R2ResumeContext build_r2_resume_context(const cloud::TransferTask& task,
                                        const std::filesystem::path& share_root,
                                        const transfer::TransferBackend& planner,
                                        const config::EnvLookup& env, Reader reader = nullptr);

// The local paths a successful move deletes, relative to |share_root|: the selection when not
// empty, else the source path. Errors (nothing is deleted then): "source path {} resolves to the
// share root — refusing to delete", "illegal component in move source path {} — refusing to
// delete" (also for a path holding NUL).
Expected<std::vector<std::filesystem::path>, std::string> resolve_move_sources(
    const std::optional<std::vector<std::string>>& selection, std::string_view source_path);

// What a move's clean-up did, paths relative to the share.
struct MoveSourceCleanup {
  std::vector<std::filesystem::path> deleted;  // files removed
  std::vector<std::filesystem::path> kept;     // entries left because they were not sent
  bool operator==(const MoveSourceCleanup&) const = default;
};

// Deletes, beneath the canonical |share_root| and without following a link, exactly the files of
// |relative| (each a file or a folder) that are among |sent| and are still the file that was
// sent: the same device, inode and size as when it was listed. Everything else stays: files
// added or replaced while the send ran, links and special files (never sent), items without a
// pinned identity. A folder goes once nothing is left in it; folders that still hold entries
// stay. Logs "Deleted move source {} after successful transfer" for a source that is gone
// whole, "Kept {n} entr(ies) of move source {}: not sent as they are now: {first paths}" for one
// that is not, and "Failed to delete move source {}: {}" for a source that cannot be reached
// or an entry that cannot be removed (kept), going on with the next.
MoveSourceCleanup delete_move_sources(const std::filesystem::path& share_root,
                                      const std::vector<std::filesystem::path>& relative,
                                      const std::vector<transfer::SendItem>& sent);

}  // namespace tarnbeck::tasks
