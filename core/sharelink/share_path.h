// OVERVIEW: where a share-link task's source lies. The cloud names the source by a path text
// relative to one of the endpoint's shares; before anything is read that text becomes a path
// inside the share's folder, and a folder task's manifest is checked against the disk with the
// modification times stamped in.
//
//   sanitize_relative_path        path text -> ordinary names only, or "Path traversal not allowed"
//   resolve_share_upload_path     share root + path text -> canonical path inside the share
//   open_share_file               that path opened beneath the share, never through a link
//   capture_folder_source_mtimes  checks a folder task's manifest, stamps each file's time
//   check_folder_manifest         a plain folder task's manifest against the disk before upload
//   file_mtime_ms / source_mtime_ms  a file's modification time in ms since the Unix epoch
//
// Blocking (canonicalisation and metadata reads): run on the blocking pool. No logging; every
// failure is a text for the caller to report. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/sharelink/package_scan.h"
#include "core/signaling/share_link_request.h"
#include "platform/confined_dir.h"
#include "platform/file_reader.h"

namespace tarnbeck::sharelink {

inline constexpr std::string_view kPathTraversalText = "Path traversal not allowed";
inline constexpr std::string_view kPathNotFoundText = "Path not found";
inline constexpr std::string_view kNotReadableText =
    "Path is not readable by the operator's account";

// Backslashes count as separators, leading separators and "." pieces are dropped; a ".." piece
// or a piece holding ":" fails. An empty result stands for the share's folder itself.
std::expected<std::filesystem::path, std::string> sanitize_relative_path(std::string_view text);

// True when |path| is |root| or lies below it, compared name by name.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical path of |path_text| inside |share_root|. Errors, in the order checked:
// "Invalid share path: {}" (the root cannot be made canonical), "Path traversal not allowed"
// (the text leaves the share), "Path not found" (nothing there, or a name holding NUL),
// "Path traversal not allowed" (a link inside the share leads out of it), and for a share read
// on behalf of an account (|reader|) "Path is not readable by the operator's account" when that
// account could not read it (platform::may_read_entry; a folder: list it).
std::expected<std::filesystem::path, std::string> resolve_share_upload_path(
    const std::string& share_root, std::string_view path_text, const ShareReader& reader = nullptr);

// Opens the file |file| (a canonical path inside |share_root|, as resolve_share_upload_path
// gives it) for reading from the share's canonical folder down, one component at a time and
// never following a link, so a link swapped in after the path was checked cannot lead the read
// out of the share; the caller reads and checks only that handle. Errors (message is the whole
// text to report): kPermission "Path traversal not allowed" (|file| is not below the share),
// kInvalidInput "Upload path is not a file" (the share's folder itself, another directory, a
// special file), otherwise "Failed to
// open file: {}" with the system's text (a link met on the way and the system's own "Permission
// denied" among them; neither is kPermission). With |reader| the
// file is opened on that account's behalf (platform::ConfinedDir::read_as): kPermission "Failed
// to open file: Not readable by the operator's account" for what it could not read.
Result<platform::ConfinedFile> open_share_file(const std::string& share_root,
                                               const std::filesystem::path& file,
                                               const ShareReader& reader = nullptr);
// The status of an open file as stat_file reports it for a path.
platform::FileStatus file_status_of(const platform::EntryInfo& info);

// Whole milliseconds since the Unix epoch, or none for a time before it or one whose
// milliseconds do not fit in 64 bits.
std::optional<std::int64_t> file_mtime_ms(const platform::FileStatus& status);
// The same, or "source file mtime unavailable for {}; restart the upload" with |path_text|.
std::expected<std::int64_t, std::string> source_mtime_ms(std::string_view path_text,
                                                         const platform::FileStatus& status);

// Checks a folder task (its folder and every manifest file: inside the folder, a regular file
// of the listed size) and sets each manifest file's sourceMtimeMs; returns the first failure
// text. Files handled before a failure keep their new time. With |reader|, the folder and every
// manifest file must be ones that account could read: "Path is not readable by the operator's
// account", for a manifest file with ": {}" (its manifest path) after it.
// REQUIRES: task.manifest is present.
std::optional<std::string> capture_folder_source_mtimes(signaling::ShareLinkUploadRequest& task,
                                                        const std::string& share_root,
                                                        const ShareReader& reader = nullptr);

struct CheckedManifest {
  std::filesystem::path folder;                              // canonical
  std::vector<std::pair<std::string, std::uint64_t>> files;  // manifest path and size, in order
  ShareReader reader;  // whom the files are read for (null: the agent's own rights)
};

// Checks a plain folder task's manifest against the disk just before its upload: every file
// inside the folder, a regular file of the listed size with the stamped modification time.
// Errors: "Invalid folder path: {}", "Path traversal not allowed", "Manifest file not found: {}",
// "Manifest path escapes folder: {}", "Failed to stat manifest file {}: {}", "Manifest entry is
// not a file: {}", "Manifest file size changed for {} (expected {}, got {})", "Manifest file
// mtime missing for {}; restart the upload", "source file mtime unavailable for {}; restart the
// upload", "source file changed before upload ({} mtime {} -> {})"; with |reader| as
// capture_folder_source_mtimes.
std::expected<CheckedManifest, std::string> check_folder_manifest(
    const std::filesystem::path& folder, const signaling::ShareLinkManifest& manifest,
    ShareReader reader = nullptr);

}  // namespace tarnbeck::sharelink
