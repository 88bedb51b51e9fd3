/*
 * Carries out what the start-up machine decides: each action it returns is performed through the
 * hooks, and the outcome goes back to it as the next event. The start-up task works through a
 * queue of actions until none is left. The monitor keeps a separate machine that begins in the
 * connected state and is fed one health result per interval.
 */
#include "apps/endpoint/desktop/agent_tasks.h"

#include <deque>

#include "core/base/log.h"
#include "platform/process.h"

namespace tarnbeck::desktop {

namespace {

constexpr char kAgentTasksLog[] = "tarnbeck_desktop";

// Joins one lambda per action type into a single visitor. std::visit needs a match for each
// alternative, so an action type added without a handler does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

bool poll_agent(const AgentTaskHooks& hooks, const PollSchedule& schedule) {
  for (std::uint32_t i = 0; i < schedule.attempts; ++i) {
    if (hooks.status_ok()) return true;
    // The wait also follows the last failure: 3 failed attempts at 100 ms take 300 ms, while a
    // success returns without waiting.
    hooks.sleep_ms(schedule.interval_ms);
  }
  return false;
}

void connect_to_agent(const AgentTaskHooks& hooks, const StartupTimings& timings,
                      bool spawn_supervisor, bool cli_found, std::string supervisor_log) {
  StartupFlow flow = StartupFlow::idle(timings, std::move(supervisor_log));
  // Handlers feed events while their own action is still running. Queueing the resulting actions
  // keeps them behind those already waiting and avoids nested visits.
  std::deque<StartupAction> queue;
  auto feed = [&](const StartupEvent& e) {
    for (auto& a : flow.step(e)) queue.push_back(std::move(a));
  };
  feed(event::Begin{spawn_supervisor, cli_found});
  while (!queue.empty()) {
    // Taken out of the queue before it runs, because its handler may append to the queue.
    StartupAction next = std::move(queue.front());
    queue.pop_front();
    std::visit(
        Overloaded{
            [&](const action::SetStatus& a) { hooks.set_page_status(a.text, a.final); },
            [&](const action::Poll& a) { feed(event::Polled{poll_agent(hooks, a.schedule)}); },
            [&](const action::CheckService&) {
              feed(event::ServiceChecked{hooks.service_installed(), cli_found});
            },
            [&](const action::AskInstall&) {
              const std::optional<bool> answer = hooks.ask_install();
              // Two flags keep a question that was not shown (false, false) apart from a No
              // (false, true); the two end with different texts.
              feed(event::InstallAnswered{answer.value_or(false), answer.has_value()});
            },
            [&](const action::InstallService&) {
              // Without a command-line program the hook is not called and the installation counts
              // as failed.
              feed(event::InstallFinished{cli_found && hooks.install_service()});
            },
            [&](const action::SpawnSupervisor&) {
              auto started = hooks.spawn_supervisor();
              if (started) {
                feed(event::SupervisorSpawned{});
              } else {
                feed(event::SupervisorSpawnFailed{started.error().to_string()});
              }
            },
            [&](const action::OpenAgentUi&) { hooks.navigate_to_agent_ui(); },
            [&](const action::ShowReconnect&) {},
        },
        next);
  }
}

Result<void> start_dev_supervisor(const std::filesystem::path& cli) {
  EP_LOG_INFO(kAgentTasksLog, "Dev spawn: {} service run", cli.string());
  platform::SpawnOptions options;
  options.search_path = false;
  options.new_session = true;
  options.null_stdin = true;
  options.null_output = true;
  auto started = platform::spawn_process(cli, {"service", "run"}, options);
  if (!started) {
    // The page reads "Supervisor failed: " and the system's own words; the path is in the log
    // line above.
    Error e = std::move(started).error();
    // An error without a system cause is returned whole, with its own text.
    if (e.cause) return Error(e.code, e.cause.message(), e.cause);
    return e;
  }
  return ok();
}

void monitor_agent_health(const AgentTaskHooks& hooks, const StartupTimings& timings,
                          const std::function<bool()>& keep_running) {
  if (!keep_running()) return;
  hooks.sleep_ms(timings.monitor_first_delay_ms);
  // Lives across the loop because it remembers what was reported: four failures in a row show the
  // overlay once, and the next success reloads the page once.
  StartupFlow flow = StartupFlow::connected(timings);
  while (keep_running()) {
    hooks.sleep_ms(timings.monitor_interval_ms);
    // Asked again after the wait, so a program that quit meanwhile sends no further request.
    if (!keep_running()) return;
    for (const auto& a : flow.step(event::HealthChecked{hooks.status_ok()})) {
      if (std::holds_alternative<action::OpenAgentUi>(a)) {
        EP_LOG_INFO(kAgentTasksLog, "Agent recovered, reloading webview");
        hooks.navigate_to_agent_ui();
      } else if (std::holds_alternative<action::ShowReconnect>(a)) {
        EP_LOG_WARN(kAgentTasksLog, "Agent health check failed, showing reconnect UI");
        hooks.show_reconnect();
      }
    }
  }
}

}  // namespace tarnbeck::desktop
