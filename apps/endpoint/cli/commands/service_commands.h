// OVERVIEW: `tarnbeck service run|start|stop|restart|install|uninstall` and `tarnbeck restart`:
// the supervisor in the foreground, started detached in the background (output appended to
// "supervisor.log" in the state directory), restarted, and the agent stopped over its pipe.
// `service status` is the `status` command (builtin_commands.h).
#pragma once

#include <optional>
#include <string_view>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/config/locations.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::cli {

struct ServiceIo {
  TextSink out;
  TextSink err;
};

// Starts `<this program> service run [--with-web]` in a session of its own. Prints "✓ TarnBeck
// supervisor started (pid N)." and the next steps to |out|; with a live supervisor prints that
// it already runs (to |err|) and starts nothing. Errors: "Failed to resolve current binary path
// for re-spawn", "Failed to create {dir}", "Failed to open log {path}", "Failed to spawn
// detached supervisor". |web_port|: the web port's socket a restart hands to the new
// supervisor.
Result<void> start_supervisor_detached(
    const config::LocationContext& ctx, bool with_web, const ServiceIo& io,
    const std::optional<platform::TcpListener>& web_port = std::nullopt);

// Stops a running supervisor and its agent (end_supervisor with 10 s of patience; a killed
// supervisor's lock removed), then starts one as start_supervisor_detached does, handing it the
// web port's socket opened beside the running supervisor's before that one was stopped.
Result<void> restart_supervisor(const config::LocationContext& ctx, bool with_web,
                                const ServiceIo& io);

// `tarnbeck service <sub>` (|sub| none: no subcommand).
Result<void> run_service(const CommandMatch* sub, const config::LocationContext& ctx,
                         std::string_view api_url, const ServiceIo& io);

}  // namespace tarnbeck::cli
