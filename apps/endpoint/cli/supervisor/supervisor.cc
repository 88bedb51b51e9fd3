#include "apps/endpoint/cli/supervisor/supervisor.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "apps/endpoint/cli/supervisor/slot_probe.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/supervisor_preflight.h"
#include "apps/endpoint/cli/supervisor/supervisor_ui.h"
#include "apps/endpoint/cli/supervisor/update_watch.h"
#include "apps/endpoint/cli/supervisor/web_port_hold.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "core/config/config_store.h"
#include "core/config/web_port_file.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using updater::Slot;

namespace {

constexpr auto kStartupGrace = Seconds(10);
constexpr auto kFastCrashUptime = Seconds(60);
constexpr std::uint32_t kCrashLimit = 3;
constexpr auto kHealthyStallDelay = Seconds(5);
constexpr auto kForcedInstalledDelay = Seconds(5);
constexpr int kBothSlotsUnusableExit = 42;
constexpr auto kPoll = milliseconds(200);

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What ended a wait or a response: go on with the next round, or end the run.
enum class Next { kContinue, kEnd };

struct Loop {
  const config::LocationContext& ctx;
  std::string api_url;
  fs::path state_dir;
  AgentSlots slots;
  std::string status_url;
  std::shared_ptr<cloud::HttpClient> status_client;
  SupervisorClock clock;
  SignalStopReceiver stops;
  DaemonClient pipe;
  std::uint32_t fast_crashes = 0;
  std::uint32_t activation_failures = 0;
  bool self_heal_tried = false;
  ExitResponseState exits;
  WebPortHold web_port;

  // Waits |d|; a stop request ends the run after |what| is logged.
  Next wait(Seconds d, std::string_view what) {
    if (auto r = sleep_unless_stopped(d, stops, clock)) {
      EP_LOG_INFO(kSupervisorLog, "[supervisor] {} received {}", stop_request_name(*r), what);
      return Next::kEnd;
    }
    return Next::kContinue;
  }

