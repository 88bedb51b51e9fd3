// OVERVIEW: `tarnbeck epk` without the signing tools: the key-pinning state read from
// "config.toml" (never from the agent), the pending fingerprint, and the accept, reset and
// decline requests sent to the agent over its pipe (the agent judges the fingerprint).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

struct EpkIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  bool stdin_terminal = false;
  std::function<Result<std::optional<std::string>>()> read_line;
};

// The status text for the configuration text |toml| (none: no readable file).
std::string epk_status_text(const std::optional<std::string>& toml);

// Prints epk_status_text of the file at |config_file|; never fails.
void show_epk_status(const std::filesystem::path& config_file, const EpkIo& io);

// The pending fingerprint of the file at |config_file|.
// Error: "No pending TarnSignet fingerprint to accept".
Result<std::string> read_pending_fingerprint(const std::filesystem::path& config_file);

// `epk`, `epk status`, `accept`, `reset`, `decline` and unknown subcommands (|sub| null: none).
Result<void> run_epk_command(const CommandMatch* sub, const std::filesystem::path& config_file,
                             const DaemonClient& agent, const EpkIo& io);

}  // namespace tarnbeck::cli
