// OVERVIEW: the command line's directories besides "config.toml" (cli_config.h): the state
// directory of the supervisor, the agent's web-interface folder, the agent configuration that
// the key-pinning commands read, and the agent's web port as the supervisor and `doctor` find
// it. Nothing is cached; every call reads the environment (and files) afresh.
//
// There is no shared fallback folder: without TARNBECK_CONFIG_DIR, machine mode or a known
// home, state_dir and ui_dir fail rather than pick a directory every user can write to.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// TARNBECK_CONFIG_DIR itself, else the machine directory in machine mode, else the user's
// "tarnbeck" configuration folder. Errors: kNotFound when no home is known.
Result<std::filesystem::path> state_dir(const config::LocationContext& ctx);

// TARNBECK_CONFIG_DIR/.config/tarnbeck/ui, else <machine dir>/ui, else the user's
// tarnbeck/ui. Errors: kNotFound when no home is known.
Result<std::filesystem::path> ui_dir(const config::LocationContext& ctx);

// The "config.toml" beside config_path() (the same file; "config.toml" when it has no parent).
std::filesystem::path agent_config_path(const config::LocationContext& ctx);

// The agent's web port, for every command: config::agent_web_port (core/config/web_port_file.h).

// "web_port" of a configuration text: none when the text is not UTF-8 TOML or the value is not
// an integer from 0 to 65535; 9090 when the key is absent. Keys in tables are not looked at.
std::optional<std::uint16_t> web_port_of(std::string_view text);

}  // namespace tarnbeck::cli