  // True when the active slot is sound and the agent can be started from it; false when the
  // round should be started again (a switch or a self-heal happened, or a pause was waited).
  // Sets |end| when a stop request came during a pause.
  bool check_slots(bool& end) {
    const Slot active = updater::read_active_slot(slots.root);
    auto checked = verify_slot(slots.root, active);
    if (checked) return true;
    const std::string a = checked.error().message;
    EP_LOG_WARN(kSupervisorLog, "[supervisor] Active slot integrity check failed: {}", a);
    const Slot other = updater::other_slot(active);
    auto other_checked = verify_slot(slots.root, other);
    if (other_checked) {
      EP_LOG_INFO(kSupervisorLog,
                  "[supervisor] Switching to clean slot {} (build {}). Blacklisting corrupt "
                  "slot's binary.",
                  updater::slot_text(other), *other_checked);
      (void)updater::mark_build_rejected(slots.root, active, updater::RejectReason::kIntegrityFail);
      if (auto r = updater::activate_slot(slots.root, other); !r) {
        EP_LOG_ERROR(kSupervisorLog, "[supervisor] Failed to activate clean slot: {}",
                     r.error().to_string());
        // Paced like failed starts, so a switch that keeps failing does not spin.
        const Seconds delay = restart_backoff(activation_failures);
        activation_failures += activation_failures < UINT32_MAX ? 1 : 0;
        end = wait(delay, "during restart backoff") == Next::kEnd;
        return false;
      }
      activation_failures = 0;
      return false;
    }
    const std::string o = other_checked.error().message;
    if (!self_heal_tried) {
      self_heal_tried = true;
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Both slots fail integrity (active: {} / other: {}). Attempting "
                  "self-heal from bundled agent binary.",
                  a, o);
      if (self_heal_active_slot(slots.root)) return false;
    }
    EP_LOG_ERROR(kSupervisorLog,
                 "[supervisor] Both slots fail integrity check (active: {} / other: {}). Exiting "
                 "with code {} so the process manager restarts us.",
                 a, o, kBothSlotsUnusableExit);
    std::error_code ec;
    fs::remove(updater::slot_dir(slots.root, active) / ".build", ec);
    if (!ec) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Invalidated active slot {} .build marker so next boot pulls "
                  "fresh manifest bytes.",
                  updater::slot_text(active));
    } else {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Failed to invalidate active slot {} before restart: {}",
                  updater::slot_text(active), ec.message());
    }
    std::fflush(nullptr);
    std::_Exit(kBothSlotsUnusableExit);
  }

  // Rolls back along the slots after repeated fast crashes. True when a usable build is now active.
  bool rollback_ladder() {
    if (rollback_after_crashes(slots.root) || download_recovery_build(slots)) {
      fast_crashes = 0;
      return true;
    }
    return false;
  }

  Next forced_update() {
    EP_LOG_INFO(kSupervisorLog,
                "[supervisor] Daemon reported cloud API is newer than its binary (exit {}). "
                "Forcing update path.",
                42);
    const Slot active = updater::read_active_slot(slots.root);
    (void)updater::unreject_slot_build(slots.root, active);
    exits.forced_update_installed = false;
    if (auto manifest = fetch_agent_manifest(slots)) {
      const std::string current = updater::read_slot_build(slots.root, active).value_or("");
      if (manifest->build == current) {
        EP_LOG_WARN(kSupervisorLog,
                    "[supervisor] Manifest build {} matches installed; cloud may be mid-deploy. "
                    "Backing off and retrying.",
                    manifest->build);
      } else if (auto build =
                     updater::select_agent_build(*manifest, updater::agent_platform_keys())) {
        EP_LOG_INFO(kSupervisorLog,
                    "[supervisor] Downloading agent build {} (incompat force-update)",
                    manifest->build);
        if (auto r = download_agent_to_slot(manifest->build, slots, *build, std::nullopt, false,
                                            write_stderr)) {
          exits.forced_update_installed = true;
        } else {
          EP_LOG_ERROR(kSupervisorLog,
                       "[supervisor] Forced update failed: {}. Will retry after backoff.",
                       r.error().to_string());
        }
      }
    }
    Seconds delay = kForcedInstalledDelay;
    if (exits.forced_update_installed) {
      exits.incompat_attempts = 0;
    } else {
      exits.incompat_attempts += exits.incompat_attempts < UINT32_MAX ? 1 : 0;
      delay = forced_update_backoff(exits.incompat_attempts);
    }
    return wait(delay, "during incompat recovery");
  }

  // The responses to exit codes 42 to 45.
  Next respond_to_exit_code(int code) {
    fast_crashes = 0;
    switch (code) {
      case 42:
        return forced_update();
      case 43:
        if (!exits.auth_notice_shown) {
          write_stderr(fmt::format(
              "[supervisor] Daemon reports auth failure (exit {}). This usually means the cloud "
              "revoked this machine's endpoint token \u2014 reinstall or run `tarnbeck unpair "
              "--local-only && tarnbeck pair` to re-pair. Supervisor will retry slowly.\n",
              code));
          exits.auth_notice_shown = true;
        } else {
          EP_LOG_INFO(kSupervisorLog,
                      "[supervisor] Auth failure persists (exit {}); retrying slowly.", code);
        }
        return wait(*exit_code_wait(code), "while waiting after auth failure");
      case 44:
        if (!exits.pairing_notice_shown) {
          write_stderr(fmt::format("\n{}\n", pairing_box()));
          exits.pairing_notice_shown = true;
        } else {
          EP_LOG_INFO(kSupervisorLog,
                      "[supervisor] Still awaiting pairing \u2014 re-checking in 60s.");
        }
        return wait(*exit_code_wait(code), "while awaiting pairing");
      default:
        EP_LOG_INFO(kSupervisorLog,
                    "[supervisor] Daemon paired (exit {}) \u2014 respawning into main daemon.",
                    code);
        return Next::kContinue;
    }
  }

  // Crash accounting for every other exit code: fast crashes count towards a rollback.
  Next crash(int code, std::int64_t uptime) {
    if (uptime >= kFastCrashUptime.count()) {
      if (fast_crashes != 0) {
        EP_LOG_INFO(kSupervisorLog, "[supervisor] Daemon ran for {}s, resetting crash counter",
                    uptime);
      }
      fast_crashes = 0;
      EP_LOG_WARN(kSupervisorLog, "[supervisor] Daemon exited (code={}, uptime={}s)", code, uptime);
    } else {
      ++fast_crashes;
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Daemon crashed after {}s (code={}, fast_crashes={}/{})", uptime,
                  code, fast_crashes, kCrashLimit);
      if (fast_crashes >= kCrashLimit && rollback_ladder()) return Next::kContinue;
    }
    const Seconds delay = restart_backoff(fast_crashes);
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Restarting in {}s...", delay.count());
    return wait(delay, "during restart backoff");
  }

  Next stall(bool was_healthy, bool http_only) {
    Seconds delay = kHealthyStallDelay;
    if (http_only) {
      // Another local account can hold the web listener; that says nothing about the build.
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Daemon serves no pipe and its web listener is held; restarting "
                  "(not counted as a crash).");
    } else if (was_healthy) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Daemon stalled after being healthy; restarting (not counted as a "
                  "crash).");
      fast_crashes = 0;
    } else {
      ++fast_crashes;
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] New daemon never became healthy (stall {}/{}); treating as a "
                  "failed build.",
                  fast_crashes, kCrashLimit);
      if (fast_crashes >= kCrashLimit && rollback_ladder()) return Next::kContinue;
      delay = restart_backoff(fast_crashes);
    }
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Restarting in {}s after stall...", delay.count());
    return wait(delay, "during stall backoff");
  }

  // The start-up grace: the agent is left alone for its whole length, also when it has ended
  // already (the watch that follows reports that at once); a stop request stops the agent and
  // ends the run.
  Next grace(platform::ChildProcess& child) {
    const auto deadline = clock.now() + kStartupGrace;
    while (clock.now() < deadline) {
      const auto real = std::chrono::duration_cast<milliseconds>(clock.real(kPoll));
      if (auto r = stops.wait(std::max(real, milliseconds(1)))) {
        EP_LOG_INFO(kSupervisorLog, "[supervisor] {} received during startup grace",
                    stop_request_name(*r));
        stop_daemon_gracefully(child, stops, clock, pipe);
        return Next::kEnd;
      }
    }
    return Next::kContinue;
  }

  // One round: check the slot, spawn, watch, respond to the exit. Errors end the run; kEnd ends it
  // with success.
  Result<Next> round() {
    bool end = false;
    if (!check_slots(end)) return end ? Next::kEnd : Next::kContinue;
    const fs::path program = updater::active_binary_path(slots.root);
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Spawning daemon: {}", program.string());
    std::optional<int> listener;
    if (takes_handed_listener(program)) {
      listener = web_port.refresh(agent_config_path(ctx));
    } else {
      web_port.release(program);
    }
    auto child = spawn_daemon(program, api_url, listener);
    if (!child) return std::move(child).error();
    const auto spawned = clock.now();
    if (grace(*child) == Next::kEnd) return Next::kEnd;
    auto ui = ui_dir(ctx);
    WatchContext watch{&*child, status_url, status_client,        slots, state_dir, &stops,
                       &clock,  &pipe,      ui ? *ui : fs::path()};
    const WatchOutcome outcome = run_update_task(watch);
    switch (outcome.kind) {
      case WatchOutcome::Kind::kStopRequested:
        EP_LOG_INFO(kSupervisorLog, "[supervisor] {} received", stop_request_name(outcome.request));
        stop_daemon_gracefully(*child, stops, clock, pipe);
        return Next::kEnd;
      case WatchOutcome::Kind::kUpdateReady:
        apply_staged_build(slots.root, state_dir, outcome.slot, outcome.build);
        fast_crashes = 0;
        return Next::kContinue;
      case WatchOutcome::Kind::kStalled:
        return stall(outcome.was_healthy, outcome.http_only);
      case WatchOutcome::Kind::kExited: {
        const auto uptime = std::chrono::duration_cast<Seconds>(clock.now() - spawned).count();
        if (is_special_exit_code(outcome.exit_code)) return respond_to_exit_code(outcome.exit_code);
        return crash(outcome.exit_code, uptime);
      }
    }
    return Next::kContinue;
  }
};

}  // namespace

