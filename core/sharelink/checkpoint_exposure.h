// OVERVIEW: where a folder upload keeps its package checkpoint, and whether the checkpoint shows
// that the upload of its sidecar may have begun (after which only the very same sidecar bytes
// may be sent, so the checkpoint must not be thrown away).
//
//   package_checkpoint_dir     root + staging id -> "<id reduced>-<blake3 16 hex>.package-v1"
//   read_checkpoint_exposure   kNotExposed | kExposed | kUncertain (treat like kExposed)
//
// Reads only; never fails (every doubt is kUncertain). Blocking but small (a few metadata calls
// and two capped reads). Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnbeck::sharelink {

enum class CheckpointExposure { kNotExposed, kExposed, kUncertain };

inline constexpr std::string_view kSidecarMarker = "tarnbeck-sidecar-put-started-v1\n";

std::filesystem::path package_checkpoint_dir(const std::filesystem::path& root,
                                             std::string_view staging_id);

CheckpointExposure read_checkpoint_exposure(const std::filesystem::path& root,
                                            std::string_view staging_id);

}  // namespace tarnbeck::sharelink
