// OVERVIEW: splitting a received bundle file (the files' contents back to back, described by a
// manifest of {path, size} entries) into the individual files under a destination directory.
//
// Every entry path is checked before anything is created. The files are first written into a
// staging directory beside the destination; only when every file was written completely are
// they moved into place, each by a rename over its target. A failed unpack therefore leaves the
// destination as it was (earlier versions of the files stay) and removes its staging data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/transfer/receiver/io/share_folder.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

// Files below this size go to writer threads; larger ones are copied by the reading thread.
inline constexpr std::uint64_t kWriterJobLimit = 8'388'608;
inline constexpr std::uint64_t kMaxBundleWriters = 16;

// Unpacks |bundle_path| into |destination_dir| following |manifest_json| (a JSON array of
// {"path","size"}). |requested_writers| 0 counts as 1 and is capped at 16 and at the number of
// entries; with one writer the calling thread does all the work. Blocking. Returns the number
// of files. Errors (message is the whole text):
//   "Invalid bundle manifest: <parser text>"; the texts of validate_bundle_entry_path
//   "Failed to create dir <dir>: <e>"; "Failed to open bundle: <e>"
//   "Failed to create <p>", "Failed to write <p>", "Failed to flush <p>", "flush <p>"
//     (through tag_storage_error)
//   "Bundle truncated: expected <n> more bytes for <entry path>"
//   "Failed to read bundle data: <e>"; "Writer thread died"; "Writer error: <text>";
//   "Writer thread panicked"; "failed to spawn thread"
//   "Failed to move <staged> to <p>: <e>"; "<p> is a directory; refusing to replace it"
// The destination is opened once without following a link (from the share root along |folder|
// when given, which must name |destination_dir|), and the staging folder, the files and the
// folders on the way are all made below that handle without following links: a link met inside
// the destination fails the unpack ("Failed to create dir <dir>: <e>") instead of being entered.
Result<std::uint64_t> unpack_bundle(const std::filesystem::path& bundle_path,
                                    const std::filesystem::path& destination_dir,
                                    std::string_view manifest_json, std::uint64_t requested_writers,
                                    const ShareFolder* folder = nullptr);
// The same from the bundle file already open as |bundle| (read at explicit offsets only).
Result<std::uint64_t> unpack_bundle(const platform::PositionedFile& bundle,
                                    const std::filesystem::path& destination_dir,
                                    std::string_view manifest_json, std::uint64_t requested_writers,
                                    const ShareFolder* folder = nullptr);

struct UnpackOutcome {
  std::uint64_t files = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// unpack_bundle, then (on success only) removes the bundle file and the sidecar at
// |sidecar_path| (failures ignored). On failure both stay for a later attempt.
Result<UnpackOutcome> unpack_received_bundle(const std::filesystem::path& bundle_path,
                                             const std::filesystem::path& sidecar_path,
                                             const std::filesystem::path& destination_dir,
                                             std::string_view manifest_json,
                                             std::uint64_t requested_writers,
                                             const ShareFolder* folder = nullptr);

}  // namespace tarnbeck::transfer
