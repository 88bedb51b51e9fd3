// OVERVIEW: the agent's web port as the desktop program finds it, once, at start-up.
//
// Sources, in order: the configuration directory the agent uses (the machine directory when its
// "config.toml" exists there, else the user's own), where the agent's published "web-port" file
// is read first and "config.toml" second (its top-level "web_port", 9090 when absent); then
// TARNBECK_WEB_PORT; then 9090. A machine "config.toml" is root's alone, so a signed-in user
// gets the port from the published file; nothing secret is opened. Every problem with a source
// passes silently to the next one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::desktop {

inline constexpr std::uint16_t kDefaultWebPort = 9090;

// The "config.toml" discovery reads: the machine one when anything exists at that path, else
// the user's (whether it exists or not); none when no user configuration root is known.
std::optional<std::filesystem::path> machine_config_path(const config::LocationContext& ctx);

// The top-level "web_port" of a "config.toml" text: 9090 when absent. Errors (kCorrupt): not
// TOML, a key defined twice, a value that is not an integer or lies outside 0 to 65535.
Result<std::uint16_t> read_config_web_port(std::string_view toml_text);

// The port by the rule above. Logs nothing and cannot fail.
std::uint16_t discover_agent_web_port(const config::LocationContext& ctx);

}  // namespace tarnbeck::desktop
