// OVERVIEW: the supervisor's hold on the agent process and on its own stop requests: the
// supervisor's clock (sped up for tests), stop requests (SIGINT, SIGTERM) and the waits they
// cut short, starting the agent of a slot, and stopping it gracefully over its pipe.
//
// Everything here blocks the calling thread; the supervisor runs on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "core/base/result.h"
#include "core/config/env.h"
#include "platform/child_process.h"

namespace tarnbeck::cli {

using SupervisorClock = agent::DaemonClock;
using Seconds = std::chrono::seconds;

// The supervisor's clock: TARNBECK_SUPERVISOR_TIME_SCALE (1 to 100000) makes every period of
// the supervisor run that many times faster, for tests; anything else keeps real time.
SupervisorClock supervisor_clock(const config::EnvLookup& env);

enum class StopRequest : std::uint8_t { kInterrupt, kTerminate };
// "SIGINT" / "SIGTERM".
std::string_view stop_request_name(StopRequest request);

// Where stop requests are taken from. One reader at a time.
class StopReceiver {
 public:
  virtual ~StopReceiver() = default;
  // The next queued request, waiting up to |real_limit| of real time for one.
  virtual std::optional<StopRequest> wait(std::chrono::milliseconds real_limit) = 0;
};

// SIGINT and SIGTERM of this process; a signal that came before the first wait is kept.
class SignalStopReceiver : public StopReceiver {
 public:
  std::optional<StopRequest> wait(std::chrono::milliseconds real_limit) override;
};

// A queue filled by hand, for tests.
class QueuedStopReceiver : public StopReceiver {
 public:
  void push(StopRequest r) { queue_.push_back(r); }
  std::optional<StopRequest> wait(std::chrono::milliseconds real_limit) override;

 private:
  std::deque<StopRequest> queue_;
};

// Installs the SIGINT/SIGTERM handlers (idempotent) and gives their receiver.
Result<void> subscribe_stop_requests();

// Waits |d| of supervisor time; the stop request that came first, or none when |d| passed.
std::optional<StopRequest> sleep_unless_stopped(std::chrono::milliseconds d, StopReceiver& stops,
                                                const SupervisorClock& clock);

// The agent's PATH: the directory of the command-line program, then the entries of |path|
// (an unset PATH counts as empty text). None when the directory is empty or an entry holds the
// separator ":" (the agent then inherits the supervisor's PATH).
std::optional<std::string> agent_search_path(const std::optional<std::filesystem::path>& cli_path,
                                             std::optional<std::string_view> path);

// The environment additions for the agent: TARNBECK_API_URL, TARNBECK_CLI_PATH, PATH (when one
// is built), TARNBECK_MACHINE_MODE=1 in machine mode, and NO_COLOR=1 unless |terminal_output|
// (the agent colours its lines unless NO_COLOR is set; a log file gets plain text).
std::vector<std::pair<std::string, std::string>> agent_environment(
    std::string_view api_url, const std::optional<std::filesystem::path>& cli_path,
    const config::EnvLookup& env, bool terminal_output);

// True when |program| is an agent that takes the web port's listener from its supervisor: asked
// "--build-id --takes-web-listener", it answers within a few seconds with a line that names the
// variable that hands the socket over (TARNBECK_WEB_LISTENER_FD); a build from before that
// question counts when its file names the variable. An agent build from before the hand-over (a
// rollback to an older slot), or a stand-in program, would find the port held by its own
// supervisor; it is left to bind the port itself.
bool takes_handed_listener(const std::filesystem::path& program);

// Starts |program| with the argument "dev" (output to TARNBECK_DAEMON_LOG_FILE when it can be
// opened for appending, else inherited). |web_listener|, the web port's listening socket the
// supervisor holds, is handed to it as fd 3 and named by TARNBECK_WEB_LISTENER_FD
// (platform/tcp_listener.h); without one the variable is empty. Errors: "Failed to spawn daemon:
// {path}" with the system's error as cause. Logs "[supervisor] Daemon pid={}".
Result<platform::ChildProcess> spawn_daemon(const std::filesystem::path& program,
                                            std::string_view api_url,
                                            std::optional<int> web_listener = std::nullopt);

// Asks the agent to shut down over its pipe (by SIGTERM when the pipe cannot be reached), gives
// it 330 s (supervisor time), then ends it by force; a stop request meanwhile ends it at once.
// Returns once it has ended.
void stop_daemon_gracefully(platform::ChildProcess& child, StopReceiver& stops,
                            const SupervisorClock& clock, const DaemonClient& pipe);

}  // namespace tarnbeck::cli
