// OVERVIEW: closing the configuration directory and config.toml to everyone but the agent's
// user (root in machine mode), applied at every start in machine mode, right before the pipe
// starts. The operator reads nothing here directly: it reaches the agent through the pipe.
#pragma once

#include <filesystem>

#include "core/base/result.h"

namespace tarnbeck::agent::pipe {

// The directory becomes 0700. Errors: the system's (kIo, kNotFound, kPermission).
Result<void> restrict_config_dir_access(const std::filesystem::path& dir);
// config.toml becomes 0600. Errors: the system's.
Result<void> restrict_config_file_access(const std::filesystem::path& file);

// Machine mode only: restricts the directory, then config.toml when it exists; a failure is
// logged ("[DaemonAPI] DACL lock on {} failed: {}", "[DaemonAPI] DACL lock on config.toml
// failed: {}", warnings) and start-up goes on. Outside machine mode nothing is changed.
void lock_config_access(bool machine_mode, const std::filesystem::path& config_dir);

}  // namespace tarnbeck::agent::pipe
