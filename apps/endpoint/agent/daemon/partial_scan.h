// OVERVIEW: recognising the temporary files, progress files and temporary directories that
// transfers and folder sync leave beside their data, and finding the stale ones in one
// directory.
//
// This is the folder-sync engine's directory scan; it lives here until that engine exists and
// then moves there unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::agent {

enum class PartialKind { kTempFile, kProgressFile, kTempDir };

struct StalePartial {
  std::filesystem::path path;
  std::chrono::nanoseconds age{0};  // since the entry's own last change; 0 when in the future
  PartialKind kind = PartialKind::kTempFile;
  bool operator==(const StalePartial&) const = default;
};

// The first rule that matches wins:
//  temporary directory: "." ... ".tarnbeck-unpack-tmp" (>= 22 bytes);
//                       ".tb-" + 8..64 of [A-Za-z0-9_-] + ".tmp";
//                       ".tarnbeck-shuttle-chunks." ... ".tarnbeck-tmp" (>= 39 bytes);
//  temporary file:      ... ".tarnbeck-bundle-tmp" (>= 21 bytes); ... ".tarnbeck-tmp" (>= 14);
//                       "." ... ".tmp" (>= 6);
//  progress file:       "." ... ".progress" (>= 11);
// anything else (the empty name too): none.
std::optional<PartialKind> classify_partial_name(std::string_view name);

// The progress marker inside a temporary directory.
inline constexpr char kTempDirMarker[] = ".tarnbeck.progress";

// Scans the entries of |dir| (not recursive) and returns the stale partials sorted by path.
// Files count when they are regular files (not links) at least |max_age| old; temporary
// directories when they are directories (not links) whose marker file is missing, is no regular
// file, or is at least |max_age| old. Errors: kIo / kNotFound when |dir| cannot be listed.
Result<std::vector<StalePartial>> sync_temp_names(const std::filesystem::path& dir,
                                                  std::chrono::nanoseconds max_age,
                                                  std::filesystem::file_time_type now);

}  // namespace tarnbeck::agent
