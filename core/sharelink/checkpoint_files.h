// OVERVIEW: the file steps of a package checkpoint, each leaving either the old state or the
// complete new one after a crash: new files written and flushed, files published through a
// ".{name}.tmp-{uuid}" sibling, renames that have reached the disk (directories never replace),
// the real-directory check (links refused), bounded reads, JSON parsing and the sweep of
// leftover temporary entries. Every failure is an UploadError with its retry flag set here.
//
// Blocking; no locks (callers serialise updates of one file).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

using CheckpointResult = std::expected<void, UploadError>;

// ".{name}.tmp-" followed by a fresh UUIDv4 is the temporary sibling of |name|.
std::string checkpoint_temp_prefix(std::string_view name);

CheckpointResult write_checkpoint_file(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes);
CheckpointResult publish_checkpoint_file(const std::filesystem::path& target,
                                         std::span<const std::uint8_t> bytes);
// Errors: "Failed to atomically publish package checkpoint path (os error {})" (retryable),
// "Package checkpoint path contains an invalid NUL" (permanent).
CheckpointResult rename_checkpoint_path(const std::filesystem::path& from,
                                        const std::filesystem::path& to, bool replace);
CheckpointResult open_checkpoint_dir(const std::filesystem::path& path);
CheckpointResult create_checkpoint_dir(const std::filesystem::path& path);

// The messages are the caller's, with their flags.
std::expected<std::optional<Bytes>, UploadError> read_optional_checkpoint_file(
    const std::filesystem::path& path, std::uint64_t limit, const UploadError& too_large,
    const UploadError& read_failed);
std::expected<Bytes, UploadError> read_checkpoint_file(const std::filesystem::path& path,
                                                       std::uint64_t limit,
                                                       const UploadError& too_large,
                                                       const UploadError& read_failed);

// "Package checkpoint {label} is corrupt" (permanent) when |bytes| are not one JSON object.
std::expected<nlohmann::json, UploadError> parse_checkpoint_json(
    std::span<const std::uint8_t> bytes, std::string_view label);

CheckpointResult sweep_checkpoint_temp_files(const std::filesystem::path& dir,
                                             std::string_view prefix);

}  // namespace tarnbeck::sharelink
