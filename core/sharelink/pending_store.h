// OVERVIEW: the pending share-link task store, "pending-share-link-uploads" in the configuration
// directory: one pretty-printed JSON file per task accepted from the cloud, kept until its
// upload finished or failed for good, and read back by the replay after a restart. The same
// directory holds the package checkpoint directories of folder uploads ("*.package-v1"), which
// are not tasks: only names with the extension "json" are.
//
// A task file holds the link's content key, presigned URLs and task authorisation: the
// directory is made 0700 and files are written 0600 from their first byte, atomically (a
// temporary sibling renamed over the file), so a file is always absent, old or whole.
//
// Blocking: call from the blocking pool. No lock of its own: writes and removals happen only
// under the staging id's claim in the active-upload set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

inline constexpr std::string_view kPendingDirName = "pending-share-link-uploads";

// |config_dir| joined with "pending-share-link-uploads".
std::filesystem::path pending_share_link_dir(const std::filesystem::path& config_dir);

// The staging id when it holds only ASCII letters, digits, "-" and "_", then ".json"; any other
// id reduced to those characters ("unknown" when nothing is left), then "." and the first 32
// hex digits of the BLAKE3 digest of the whole id, then ".json". Distinct ids get distinct
// names.
std::string pending_task_file_name(std::string_view staging_id);
std::filesystem::path pending_share_link_file(const std::filesystem::path& dir,
                                              std::string_view staging_id);

// The stored form: the record pretty-printed, absent optional keys left out.
std::string encode_pending_task(const signaling::ShareLinkUploadRequest& task);

// Creates |dir| (0700) and writes the task's file (0600, atomically). Errors (message is the
// whole text to report): "Failed to create share-link pending dir: {}", "Failed to persist
// pending share-link task: {}".
Result<void> persist_pending_task(const std::filesystem::path& dir,
                                  const signaling::ShareLinkUploadRequest& task);

// Decodes one file's bytes. Errors: the reader's text ("missing field `stagingId`", ...).
Result<signaling::ShareLinkUploadRequest> read_pending_task(std::string_view bytes);

// How a removal went: removed, there was nothing, or the failure text.
struct RemoveOutcome {
  bool removed = false;
  std::optional<std::string> error;
};
// Removes the staging id's task file.
RemoveOutcome remove_pending_task_file(const std::filesystem::path& dir,
                                       std::string_view staging_id);

// True when |name| has the extension "json" exactly: the part after its last dot, where a name
// whose only dot is its first character has none.
bool is_task_file_name(std::string_view name);

}  // namespace tarnbeck::sharelink
