// OVERVIEW: staging of a folder bundle and positioned chunk writes.
//
// A folder relayed through the object store travels as one bundle: its files' contents
// concatenated in the order of the manifest's entries and cut into chunks like a single file.
// A streaming folder receive creates every entry's file in a staging directory
// "<dest>/.tb-<id>.tmp" beside the destination, writes each decoded chunk into the file or
// files its byte span covers, checks the bundle's BLAKE3 and then moves each staged file into
// place. The single-file receive writes its chunks into its open temporary file with
// write_staged_at. Blocking file work: run these on the blocking pool.
//
// Staged files are created and written below the staging directory's handle and placed below the
// destination's handle, never following a link on the way (platform/confined_dir.h). Nothing at
// the destination is deleted: an existing file is replaced by the rename itself, and a folder
// that stands where a file goes fails the placement before any file has moved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/transfer/common/bundle_manifest.h"
#include "platform/confined_dir.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

struct StagedBundle {
  std::filesystem::path staging_root;
  std::filesystem::path destination_root;
  std::vector<transfer::BundleEntry> entries;
  std::vector<std::uint64_t> offsets;  // entries.size() + 1; the last is the bundle size
};

// <dest>/.tb-<id>.tmp, <id> being transfer::transfer_file_id of the transfer id.
std::filesystem::path bundle_staging_dir(const std::filesystem::path& destination,
                                         std::string_view transfer_id);

// The folder a receive writes below, opened through its canonical path: links on the way to it
// are the user's choice and are followed once here; everything below the handle is reached
// without following links. Errors: those of platform::canonical_path and ConfinedDir::open.
Result<platform::ConfinedDir> open_receive_root(const std::filesystem::path& root);

// |root| joined with the entry path split at "/" and "\".
// REQUIRES: the path passed transfer::validate_bundle_entry_path.
std::filesystem::path join_entry_path(const std::filesystem::path& root, std::string_view entry);

// Checks every entry path, creates the staging directory and creates every entry's file (never
// truncating one that is there) at its size. Errors:
//   the texts of transfer::validate_bundle_entry_path
//   "Failed to create staging dir {}: {}"
//   "Failed to create staged file {}: {}" and "Failed to size staged file {}: {}", both tagged
//   "[disk_full]" / "[read_only_fs]" by transfer::tag_storage_error when the system says so
Expected<StagedBundle, std::string> prepare_staged_bundle(
    const std::filesystem::path& destination, std::string_view transfer_id,
    std::vector<transfer::BundleEntry> entries);

// Writes |data| at bundle offset |offset| into the entries it covers. Errors: "Chunk at bundle
// offset {} ({} bytes) overruns bundle size {}" (nothing written), or write_staged_at's.
Expected<void, std::string> write_bundle_chunk(const StagedBundle& bundle, std::uint64_t offset,
                                               std::span<const std::uint8_t> data);

// Writes |data| at |offset| of |path| (created when |create|, never truncated). Errors:
//   "Failed to open staged file {}: {}" (tagged)
//   "Failed to write staged file {}: {}" (tagged; a write that takes 0 bytes is an error)
Expected<void, std::string> write_staged_at(const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<const std::uint8_t> data, bool create);
// The same into the open |file|, |path| naming it in the error text.
Expected<void, std::string> write_staged_at(const platform::PositionedFile& file,
                                            const std::filesystem::path& path, std::uint64_t offset,
                                            std::span<const std::uint8_t> data);

// BLAKE3 of the staged bundle (non-empty entries in order) against |expected|; nothing to do
// without one. Errors: "Failed to reopen staged file {}: {}", "Failed to read staged file {}:
// {}", "Shuttle integrity check failed: expected {}, got {}" (exact, case-sensitive).
Expected<void, std::string> verify_staged_bundle_checksum(
    const StagedBundle& bundle, const std::optional<std::string>& expected);

// Whether every entry can be placed below |destination_root| without removing anything: each
// folder on its way is a folder or missing (no link, no file) and no folder stands at its own
// name. A missing destination is fine. Errors: "[code:dest_name_conflict] ..." and "Failed to
// create dir {}: {}".
Expected<void, std::string> check_bundle_placeable(
    const std::filesystem::path& destination_root,
    const std::vector<transfer::BundleEntry>& entries);

// Moves every staged entry to its place and removes the staging directory; returns the number
// moved. Every place is checked first: a folder at an entry's name, or a link or file where a
// folder of its path goes, fails before any file moves. Errors:
//   "[code:dest_name_conflict] ..." (transfer::dest_name_conflict_message of the entry's place)
//   "Failed to create dir {}: {}"
//   "Failed to rename staged file {} to {}: {}"
Expected<std::size_t, std::string> finalize_staged_bundle(const StagedBundle& bundle);

// The encryption block of a single-file manifest (none for a plain transfer). Errors:
//   "Failed to parse single-file manifest: {}"
//   "Single-file manifest has an encryption block with neither recipients nor an ephemeral key"
Expected<std::optional<transfer::EncryptionMeta>, std::string> parse_single_file_manifest(
    std::string_view manifest);

}  // namespace tarnbeck::objectstore
