#include "apps/endpoint/desktop/startup_flow.h"

#include <limits>
#include <utility>

namespace tarnbeck::desktop {

namespace {

template <class... F>
struct StartupFlowOverloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string service_silent_after_install_text(const std::string& supervisor_log) {
  return "Service installed but not responding \u2014 check " + supervisor_log;
}

StartupFlow StartupFlow::idle(const StartupTimings& timings, std::string supervisor_log) {
  return StartupFlow(StartupState::kIdle, timings, std::move(supervisor_log));
}

StartupFlow StartupFlow::connected(const StartupTimings& timings) {
  return StartupFlow(StartupState::kConnected, timings, {});
}

std::vector<StartupAction> StartupFlow::fail(StartupFailure why, std::string text) {
  state_ = StartupState::kFailed;
  failure_ = why;
  return {action::SetStatus{std::move(text), true}};
}

std::vector<StartupAction> StartupFlow::connect() {
  state_ = StartupState::kConnected;
  consecutive_failures_ = 0;
  return {action::OpenAgentUi{}};
}

std::vector<StartupAction> StartupFlow::step(const StartupEvent& ev) {
  using S = StartupState;
  namespace text = status_text;
  const S s = state_;
  return std::visit(
      StartupFlowOverloaded{
          [&](const event::Begin& e) -> std::vector<StartupAction> {
            if (s != S::kIdle) return {};
            if (!e.spawn_supervisor) {
              state_ = S::kConnecting;
              return {action::SetStatus{text::kConnecting}, action::Poll{timings_.connect}};
            }
            if (!e.cli_found) {
              return fail(StartupFailure::kCliMissingForSupervisor, text::kCliMissingForSupervisor);
            }
            state_ = S::kStartingSupervisor;
            return {action::SetStatus{text::kStartingSupervisor}, action::SpawnSupervisor{}};
          },
          [&](const event::Polled& e) -> std::vector<StartupAction> {
            switch (s) {
              case S::kConnecting:
                if (e.ok) return connect();
                state_ = S::kCheckingService;
                return {action::CheckService{}};
              case S::kWaitingForService:
                if (e.ok) return connect();
                state_ = S::kServiceNotResponding;
                return {action::SetStatus{text::kServiceNotResponding},
                        action::Poll{timings_.not_responding}};
              case S::kServiceNotResponding:
                if (e.ok) return connect();
                return {action::Poll{timings_.not_responding}};
              case S::kWaitingAfterInstall:
                if (e.ok) return connect();
                return fail(StartupFailure::kServiceSilentAfterInstall,
                            service_silent_after_install_text(supervisor_log_));
              case S::kWaitingForAgent:
                if (e.ok) return connect();
                return fail(StartupFailure::kAgentSilentAfterSupervisor,
                            text::kAgentSilentAfterSupervisor);
              default:
                return {};
            }
          },
          [&](const event::ServiceChecked& e) -> std::vector<StartupAction> {
            if (s != S::kCheckingService) return {};
            if (e.installed) {
              state_ = S::kWaitingForService;
              return {action::SetStatus{text::kWaitingForService},
                      action::Poll{timings_.wait_for_service}};
            }
            if (!e.cli_found) {
              return fail(StartupFailure::kServiceMissingWithoutCli,
                          text::kServiceMissingWithoutCli);
            }
            state_ = S::kAwaitingInstallConsent;
            return {action::SetStatus{text::kServiceNotInstalled}, action::AskInstall{}};
          },
          [&](const event::InstallAnswered& e) -> std::vector<StartupAction> {
            if (s != S::kAwaitingInstallConsent) return {};
            if (!e.asked) return fail(StartupFailure::kInstallNotAsked, text::kInstallNotAsked);
            if (!e.accepted) return fail(StartupFailure::kInstallDeclined, text::kInstallDeclined);
            state_ = S::kInstalling;
            return {action::SetStatus{text::kInstalling}, action::InstallService{}};
          },
          [&](const event::InstallFinished& e) -> std::vector<StartupAction> {
            if (s != S::kInstalling) return {};
            if (!e.ok) return fail(StartupFailure::kInstallFailed, text::kInstallFailed);
            state_ = S::kWaitingAfterInstall;
            return {action::SetStatus{text::kWaitingForService},
                    action::Poll{timings_.wait_for_service}};
          },
          [&](const event::SupervisorSpawned&) -> std::vector<StartupAction> {
            if (s != S::kStartingSupervisor) return {};
            state_ = S::kWaitingForAgent;
            return {action::SetStatus{text::kWaitingForAgent},
                    action::Poll{timings_.wait_for_agent}};
          },
          [&](const event::SupervisorSpawnFailed& e) -> std::vector<StartupAction> {
            if (s != S::kStartingSupervisor) return {};
            return fail(StartupFailure::kSupervisorFailed,
                        std::string(text::kSupervisorFailedPrefix) + e.message);
          },
          [&](const event::HealthChecked& e) -> std::vector<StartupAction> {
            if (s == S::kConnected) {
              if (e.ok) {
                consecutive_failures_ = 0;
                return {};
              }
              if (consecutive_failures_ < std::numeric_limits<std::uint32_t>::max()) {
                ++consecutive_failures_;
              }
              if (consecutive_failures_ < timings_.failure_threshold) return {};
              state_ = S::kDisconnected;
              return {action::ShowReconnect{}};
            }
            if (s == S::kDisconnected) {
              if (!e.ok) return {};
              return connect();
            }
            return {};
          },
      },
      ev);
}

}  // namespace tarnbeck::desktop
