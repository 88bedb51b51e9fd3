#include "apps/endpoint/cli/supervisor/supervisor_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include "apps/endpoint/cli/supervisor/slot_probe.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/log.h"
#include "core/config/locations.h"
#include "platform/machine_facts.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {
constexpr auto kGracefulStopLimit = Seconds(330);
constexpr auto kStopPoll = milliseconds(200);
}  // namespace

SupervisorClock supervisor_clock(const config::EnvLookup& env) {
  auto text = env("TARNBECK_SUPERVISOR_TIME_SCALE");
  if (!text || text->empty()) return SupervisorClock();
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || !(value >= 1.0) ||
      value > 100000.0) {
    return SupervisorClock();
  }
  return SupervisorClock(value);
}

std::string_view stop_request_name(StopRequest request) {
  return request == StopRequest::kTerminate ? "SIGTERM" : "SIGINT";
}

std::optional<StopRequest> SignalStopReceiver::wait(milliseconds real_limit) {
  auto got = platform::wait_stop_signal(real_limit);
  if (!got) return std::nullopt;
  return *got == platform::StopSignal::kTerminate ? StopRequest::kTerminate
                                                  : StopRequest::kInterrupt;
}

std::optional<StopRequest> QueuedStopReceiver::wait(milliseconds real_limit) {
  if (queue_.empty()) {
    std::this_thread::sleep_for(std::min(real_limit, milliseconds(5)));
    return std::nullopt;
  }
  const StopRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

Result<void> subscribe_stop_requests() { return platform::install_stop_signal_handlers(); }

std::optional<StopRequest> sleep_unless_stopped(milliseconds d, StopReceiver& stops,
                                                const SupervisorClock& clock) {
  const auto real = std::chrono::duration_cast<milliseconds>(clock.real(d));
  const auto deadline = std::chrono::steady_clock::now() + real;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto r = stops.wait(std::max(left, milliseconds(0)))) return r;
    if (left.count() <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<std::string> agent_search_path(const std::optional<fs::path>& cli_path,
                                             std::optional<std::string_view> path) {
  if (!cli_path || !cli_path->has_parent_path()) return std::nullopt;
  const std::string dir = cli_path->parent_path().string();
  if (dir.empty() || dir.find(':') != std::string::npos) return std::nullopt;
  return path ? dir + ":" + std::string(*path) : dir + ":";
}

std::vector<std::pair<std::string, std::string>> agent_environment(
    std::string_view api_url, const std::optional<fs::path>& cli_path, const config::EnvLookup& env,
    bool terminal_output) {
  std::vector<std::pair<std::string, std::string>> vars;
  vars.emplace_back("TARNBECK_API_URL", std::string(api_url));
  vars.emplace_back("TARNBECK_CLI_PATH", cli_path ? cli_path->string() : std::string("tarnbeck"));
  const auto path = env("PATH");
  if (auto joined = agent_search_path(cli_path, path ? std::optional<std::string_view>(*path)
                                                     : std::optional<std::string_view>())) {
    vars.emplace_back("PATH", *joined);
  }
  config::LocationContext ctx;
  ctx.env = env;
  if (config::is_machine_mode(ctx)) vars.emplace_back("TARNBECK_MACHINE_MODE", "1");
  if (!terminal_output) vars.emplace_back("NO_COLOR", "1");
  return vars;
}

namespace {

// How long a build may take to answer whether it takes the listener.
constexpr auto kListenerProbeLimit = std::chrono::seconds(5);

// The older road: builds from before the probe name the variable in their file.
bool program_names_handed_listener(const fs::path& program) {
  const std::string_view name = platform::kHandedListenerEnv;
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  // Read in pieces; each piece keeps the end of the one before, so a name split between two
  // pieces is found.
  std::string window;
  std::vector<char> piece(1 << 20);
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return false;
    window.append(piece.data(), got);
    if (window.find(name) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), name.size() - 1));
    if (!in) return false;
  }
}

}  // namespace