Seconds restart_backoff(std::uint32_t fast_crashes) {
  static constexpr std::array<Seconds, 5> kDelays = {Seconds(5), Seconds(10), Seconds(30),
                                                     Seconds(60), Seconds(300)};
  if (fast_crashes == 0) return Seconds(5);
  return kDelays[std::min<std::uint32_t>(fast_crashes - 1, kDelays.size() - 1)];
}

Seconds forced_update_backoff(std::uint32_t attempts) {
  static constexpr std::array<Seconds, 4> kDelays = {Seconds(10), Seconds(30), Seconds(60),
                                                     Seconds(300)};
  if (attempts == 0) return kDelays[0];
  return kDelays[std::min<std::uint32_t>(attempts - 1, kDelays.size() - 1)];
}

bool is_special_exit_code(int code) { return code >= 42 && code <= 45; }

std::optional<Seconds> exit_code_wait(int code) {
  switch (code) {
    case 43:
      return Seconds(900);
    case 44:
      return Seconds(60);
    default:
      return std::nullopt;
  }
}

std::string_view pairing_box() {
  return "\u250c\u2500 TarnBeck supervisor: awaiting pairing \u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2510\n"
         "\u2502 This machine has no endpoint token yet. The supervisor    \u2502\n"
         "\u2502 will keep checking every 60 seconds and pick up the token \u2502\n"
         "\u2502 automatically once you finish pairing. To pair:           \u2502\n"
         "\u2502                                                           \u2502\n"
         "\u2502   tarnbeck pair                                           \u2502\n"
         "\u2502                                                           \u2502\n"
         "\u2502 (or restart with `--with-web` for browser-based setup)    \u2502\n"
         "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
         "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n";
}

