// OVERVIEW: the agent's background service as the desktop program sees it: installed means the
// systemd unit "TarnBeckAgent.service" exists; installing runs the command-line program's
// "service install" with root rights (dialogs.h, run_elevated).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/desktop/dialogs.h"
#include "core/config/env.h"

namespace tarnbeck::desktop {

inline constexpr char kServiceUnitName[] = "TarnBeckAgent.service";
inline constexpr char kDefaultUnitDir[] = "/etc/systemd/system";

// The unit file: $TARNBECK_SYSTEMD_UNIT_DIR (when set to an absolute path) else
// /etc/systemd/system, joined with "TarnBeckAgent.service".
std::filesystem::path service_unit_path(const config::EnvLookup& env);

// True when |unit| names an existing regular file (links followed), running or not.
bool agent_service_installed(const std::filesystem::path& unit);

// "service", "install", and "--channel-api-url" with |api_url| when |cli| is the one shipped
// beside the desktop program (find_cli.h, is_shipped_cli).
std::vector<std::string> service_install_args(
    const std::filesystem::path& cli, const std::optional<std::filesystem::path>& desktop_exe,
    const std::string& api_url);

// Runs the installation elevated and waits for it; true only when it ran and succeeded.
bool offer_service_install(const DialogTools& tools, const std::filesystem::path& cli,
                           const std::optional<std::filesystem::path>& desktop_exe,
                           const std::string& api_url);

}  // namespace tarnbeck::desktop
