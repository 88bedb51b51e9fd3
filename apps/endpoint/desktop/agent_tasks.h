// OVERVIEW: the desktop program's two long-running agent tasks, each driving its own instance of
// the start-up machine (startup_flow.h):
//   - connect_to_agent, the start-up task: from kIdle until the agent's page is shown or the
//     start-up fails; it ends by itself.
//   - monitor_agent_health: checks the agent's status address for the life of the program and
//     covers the page with the reconnect overlay, or reloads the agent's page on recovery.
// Both block their thread (waits, requests, dialogs): run each on a thread of its own. What they
// do to the window and to the system comes in through AgentTaskHooks, which the program fills
// with its window operations (queued to the user-interface thread) and its real tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "apps/endpoint/desktop/startup_flow.h"
#include "core/base/result.h"

namespace tarnbeck::desktop {

struct AgentTaskHooks {
  // One GET of the status address; true for a status from 200 to 299.
  std::function<bool()> status_ok;
  std::function<void(std::uint64_t ms)> sleep_ms;
  // Window operations; each does nothing when there is no window.
  // |final|: the start-up ended with this text.
  std::function<void(const std::string& text, bool final)> set_page_status;
  std::function<void()> navigate_to_agent_ui;
  std::function<void()> show_reconnect;
  // Blocking steps of the start-up task; a step that cannot run answers false.
  std::function<bool()> service_installed;
  // The user's answer; none when the question could not be shown.
  std::function<std::optional<bool>()> ask_install;
  std::function<bool()> install_service;
  // Starts "<cli> service run" without waiting for it.
  std::function<Result<void>()> spawn_supervisor;
};

inline constexpr char kInstallQuestion[] =
    "TarnBeck runs a background service so transfers keep working before login and for every "
    "user on this machine. Install it now? (administrator password required)";

// Up to |schedule.attempts| status requests, |schedule.interval_ms| apart after each failure;
// true at the first success; false at once for 0 attempts.
bool poll_agent(const AgentTaskHooks& hooks, const PollSchedule& schedule);

// The start-up task. |spawn_supervisor| is the development start of the supervisor; |cli_found|
// whether the command-line program is known; |supervisor_log| the log named when the installed
// service stays silent.
void connect_to_agent(const AgentTaskHooks& hooks, const StartupTimings& timings,
                      bool spawn_supervisor, bool cli_found, std::string supervisor_log);

// The development start of the supervisor: "<cli> service run" in a session of its own, with
// standard input, output and error on /dev/null, not waited for. The supervisor outlives the
// window, so it must not write into the window's log or hold its output open. A program that
// cannot be started gives the system's text of the error alone ("No such file or directory").
Result<void> start_dev_supervisor(const std::filesystem::path& cli);

// The health monitor; returns only when |keep_running| answers false (checked before each wait
// and each check).
void monitor_agent_health(const AgentTaskHooks& hooks, const StartupTimings& timings,
                          const std::function<bool()>& keep_running);

}  // namespace tarnbeck::desktop
