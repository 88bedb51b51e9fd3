/*
 * Finds the agent's systemd unit file, checks for it, and builds and runs the elevated command
 * that installs it. Nothing is cached, so a check made after an installation sees the new file.
 */
#include "apps/endpoint/desktop/agent_service.h"

#include "apps/endpoint/desktop/find_cli.h"

namespace tarnbeck::desktop {

namespace fs = std::filesystem;

fs::path service_unit_path(const config::EnvLookup& env) {
  fs::path dir = kDefaultUnitDir;
  if (auto v = config::env_text(env, "TARNBECK_SYSTEMD_UNIT_DIR")) {
    // A relative value is ignored: "rel" leaves /etc/systemd/system in force.
    if (fs::path(*v).is_absolute()) dir = *v;
  }
  return dir / kServiceUnitName;
}

bool agent_service_installed(const fs::path& unit) {
  std::error_code ec;
  // The left operand runs first and fills |ec|, so a path that cannot be examined gives false
  // instead of an exception.
  return fs::is_regular_file(fs::status(unit, ec)) && !ec;
}

std::vector<std::string> service_install_args(const fs::path& cli,
                                              const std::optional<fs::path>& desktop_exe,
                                              const std::string& api_url) {
  std::vector<std::string> args = {"service", "install"};
  if (is_shipped_cli(cli, desktop_exe)) {
    // Made in place: GCC 12 at -O2 reports a moved temporary of a literal as out of bounds.
    args.emplace_back("--channel-api-url");
    args.push_back(api_url);
  }
  return args;
}

bool offer_service_install(const DialogTools& tools, const fs::path& cli,
                           const std::optional<fs::path>& desktop_exe, const std::string& api_url) {
  return run_elevated(tools, cli, service_install_args(cli, desktop_exe, api_url));
}

}  // namespace tarnbeck::desktop
