// OVERVIEW: what the account commands need of the programs that keep the agent running: the
// supervisor named by "supervisor.lock" in the state directory, the systemd unit of the service,
// and the hint to install that service.
//
// A supervisor counts as running only when the process id in its lock names a live process whose
// image is this very program; a stale lock, or a lock naming some other program, is left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

using TextOut = std::function<void(std::string_view)>;

// The systemd unit that `service install` installs (without ".service").
inline constexpr char kServiceUnit[] = "TarnBeckAgent";

// The process id of a lock's text: its first line, trimmed, in decimal; none otherwise.
std::optional<std::uint32_t> lock_pid_of(std::string_view text);

// The pid of the running supervisor of this program, as described above.
std::optional<std::uint32_t> running_supervisor_pid(const config::LocationContext& ctx);
// True when running_supervisor_pid names a supervisor.
bool is_supervisor_running(const config::LocationContext& ctx);

// The process id in the agent's "tarnbeck.pid" (configuration directory) when it names a live
// agent program; none otherwise.
std::optional<std::uint32_t> running_agent_pid(const config::LocationContext& ctx);

// Ends the supervisor |pid| and the agent it keeps running: SIGTERM, on which the supervisor stops
// its agent gracefully and ends; when the supervisor is still running after |patience|, SIGKILL,
// and then SIGKILL for its agent (the one "tarnbeck.pid" named before the stop) should that
// outlive it. Returns once both have gone. Progress on |err|.
// Errors: kUnavailable when either is still running after SIGKILL.
Result<void> end_supervisor(const config::LocationContext& ctx, std::uint32_t pid,
                            std::chrono::seconds patience, const TextOut& err);

// True when |ctx| is machine mode, the service is installed and systemctl reports it active:
// the machine's supervisor is then the service manager's, which holds the web port through the
// service's socket (TarnBeckAgent.socket) and must restart it itself.
bool machine_service_active(const config::LocationContext& ctx);

// `systemctl restart TarnBeckAgent.service`, the service's socket holding the port meanwhile.
// Progress on |err|. Errors: kUnavailable with systemctl's failure.
Result<void> restart_machine_service(const TextOut& err);

// After new credentials were saved: restart the running supervisor with |restart| (the
// command line's restart, which prints its own progress), else the systemd unit, else say how
// to start the agent. Never fails; what happened goes to |out| and |err|, a failed restart with
// its outermost text.
void apply_new_credentials(const config::LocationContext& ctx,
                           const std::function<Result<void>()>& restart, const TextOut& out,
                           const TextOut& err);

// True when the service's unit file is installed (TARNBECK_SYSTEMD_UNIT_DIR, else
// /etc/systemd/system).
bool is_service_installed(const config::LocationContext& ctx);

// The hint printed after pairing when the service is not installed (empty when it is).
std::string service_hint(bool installed);

}  // namespace tarnbeck::cli
