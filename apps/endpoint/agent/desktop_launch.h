// OVERVIEW: putting a sign-in page in front of the user once the setup server listens: in
// machine mode (by the configuration's rule: the supervisor's variable or an executable inside
// the machine directory) only the address and the place of the setup token file are printed
// (that output lands in the supervisor's log file); started by hand, the desktop program is
// installed through `tarnbeck gui install` when missing and opened, else the default browser is
// opened. The setup token never appears in a printed line, a log line or a process argument
// (every local user can read those in /proc): it stays in owner-only files. Nothing here can
// fail the first-pair road.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/env.h"

namespace tarnbeck::agent {

// "http://<host>:<port>" with host "127.0.0.1" for a loopback bind ("[::1]" for "::1"), else
// the bind text (an IPv6 address in brackets); with a non-empty token, "#setup_token=" and the
// percent-encoded token follow.
std::string setup_page_url(std::string_view bind, std::uint16_t port,
                           const std::optional<std::string>& token);

// The desktop program: $XDG_DATA_HOME/TarnBeck/tarnbeck-desktop (else
// ~/.local/share/TarnBeck/tarnbeck-desktop); none when neither location is known.
std::optional<std::filesystem::path> desktop_program_path(const config::EnvLookup& env);

// Where the generated setup token is kept for the user: "setup-token" in |config_dir|.
std::filesystem::path setup_token_file_path(const std::filesystem::path& config_dir);
// Where the browser is sent when a token is needed: "setup-page.html" in |config_dir|, an
// owner-only page that forwards to the setup page address with the token.
std::filesystem::path setup_page_file_path(const std::filesystem::path& config_dir);
// Removes both files (a link is removed, never followed): once the device is paired the token
// opens nothing, and it is not left lying about. A missing file is no error; a failure is
// printed as a warning.
void remove_setup_files(const std::filesystem::path& config_dir);
// The forwarding page for |url| (the address with the token).
std::string setup_redirect_page(std::string_view url);

// Synchronous; may wait for the installer or the browser command. |generated_token| is written
// to setup_token_file_path(|config_dir|) (0600) before anything is started.
void launch_desktop_app(const std::string& api_url, std::string_view bind, std::uint16_t port,
                        const std::optional<std::string>& generated_token,
                        const std::filesystem::path& config_dir, bool machine_mode,
                        const config::EnvLookup& env);

}  // namespace tarnbeck::agent
