// The start-up check that the configuration can be kept where the program was told to keep it.
#pragma once

#include <filesystem>

#include "core/base/result.h"

namespace tarnbeck::config {

// Makes sure the configuration at |path| can be kept before anything relies on it: its
// directory exists (created owner-only when missing), the store's lock can be taken, and a new
// file can be written in the directory (a probe file, removed again). The error names the
// directory. Errors: kIo, kPermission, kNotFound.
Result<void> check_config_location(const std::filesystem::path& path);

}  // namespace tarnbeck::config
