// OVERVIEW: putting a sign-in page in front of the user once the setup server listens: under
// the supervisor (machine mode) only the address is printed, without the setup token (that
// output lands in the supervisor's log file); started by hand, the desktop
// program is installed through `tarnbeck gui install` when missing and opened, else the default
// browser is opened. Nothing here can fail the first-pair road.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/env.h"

namespace tarnbeck::agent {

// "http://<host>:<port>" with host "localhost" for a loopback bind, else the bind text; with a
// non-empty token, "#setup_token=" and the percent-encoded token follow.
std::string setup_page_url(std::string_view bind, std::uint16_t port,
                           const std::optional<std::string>& token);

// The desktop program: $XDG_DATA_HOME/TarnBeck/tarnbeck-desktop (else
// ~/.local/share/TarnBeck/tarnbeck-desktop); none when neither location is known.
std::optional<std::filesystem::path> desktop_program_path(const config::EnvLookup& env);

// Synchronous; may wait for the installer or the browser command.
void launch_desktop_app(const std::string& api_url, std::string_view bind, std::uint16_t port,
                        const std::optional<std::string>& generated_token,
                        const config::EnvLookup& env);

}  // namespace tarnbeck::agent
