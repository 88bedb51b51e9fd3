#include "apps/endpoint/cli/commands/service_commands.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/service/service_body.h"
#include "apps/endpoint/cli/service/service_install.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "apps/endpoint/cli/supervisor/supervisor.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/web_port_hold.h"
#include "core/config/web_port_file.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr auto kRestartWait = std::chrono::seconds(10);

}  // namespace

Result<void> start_supervisor_detached(const config::LocationContext& ctx, bool with_web,
                                       const ServiceIo& io,
                                       const std::optional<platform::TcpListener>& web_port) {
  auto dir = state_dir(ctx);
  if (!dir) return std::move(dir).error();
  if (auto pid = running_supervisor_pid(*dir)) {
    io.err(
        fmt::format("TarnBeck supervisor is already running (pid={}).\nTo restart it (and "
                    "respawn the daemon), use:\n\n  tarnbeck restart\n\n",
                    *pid));
    return ok();
  }
  const auto self = platform::executable_path();
  if (!self) return Error(Errc::kNotFound, "Failed to resolve current binary path for re-spawn");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to create {}", dir->string()), ec);
  }
  const fs::path log = supervisor_log_path(*dir);
  // An older log may have been made readable by others; a failure shows at the spawn.
  (void)platform::ensure_private_file(log);
  platform::ChildOptions options;
  options.new_session = true;
  options.append_output = log;
  hand_web_port_to_successor(web_port, options);
  std::vector<std::string> args = {"service", "run"};
  if (with_web) args.push_back("--with-web");
  auto child = platform::ChildProcess::spawn(*self, args, options);
  if (!child) {
    const bool log_failed = child.error().message.starts_with("open ");
    return std::move(child).error().wrap(log_failed
                                             ? fmt::format("Failed to open log {}", log.string())
                                             : std::string("Failed to spawn detached supervisor"));
  }
  io.out(
      fmt::format("\u2713 TarnBeck supervisor started (pid {}).\n  Logs: {}\n  Stop: tarnbeck "
                  "agent stop\n",
                  child->pid(), log.string()));
  auto config = load_cli_config(ctx);
  if (config && config->endpoint_token) return ok();
  io.out("\nNext step: pair this device with your TarnBeck account.\n");
  if (with_web) {
    io.out(fmt::format("  Open: http://127.0.0.1:{}\n  Or use terminal pairing: tarnbeck pair\n",
                       config::agent_web_port(ctx)));
  } else {
    io.out("  Terminal pairing: tarnbeck pair\n  Browser setup:    tarnbeck restart --with-web\n");
  }
  return ok();
}

Result<void> restart_supervisor(const config::LocationContext& ctx, bool with_web,
                                const ServiceIo& io) {
  // The service's supervisor: the service manager restarts it, and its socket keeps the port.
  if (machine_service_active(ctx)) return restart_machine_service(io.err);
  auto dir = state_dir(ctx);
  if (!dir) return std::move(dir).error();
  std::optional<platform::TcpListener> web_port;
  if (auto pid = running_supervisor_pid(*dir)) {
    // Listened on beside the running supervisor first, so the port is never free between the
    // two.
    web_port = join_web_port(agent_config_path(ctx), *pid);
    io.err(fmt::format("Stopping supervisor (pid={})...\n", *pid));
    if (Result<void> ended = end_supervisor(ctx, *pid, kRestartWait, io.err); !ended) {
      return ended;
    }
    // A killed supervisor leaves its lock behind; one started meanwhile may hold it already.
    if (const auto text = platform::read_file(supervisor_lock_path(*dir));
        text && parse_lock_pid(*text) == *pid) {
      (void)remove_left_supervisor_lock(supervisor_lock_path(*dir), *text);
    }
    io.err("Supervisor stopped.\n");
  } else {
    io.err("No supervisor running.\n");
  }
  return start_supervisor_detached(ctx, with_web, io, web_port);
}

Result<void> run_service(const CommandMatch* sub, const config::LocationContext& ctx,
                         std::string_view api_url, const ServiceIo& io) {
  const std::string name = sub != nullptr ? sub->name : std::string();
  if (name.empty() || name == "install") {
    config::LocationContext install_ctx = ctx;
    std::optional<std::string> channel;
    if (sub != nullptr) {
      if (sub->flag("machine")) {
        install_ctx = with_env_value(install_ctx, "TARNBECK_MACHINE_MODE", "1");
      }
      if (auto sid = sub->value("operator-sid")) {
        const std::string_view trimmed = config::trim_white_space(*sid);
        if (!trimmed.empty()) {
          install_ctx =
              with_env_value(install_ctx, "TARNBECK_INSTALL_OPERATOR_SID", std::string(trimmed));
        }
      }
      if (auto url = sub->value("channel-api-url"); url && !url->empty()) channel = *url;
    }
    return install_service(install_ctx, channel, io.err);
  }
  if (name == "uninstall") {
    return uninstall_service(
        sub->flag("machine") ? with_env_value(ctx, "TARNBECK_MACHINE_MODE", "1") : ctx, io.err);
  }
  // TARNBECK_WITH_WEB, TARNBECK_MACHINE_MODE and TARNBECK_DAEMON_LOG_FILE of `service run` are
  // set by the process entry, before any thread exists.
  if (name == "run") {
    if (sub->flag("machine")) return run_machine_service(ctx, api_url);
    return run_supervisor(ctx, api_url);
  }
  if (name == "start") return start_supervisor_detached(ctx, sub->flag("with-web"), io);
  if (name == "restart") return restart_supervisor(ctx, sub->flag("with-web"), io);
  if (name == "stop") {
    const AgentCommandIo agent_io{io.out, io.err};
    return stop_agent(DaemonClient(), ctx, agent_io);
  }
  return Error(Errc::kInvalidInput,
               fmt::format("Unknown service subcommand `{}`. Use: run, start, stop, restart, "
                           "status, install, uninstall",
                           name));
}

}  // namespace tarnbeck::cli
