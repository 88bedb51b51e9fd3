#include "apps/endpoint/desktop/startup_flow.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnbeck::desktop {
namespace {

namespace text = status_text;
using S = StartupState;
using F = StartupFailure;
using Actions = std::vector<StartupAction>;

const StartupTimings kTimings{};
constexpr char kLog[] = "/var/lib/tarnbeck/supervisor.log";

// A start-up instance driven to |state| through the events that lead there.
StartupFlow flow_in(S state) {
  StartupFlow f = StartupFlow::idle(kTimings, kLog);
  auto feed = [&](std::initializer_list<StartupEvent> events) {
    for (const auto& e : events) f.step(e);
  };
  switch (state) {
    case S::kIdle:
      break;
    case S::kConnecting:
      feed({event::Begin{false, true}});
      break;
    case S::kCheckingService:
      feed({event::Begin{false, true}, event::Polled{false}});
      break;
    case S::kWaitingForService:
      feed({event::Begin{false, true}, event::Polled{false}, event::ServiceChecked{true, true}});
      break;
    case S::kServiceNotResponding:
      feed({event::Begin{false, true}, event::Polled{false}, event::ServiceChecked{true, true},
            event::Polled{false}});
      break;
    case S::kAwaitingInstallConsent:
      feed({event::Begin{false, true}, event::Polled{false}, event::ServiceChecked{false, true}});
      break;
    case S::kInstalling:
      feed({event::Begin{false, true}, event::Polled{false}, event::ServiceChecked{false, true},
            event::InstallAnswered{true}});
      break;
    case S::kWaitingAfterInstall:
      feed({event::Begin{false, true}, event::Polled{false}, event::ServiceChecked{false, true},
            event::InstallAnswered{true}, event::InstallFinished{true}});
      break;
    case S::kStartingSupervisor:
      feed({event::Begin{true, true}});
      break;
    case S::kWaitingForAgent:
      feed({event::Begin{true, true}, event::SupervisorSpawned{}});
      break;
    case S::kConnected:
      return StartupFlow::connected(kTimings);
    case S::kDisconnected: {
      StartupFlow c = StartupFlow::connected(kTimings);
      c.step(event::HealthChecked{false});
      c.step(event::HealthChecked{false});
      return c;
    }
    case S::kFailed:
      feed({event::Begin{true, false}});
      break;
  }
  EXPECT_EQ(f.state(), state);
  return f;
}

struct Row {
  const char* name;
  S from;
  StartupEvent event;
  S to;
  F failure;
  Actions actions;
};

TEST(StartupFlowTest, EveryRowOfTheTransitionTable) {
  const PollSchedule connect = kTimings.connect, service = kTimings.wait_for_service,
                     silent = kTimings.not_responding, agent = kTimings.wait_for_agent;
  const std::vector<Row> rows = {
      {"normal begin",
       S::kIdle,
       event::Begin{false, false},
       S::kConnecting,
       F::kNone,
       {action::SetStatus{text::kConnecting}, action::Poll{connect}}},
      {"supervisor begin",
       S::kIdle,
       event::Begin{true, true},
       S::kStartingSupervisor,
       F::kNone,
       {action::SetStatus{text::kStartingSupervisor}, action::SpawnSupervisor{}}},
      {"supervisor begin without cli",
       S::kIdle,
       event::Begin{true, false},
       S::kFailed,
       F::kCliMissingForSupervisor,
       {action::SetStatus{text::kCliMissingForSupervisor, true}}},
      {"agent answers at once",
       S::kConnecting,
       event::Polled{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"first poll fails: no new text",
       S::kConnecting,
       event::Polled{false},
       S::kCheckingService,
       F::kNone,
       {action::CheckService{}}},
      {"service installed",
       S::kCheckingService,
       event::ServiceChecked{true, false},
       S::kWaitingForService,
       F::kNone,
       {action::SetStatus{text::kWaitingForService}, action::Poll{service}}},
      {"service missing, cli found",
       S::kCheckingService,
       event::ServiceChecked{false, true},
       S::kAwaitingInstallConsent,
       F::kNone,
       {action::SetStatus{text::kServiceNotInstalled}, action::AskInstall{}}},
      {"service missing, no cli",
       S::kCheckingService,
       event::ServiceChecked{false, false},
       S::kFailed,
       F::kServiceMissingWithoutCli,
       {action::SetStatus{text::kServiceMissingWithoutCli, true}}},
      {"service answers",
       S::kWaitingForService,
       event::Polled{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"service silent",
       S::kWaitingForService,
       event::Polled{false},
       S::kServiceNotResponding,
       F::kNone,
       {action::SetStatus{text::kServiceNotResponding}, action::Poll{silent}}},
      {"silent service answers",
       S::kServiceNotResponding,
       event::Polled{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"silent service polled again without text",
       S::kServiceNotResponding,
       event::Polled{false},
       S::kServiceNotResponding,
       F::kNone,
       {action::Poll{silent}}},
      {"install accepted",
       S::kAwaitingInstallConsent,
       event::InstallAnswered{true},
       S::kInstalling,
       F::kNone,
       {action::SetStatus{text::kInstalling}, action::InstallService{}}},
      {"install declined",
       S::kAwaitingInstallConsent,
       event::InstallAnswered{false},
       S::kFailed,
       F::kInstallDeclined,
       {action::SetStatus{text::kInstallDeclined, true}}},
      {"install question could not be shown: not a No",
       S::kAwaitingInstallConsent,
       event::InstallAnswered{false, false},
       S::kFailed,
       F::kInstallNotAsked,
       {action::SetStatus{text::kInstallNotAsked, true}}},
      {"install done",
       S::kInstalling,
       event::InstallFinished{true},
       S::kWaitingAfterInstall,
       F::kNone,
       {action::SetStatus{text::kWaitingForService}, action::Poll{service}}},
      {"install failed",
       S::kInstalling,
       event::InstallFinished{false},
       S::kFailed,
       F::kInstallFailed,
       {action::SetStatus{text::kInstallFailed, true}}},
      {"installed service answers",
       S::kWaitingAfterInstall,
       event::Polled{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"installed service silent",
       S::kWaitingAfterInstall,
       event::Polled{false},
       S::kFailed,
       F::kServiceSilentAfterInstall,
       {action::SetStatus{"Service installed but not responding \u2014 check "
                          "/var/lib/tarnbeck/supervisor.log",
                          true}}},
      {"supervisor started",
       S::kStartingSupervisor,
       event::SupervisorSpawned{},
       S::kWaitingForAgent,
       F::kNone,
       {action::SetStatus{text::kWaitingForAgent}, action::Poll{agent}}},
      {"supervisor start failed keeps the message",
       S::kStartingSupervisor,
       event::SupervisorSpawnFailed{"No such file or directory \"x\""},
       S::kFailed,
       F::kSupervisorFailed,
       {action::SetStatus{"Supervisor failed: No such file or directory \"x\"", true}}},
      {"supervisor's agent answers",
       S::kWaitingForAgent,
       event::Polled{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"supervisor's agent silent",
       S::kWaitingForAgent,
       event::Polled{false},
       S::kFailed,
       F::kAgentSilentAfterSupervisor,
       {action::SetStatus{text::kAgentSilentAfterSupervisor, true}}},
      {"healthy check", S::kConnected, event::HealthChecked{true}, S::kConnected, F::kNone, {}},
      {"recovery reopens the agent's page",
       S::kDisconnected,
       event::HealthChecked{true},
       S::kConnected,
       F::kNone,
       {action::OpenAgentUi{}}},
      {"still down", S::kDisconnected, event::HealthChecked{false}, S::kDisconnected, F::kNone, {}},
      // Pairs without a row change nothing.
      {"health check during start-up",
       S::kConnecting,
       event::HealthChecked{false},
       S::kConnecting,
       F::kNone,
       {}},
      {"second begin", S::kConnecting, event::Begin{false, true}, S::kConnecting, F::kNone, {}},
      {"stray spawn failure",
       S::kWaitingForAgent,
       event::SupervisorSpawnFailed{"late"},
       S::kWaitingForAgent,
       F::kNone,
       {}},
      {"stray install answer",
       S::kInstalling,
       event::InstallAnswered{true},
       S::kInstalling,
       F::kNone,
       {}},
      {"poll in connected", S::kConnected, event::Polled{false}, S::kConnected, F::kNone, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupFlow f = flow_in(row.from);
    EXPECT_EQ(f.step(row.event), row.actions);
    EXPECT_EQ(f.state(), row.to);
    EXPECT_EQ(f.failure(), row.failure);
    if (row.to == S::kConnected) {
      EXPECT_EQ(f.consecutive_failures(), 0u);
    }
  }
}

TEST(StartupFlowTest, FailedTakesNoFurtherEvent) {
  const std::vector<StartupEvent> events = {
      event::Begin{false, true},         event::Polled{true},
      event::ServiceChecked{true, true}, event::InstallAnswered{true},
      event::InstallFinished{true},      event::SupervisorSpawned{},
      event::SupervisorSpawnFailed{"x"}, event::HealthChecked{true}};
  StartupFlow f = flow_in(S::kFailed);
  for (const auto& e : events) {
    EXPECT_TRUE(f.step(e).empty());
    EXPECT_EQ(f.state(), S::kFailed);
    EXPECT_EQ(f.failure(), F::kCliMissingForSupervisor);
  }
}

TEST(StartupFlowTest, HealthMonitorShowsTheOverlayOncePerOutage) {
  StartupFlow f = StartupFlow::connected(kTimings);
  // One failure between good checks shows nothing; the count starts again after a success.
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_TRUE(f.step(event::HealthChecked{true}).empty());
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_EQ(f.state(), S::kConnected);
  EXPECT_EQ(f.step(event::HealthChecked{false}), Actions{action::ShowReconnect{}});
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_EQ(f.step(event::HealthChecked{true}), Actions{action::OpenAgentUi{}});
  EXPECT_EQ(f.consecutive_failures(), 0u);
  // The next outage needs the full threshold again.
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_EQ(f.step(event::HealthChecked{false}), Actions{action::ShowReconnect{}});
}

TEST(StartupFlowTest, FailureCountStopsAtItsLargestValue) {
  StartupTimings never;
  never.failure_threshold = std::numeric_limits<std::uint32_t>::max();
  StartupFlow f = StartupFlow::connected(never);
  f.set_consecutive_failures_for_testing(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(f.step(event::HealthChecked{false}), Actions{action::ShowReconnect{}});
  EXPECT_EQ(f.consecutive_failures(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(f.step(event::HealthChecked{false}).empty());
  EXPECT_EQ(f.consecutive_failures(), std::numeric_limits<std::uint32_t>::max());
}

TEST(StartupFlowTest, TimingsHoldTheBuiltInValues) {
  EXPECT_EQ(kTimings.connect, (PollSchedule{500, 6}));
  EXPECT_EQ(kTimings.wait_for_service, (PollSchedule{1000, 120}));
  EXPECT_EQ(kTimings.not_responding, (PollSchedule{2000, 30}));
  EXPECT_EQ(kTimings.wait_for_agent, (PollSchedule{500, 60}));
  EXPECT_EQ(kTimings.monitor_first_delay_ms, 20000u);
  EXPECT_EQ(kTimings.monitor_interval_ms, 5000u);
  EXPECT_EQ(kTimings.failure_threshold, 2u);
}

}  // namespace
}  // namespace tarnbeck::desktop