Result<void> run_supervisor(const config::LocationContext& ctx, std::string_view api_url) {
  // First, so a SIGINT or SIGTERM from now on is kept for the loop's first wait.
  if (auto installed = subscribe_stop_requests(); !installed) return installed;
  // The web port's listener a restart handed over goes to no program but the agent.
  std::optional<std::string> handed =
      config::env_text(config::process_env(), platform::kHandedListenerEnv);
  platform::keep_handed_listener_from_children(handed);
  auto dir = state_dir(ctx);
  if (!dir) return std::move(dir).error();
  auto lock = acquire_supervisor_lock(*dir);
  if (!lock) return std::move(lock).error();
  auto root = updater::update_slots_dir(ctx);
  if (!root) {
    lock->release_supervisor_lock();
    return std::move(root).error();
  }
  const std::uint16_t port = config::agent_web_port(ctx);
  cloud::HttpClientOptions options;
  options.request_timeout = milliseconds(10'000);
  options.connect_timeout = milliseconds(5'000);
  options.direct = true;
  auto client = cloud::HttpClient::create(options);
  if (!client) client = cloud::HttpClient::create(cloud::HttpClientOptions{});
  if (!client) {
    lock->release_supervisor_lock();
    return std::move(client).error();
  }
  Loop loop{ctx,
            std::string(api_url),
            *dir,
            open_agent_slots(*root, api_url),
            fmt::format("http://127.0.0.1:{}/api/status", port),
            std::move(*client),
            supervisor_clock(ctx.env),
            {},
            DaemonClient(),
            0,
            0,
            false,
            {},
            WebPortHold(std::move(handed), platform::service_manager_passed_sockets())};
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Starting build={} (api={}, port={})", build_id(),
              api_url, port);
  // The port is held from here on, before the pre-flight, which may take a while: a page of
  // another account served at the agent's address meanwhile could use the owner's sessions.
  (void)loop.web_port.refresh(agent_config_path(ctx));
  std::error_code ec;
  fs::create_directories(*root, ec);
  const PreflightContext preflight{
      loop.slots, *dir, port, config::config_dir(ctx) / "tarnbeck.pid", &loop.stops, &loop.clock};
  if (auto r = preflight_install(preflight); !r) {
    lock->release_supervisor_lock();
    if (r.error().code == Errc::kCancelled) return ok();
    return r;
  }
  // The agent's web interface, before the agent first starts; never fatal.
  if (auto ui = ui_dir(ctx)) {
    bootstrap_ui_bundle(*ui, web_app_base_url(api_url));
  } else {
    EP_LOG_WARN(kSupervisorLog, "[supervisor] UI download failed (fallback page will be used): {}",
                ui.error().to_string());
  }
  for (;;) {
    auto next = loop.round();
    if (!next) {
      lock->release_supervisor_lock();
      return std::move(next).error();
    }
    if (*next == Next::kEnd) {
      lock->release_supervisor_lock();
      return ok();
    }
  }
}

}  // namespace tarnbeck::cli
