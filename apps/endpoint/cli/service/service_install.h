// OVERVIEW: the agent's machine-wide service as the systemd unit "TarnBeckAgent.service":
// `service install` prepares the machine (machine_prep.h), writes the unit into the unit
// directory (TARNBECK_SYSTEMD_UNIT_DIR, else /etc/systemd/system), enables and starts it;
// `service uninstall` stops, disables and removes it and leaves the machine configuration in
// place. The service counts as installed while its unit file exists (service_control.h).
//
// The unit runs this program's `service run --machine` as root; systemd restarts it 10 s after
// a failure, sends SIGTERM to the supervisor alone on stop (which stops the agent gracefully)
// and kills what is left after 360 s. systemctl is run from PATH and waited for.
//
// Beside it, "TarnBeckAgent.socket" listens on the service's web port (the machine
// configuration's web_bind and web_port), so that the service manager holds the port while the
// service restarts or is stopped, and passes the socket to the supervisor it starts, which hands
// it to the agent (a connection while the service is stopped starts it). The service only wants
// the socket: when the socket cannot listen (another program holds the port), the service still
// starts and its supervisor listens itself once it can. A port of the system's choosing (0) gets
// no socket unit.
//
// Both need root; messages go to |err|, in the order the steps run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/endpoint/cli/executor/status_command.h"
#include "apps/endpoint/cli/supervisor/web_port_hold.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// |ctx| with the variable |name| reading |value| (the process environment is left alone), such
// as machine mode for a command that works on the machine's directories.
config::LocationContext with_env_value(const config::LocationContext& ctx, std::string name,
                                       std::string value);

// The unit directory: TARNBECK_SYSTEMD_UNIT_DIR when set and not empty, else
// /etc/systemd/system.
std::filesystem::path systemd_unit_dir(const config::LocationContext& ctx);
std::filesystem::path systemd_unit_path(const config::LocationContext& ctx);
// "TarnBeckAgent.socket" in the unit directory.
std::filesystem::path systemd_socket_unit_path(const config::LocationContext& ctx);

// |arg| as one word of a unit's command line: bare when it needs no quoting, else in double
// quotes with backslash and double quote escaped; "%" is doubled and "$" doubled in both forms so
// systemd expands neither. Errors: kInvalidInput for a control character (a line break cannot
// be written in a unit).
Result<std::string> unit_command_word(const std::string& arg);

// |path| as the value of a unit's path setting (WorkingDirectory=): "%" doubled so systemd
// expands no specifier. Errors: kInvalidInput for a relative path or a control character.
Result<std::string> unit_path_value(const std::filesystem::path& path);

// The whole unit file for |program|, run with |state_dir| (the machine directory) as its working
// directory; |with_socket|: it wants TarnBeckAgent.socket and starts after it. Errors: those of
// unit_command_word and unit_path_value.
Result<std::string> service_unit_text(const std::filesystem::path& program,
                                      const std::filesystem::path& state_dir,
                                      bool with_socket = true);

// The socket unit for |address| (web_port_hold.h): ListenStream on the address and port ("::"
// with BindIPv6Only=both, as the agent's own bind takes IPv4 there too), for TarnBeckAgent.service.
// Errors: kInvalidInput for an address that is not an IP literal or port 0.
Result<std::string> socket_unit_text(const WebPortAddress& address);

// Where the service's agent listens: the machine configuration's web_bind (an address literal,
// else 127.0.0.1, as the agent reads it) and service_agent_web_port, both read with the
// environment systemd gives the service, never the installing shell's.
WebPortAddress service_agent_web_address(const config::LocationContext& ctx);

// The web port of the service's agent, as config::agent_web_port finds it for that agent: it
// runs in machine mode with the environment systemd gives it, so the installing shell's
// TARNBECK_CONFIG_DIR and TARNBECK_WEB_PORT do not reach it (ProgramData still names the
// machine directory, as for the rest of the install).
std::uint16_t service_agent_web_port(const config::LocationContext& ctx);

// Where systemd keeps its runtime state while it is the machine's service manager.
inline constexpr char kSystemdRuntimeDir[] = "/run/systemd/system";

// True when systemd runs this machine (kSystemdRuntimeDir is a directory, not a link).
bool service_manager_running();

// `service install`; |channel_api_url| from --channel-api-url (none when absent or empty).
// Errors: the elevation error ("installing the TarnBeck service needs root …"), "installing the
// TarnBeck service needs systemd …" (before anything is written), "resolve current executable
// path", "create {dir}", the operator uid's errors, the machine file's load or save errors,
// "write {unit}", "enable TarnBeckAgent service". A failed installation takes back what it
// wrote: a new unit, the machine configuration it seeded (an earlier one gets its earlier text
// back), and the machine directory and shared folder it made when they hold nothing else.
Result<void> install_service(const config::LocationContext& ctx,
                             const std::optional<std::string>& channel_api_url,
                             const TextSink& err);

// `service uninstall`: "No TarnBeckAgent service installed." when there is no unit. Errors: the
// elevation error (the unit exists but this process is not root), "delete TarnBeckAgent
// service" with the cause.
Result<void> uninstall_service(const config::LocationContext& ctx, const TextSink& err);

}  // namespace tarnbeck::cli