bool takes_handed_listener(const fs::path& program) {
  // The build is asked first, so a wrapper that execs it or a packed file answers for it. Asked
  // together with the build id, which every slot program answers at once and without doing
  // anything else (a stand-in ignores the rest); a build from before the question refuses it.
  auto said =
      platform::run_captured(program, {"--build-id", "--takes-web-listener"}, kListenerProbeLimit);
  if (said && said->exit_code == 0) {
    const std::string_view out = said->out;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      const auto words = line_words(out.substr(at, end - at));
      if (words.size() == 1 && words.front() == platform::kHandedListenerEnv) return true;
      at = end + 1;
    }
  }
  return program_names_handed_listener(program);
}

Result<platform::ChildProcess> spawn_daemon(const fs::path& program, std::string_view api_url,
                                            std::optional<int> web_listener) {
  const config::EnvLookup env = config::process_env();
  const auto cli_path = platform::executable_path();
  platform::ChildOptions options;
  if (auto log = config::env_text(env, "TARNBECK_DAEMON_LOG_FILE"); log && !log->empty()) {
    options.append_output = fs::path(*log);
  }
  options.pass_fd = web_listener;
  // An empty name when there is none: never a number this program inherited itself.
  const std::pair<std::string, std::string> handed(
      platform::kHandedListenerEnv,
      web_listener ? std::to_string(platform::kHandedListenerFd) : std::string());
  // The agent writes to our standard output (supervisor.log when started detached) or to its
  // own log file.
  options.env = agent_environment(api_url, cli_path, env,
                                  !options.append_output && platform::stdout_is_terminal());
  options.env.push_back(handed);
  auto child = platform::ChildProcess::spawn(program, {"dev"}, options);
  if (!child && options.append_output) {
    // An output file that cannot be opened is no reason not to start: inherit ours instead.
    options.append_output.reset();
    options.env = agent_environment(api_url, cli_path, env, platform::stdout_is_terminal());
    options.env.push_back(handed);
    child = platform::ChildProcess::spawn(program, {"dev"}, options);
  }
  if (!child) {
    return std::move(child).error().wrap(
        fmt::format("Failed to spawn daemon: {}", program.string()));
  }
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Daemon pid={}", child->pid());
  return child;
}

void stop_daemon_gracefully(platform::ChildProcess& child, StopReceiver& stops,
                            const SupervisorClock& clock, const DaemonClient& pipe) {
  if (!child.valid()) return;
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Sending SIGTERM to daemon (pid={})", child.pid());
  if (Result<void> sent = pipe.shutdown_daemon(); !sent) {
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] IPC shutdown request failed ({}); daemon will be killed after "
                "timeout",
                sent.error().to_string());
    // An agent whose pipe is not up yet (still starting) or gone would otherwise run on for
    // the whole limit; its own signal handling stops it just as gracefully.
    child.terminate();
  }
  const auto deadline = clock.now() + kGracefulStopLimit;
  for (;;) {
    if (clock.now() >= deadline) {
      EP_LOG_WARN(kSupervisorLog, "[supervisor] Daemon didn't exit in {}s. Sending SIGKILL.",
                  kGracefulStopLimit.count());
      child.kill();
      (void)child.wait();
      return;
    }
    auto state = child.try_wait();
    if (!state) {
      EP_LOG_WARN(kSupervisorLog, "[supervisor] Wait error: {}", state.error().to_string());
      return;
    }
    if (*state) {
      EP_LOG_INFO(kSupervisorLog, "[supervisor] Daemon exited: exit status: {}", **state);
      return;
    }
    const auto real = std::chrono::duration_cast<milliseconds>(clock.real(kStopPoll));
    if (auto r = stops.wait(std::max(real, milliseconds(1)))) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] {} received during graceful shutdown. Sending SIGKILL.",
                  stop_request_name(*r));
      child.kill();
      (void)child.wait();
      return;
    }
  }
}

}  // namespace tarnbeck::cli
