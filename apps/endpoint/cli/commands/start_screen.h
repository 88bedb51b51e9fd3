// OVERVIEW: what `tarnbeck` prints when run without a command: a banner and the next steps for
// this machine (agent installed or not, machine paired or not).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnbeck::cli {

// The agent program in slot-a, else in slot-b, of |slots_root| (none: no slot root known).
bool agent_installed(const std::optional<std::filesystem::path>& slots_root);

// The whole screen; |version| as `version` shows it.
std::string start_screen_text(std::string_view version, bool paired, bool installed);

}  // namespace tarnbeck::cli
