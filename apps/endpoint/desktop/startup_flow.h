// OVERVIEW: the desktop program's start-up state machine. It decides everything between the
// program's start and the moment the window shows the agent's web interface, and later, in a
// second instance owned by the health monitor, when the reconnect overlay covers the page.
//
// The machine does no input or output and reads no clock: the task that owns an instance feeds
// it events (a poll ended, the service check answered, the user said yes) and carries out the
// actions that step() returns, in order, feeding their outcomes back as further events.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnbeck::desktop {

// How one poll of the agent's status address is paced.
struct PollSchedule {
  std::uint64_t interval_ms = 0;  // wait after each failed request
  std::uint32_t attempts = 0;     // requests made at most before the poll counts as failed
  bool operator==(const PollSchedule&) const = default;
};

struct StartupTimings {
  PollSchedule connect{500, 6};
  PollSchedule wait_for_service{1000, 120};
  PollSchedule not_responding{2000, 30};
  PollSchedule wait_for_agent{500, 60};
  std::uint64_t monitor_first_delay_ms = 20000;
  std::uint64_t monitor_interval_ms = 5000;
  std::uint32_t failure_threshold = 2;
  bool operator==(const StartupTimings&) const = default;
};

enum class StartupState : std::uint8_t {
  kIdle,
  kConnecting,
  kCheckingService,
  kWaitingForService,
  kServiceNotResponding,
  kAwaitingInstallConsent,
  kInstalling,
  kWaitingAfterInstall,
  kStartingSupervisor,
  kWaitingForAgent,
  kConnected,
  kDisconnected,
  kFailed,
};

enum class StartupFailure : std::uint8_t {
  kNone,
  kCliMissingForSupervisor,
  kSupervisorFailed,
  kAgentSilentAfterSupervisor,
  kServiceMissingWithoutCli,
  kInstallDeclined,
  kInstallNotAsked,
  kInstallFailed,
  kServiceSilentAfterInstall,
};

namespace event {
struct Begin {
  bool spawn_supervisor = false;
  bool cli_found = false;
};
struct Polled {
  bool ok = false;
};
struct ServiceChecked {
  bool installed = false;
  bool cli_found = false;
};
struct InstallAnswered {
  bool accepted = false;
  bool asked = true;  // false: the question could not be shown at all
};
struct InstallFinished {
  bool ok = false;
};
struct SupervisorSpawned {};
struct SupervisorSpawnFailed {
  std::string message;
};
struct HealthChecked {
  bool ok = false;
};
}  // namespace event

using StartupEvent =
    std::variant<event::Begin, event::Polled, event::ServiceChecked, event::InstallAnswered,
                 event::InstallFinished, event::SupervisorSpawned, event::SupervisorSpawnFailed,
                 event::HealthChecked>;

namespace action {
struct SetStatus {
  std::string text;
  bool final = false;  // the start-up ended here: the page stops its spinner
  bool operator==(const SetStatus&) const = default;
};
struct Poll {
  PollSchedule schedule;
  bool operator==(const Poll&) const = default;
};
struct CheckService {
  bool operator==(const CheckService&) const = default;
};
struct AskInstall {
  bool operator==(const AskInstall&) const = default;
};
struct InstallService {
  bool operator==(const InstallService&) const = default;
};
struct SpawnSupervisor {
  bool operator==(const SpawnSupervisor&) const = default;
};
struct OpenAgentUi {
  bool operator==(const OpenAgentUi&) const = default;
};
struct ShowReconnect {
  bool operator==(const ShowReconnect&) const = default;
};
}  // namespace action

using StartupAction =
    std::variant<action::SetStatus, action::Poll, action::CheckService, action::AskInstall,
                 action::InstallService, action::SpawnSupervisor, action::OpenAgentUi,
                 action::ShowReconnect>;

// The status texts shown on the start page, word for word.
namespace status_text {
inline constexpr char kConnecting[] = "Connecting to TarnBeck service...";
inline constexpr char kStartingSupervisor[] = "Starting supervisor (dev mode)...";
inline constexpr char kCliMissingForSupervisor[] = "tarnbeck CLI not found (dev spawn mode)";
inline constexpr char kWaitingForService[] = "Waiting for TarnBeck service...";
inline constexpr char kServiceNotResponding[] =
    "TarnBeck service is not responding. Try restarting it or reinstalling the app.";
inline constexpr char kServiceNotInstalled[] = "TarnBeck background service is not installed.";
inline constexpr char kServiceMissingWithoutCli[] =
    "TarnBeck background service is not installed and the tarnbeck CLI was not found. "
    "Reinstall the app.";
inline constexpr char kInstalling[] = "Installing TarnBeck service (administrator prompt)...";
inline constexpr char kInstallDeclined[] =
    "Service install skipped. TarnBeck can't run without its background service \u2014 restart "
    "the app to try again.";
inline constexpr char kInstallNotAsked[] =
    "TarnBeck background service is not installed, and no question could be shown (zenity is "
    "missing). Install it from a terminal with: sudo tarnbeck service install";
inline constexpr char kInstallFailed[] =
    "Service install failed or was cancelled. Restart the app to try again.";
inline constexpr char kWaitingForAgent[] = "Waiting for agent...";
inline constexpr char kSupervisorFailedPrefix[] = "Supervisor failed: ";
inline constexpr char kAgentSilentAfterSupervisor[] =
    "Supervisor started but the agent is not responding.";
}  // namespace status_text

// The text shown when the agent does not answer after the service was installed: it names the
// log of the service's supervisor in |supervisor_log|.
std::string service_silent_after_install_text(const std::string& supervisor_log);

// One instance of the machine. A plain value owned by one task; not thread-safe.
class StartupFlow {
 public:
  // The start-up task's instance: kIdle. |supervisor_log| is the path named by the text shown
  // when the installed service stays silent.
  static StartupFlow idle(const StartupTimings& timings, std::string supervisor_log);
  // The health monitor's instance: kConnected, no failures counted.
  static StartupFlow connected(const StartupTimings& timings);

  // Applies |event| and returns the actions to carry out, in order: none, one, or a SetStatus
  // followed by one follow-up action. An event that does not fit the state changes nothing and
  // returns nothing; kFailed takes no further event.
  std::vector<StartupAction> step(const StartupEvent& event);

  StartupState state() const { return state_; }
  StartupFailure failure() const { return failure_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  const StartupTimings& timings() const { return timings_; }

  void set_consecutive_failures_for_testing(std::uint32_t n) { consecutive_failures_ = n; }

 private:
  StartupFlow(StartupState state, const StartupTimings& timings, std::string supervisor_log)
      : state_(state), timings_(timings), supervisor_log_(std::move(supervisor_log)) {}

  std::vector<StartupAction> fail(StartupFailure why, std::string text);
  std::vector<StartupAction> connect();

  StartupState state_;
  StartupFailure failure_ = StartupFailure::kNone;
  std::uint32_t consecutive_failures_ = 0;
  StartupTimings timings_;
  std::string supervisor_log_;
};

}  // namespace tarnbeck::desktop
