// OVERVIEW: the single-instance marker "tarnbeck.pid" in the configuration directory.
//
// The file holds the running daemon's process id in decimal (no newline). A start refuses while
// the recorded id names a live process whose image is the agent ("tarnbeck-agent", with or
// without ".exe", any letter case, after the last "/" or "\"); a stale or unreadable file is
// replaced. Acquisition is atomic between processes: the check and the write happen while
// holding an exclusive lock on "tarnbeck.pid.lock" beside the file, so two agents started at
// the same moment cannot both pass the check.
//
// Log target "tarnbeck_agent::pid_file". Synchronous; call from the daemon's start and shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::agent {

// config_dir() / "tarnbeck.pid".
std::filesystem::path pid_file_path();

// True when the last component of |image| (after the last "/" or "\", trimmed) is
// "tarnbeck-agent" or "tarnbeck-agent.exe", ignoring ASCII letter case.
bool is_agent_image_name(std::string_view image);

// The trimmed content as an unsigned 32-bit decimal number, or none.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Errors: kUnavailable "Another tarnbeck daemon is already running (PID {}). Use 'tarnbeck agent
// stop' first."; kIo (or kPermission) when the directory or the file cannot be created or written.
Result<void> acquire_pid_file(const std::filesystem::path& path);
Result<void> acquire_pid_file();

// Removes the file whatever it holds; logs "PID file removed", or a warning on failure; nothing
// when there is no file.
void remove_pid_file(const std::filesystem::path& path);
void remove_pid_file();

}  // namespace tarnbeck::agent
