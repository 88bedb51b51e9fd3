#include "apps/endpoint/cli/supervisor/service_control.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/config/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kServiceStopPoll = std::chrono::milliseconds(200);

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs systemctl (through sudo when |sudo|) with |args|, output discarded; true on exit 0.
bool systemctl_ok(std::vector<std::string> args, bool sudo = false) {
  platform::SpawnOptions options;
  options.wait = true;
  options.null_output = true;
  if (sudo) args.insert(args.begin(), "systemctl");
  auto rc = platform::spawn_process(sudo ? "sudo" : "systemctl", args, options);
  return rc.has_value() && *rc == 0;
}

// Waits up to |limit| for |pid| to stop running; true once it has.
bool wait_until_ended(std::uint32_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::process_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kServiceStopPoll);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> lock_pid_of(std::string_view text) {
  const std::string_view line = trim_blanks(text.substr(0, text.find('\n')));
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (ec != std::errc() || end != line.data() + line.size() || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::uint32_t> running_supervisor_pid(const config::LocationContext& ctx) {
  auto dir = state_dir(ctx);
  if (!dir) return std::nullopt;
  auto text = platform::read_file(*dir / "supervisor.lock");
  if (!text) return std::nullopt;
  const auto pid = lock_pid_of(*text);
  if (!pid || !ctx.executable || !platform::process_running(*pid)) return std::nullopt;
  // Only this program's own supervisor: a reused pid never gets a signal from us.
  const auto image = platform::process_image_name(*pid);
  std::error_code ec;
  if (!image || !fs::equivalent(fs::path(*image), *ctx.executable, ec)) return std::nullopt;
  return pid;
}

bool is_supervisor_running(const config::LocationContext& ctx) {
  return running_supervisor_pid(ctx).has_value();
}

std::optional<std::uint32_t> running_agent_pid(const config::LocationContext& ctx) {
  auto text = platform::read_file(config::config_dir(ctx) / "tarnbeck.pid");
  if (!text) return std::nullopt;
  const auto pid = lock_pid_of(*text);
  if (!pid || !platform::process_running(*pid) || !is_agent_pid(*pid)) return std::nullopt;
  return pid;
}

Result<void> end_supervisor(const config::LocationContext& ctx, std::uint32_t pid,
                            std::chrono::seconds patience, const TextOut& err) {
  // Read first: the agent removes its file as it ends, a killed one leaves it behind.
  const std::optional<std::uint32_t> agent = running_agent_pid(ctx);
  (void)platform::end_process(pid, false);
  if (wait_until_ended(pid, patience)) return ok();
  err(fmt::format("Supervisor (pid={}) didn't exit gracefully within {}s, sending SIGKILL.\n", pid,
                  patience.count()));
  (void)platform::end_process(pid, true);
  // Until it is gone it still holds the lock, and a new supervisor would give up.
  if (!wait_until_ended(pid, kKillWait)) {
    return Error(Errc::kUnavailable,
                 fmt::format("Supervisor (pid={}) is still running after SIGKILL", pid));
  }
  // An agent left running would keep its pipe and pid file, and the next one could not start.
  if (agent && platform::process_running(*agent) && is_agent_pid(*agent)) {
    err(fmt::format("Agent (pid={}) outlived its supervisor, sending SIGKILL.\n", *agent));
    (void)platform::end_process(*agent, true);
    if (!wait_until_ended(*agent, kKillWait)) {
      return Error(Errc::kUnavailable,
                   fmt::format("Agent (pid={}) is still running after SIGKILL", *agent));
    }
  }
  return ok();
}

bool machine_service_active(const config::LocationContext& ctx) {
  return config::is_machine_mode(ctx) && is_service_installed(ctx) &&
         systemctl_ok({"is-active", "--quiet", std::string(kServiceUnit) + ".service"});
}

Result<void> restart_machine_service(const TextOut& err) {
  const std::string unit = std::string(kServiceUnit) + ".service";
  err(fmt::format("Restarting the {} service...\n", kServiceUnit));
  if (!systemctl_ok({"restart", unit})) {
    return Error(Errc::kUnavailable, fmt::format("systemctl restart {} failed", unit));
  }
  err(fmt::format("{} restarted.\n", kServiceUnit));
  return ok();
}

void apply_new_credentials(const config::LocationContext& ctx,
                           const std::function<Result<void>()>& restart, const TextOut& out,
                           const TextOut& err) {
  const std::string unit = kServiceUnit;
  if (is_supervisor_running(ctx)) {
    out("Restarting TarnBeck daemon to apply new credentials...\n");
    auto restarted = restart();
    if (!restarted) {
      err(fmt::format("Failed to restart automatically: {}\n", outer_message(restarted.error())));
      err("Try manually: tarnbeck restart\n");
    } else {
      out("Done. Endpoint is reconnecting.\n");
    }
    return;
  }
  if (systemctl_ok({"--version"})) {
    if (systemctl_ok({"--user", "is-active", "--quiet", unit})) {
      out("Restarting TarnBeck service...\n");
      out(systemctl_ok({"--user", "restart", unit})
              ? "Done. Endpoint is reconnecting.\n"
              : fmt::format("Failed to restart. Try manually: systemctl --user restart {}\n",
                            unit));
      return;
    }
    if (systemctl_ok({"is-active", "--quiet", unit})) {
      out("Restarting TarnBeck service...\n");
      out(systemctl_ok({"restart", unit}, /*sudo=*/true)
              ? "Done. Endpoint is reconnecting.\n"
              : fmt::format("Failed to restart. Try manually: sudo systemctl restart {}\n", unit));
      return;
    }
    if (systemctl_ok({"--user", "cat", unit + ".service"})) {
      out("Starting TarnBeck service...\n");
      out(systemctl_ok({"--user", "start", unit})
              ? "Done. Endpoint is connecting.\n"
              : fmt::format("Failed to start. Try manually: systemctl --user start {}\n", unit));
      return;
    }
  }
  out("\nRun `tarnbeck run` to start the daemon.\n");
}

bool is_service_installed(const config::LocationContext& ctx) {
  const auto root = config::env_text(ctx.env, "TARNBECK_SYSTEMD_UNIT_DIR");
  const fs::path dir = root && !root->empty() ? fs::path(*root) : fs::path("/etc/systemd/system");
  std::error_code ec;
  return fs::exists(dir / (std::string(kServiceUnit) + ".service"), ec);
}

std::string service_hint(bool installed) {
  if (installed) return {};
  return "\nTo keep TarnBeck running after reboot, run:\n  sudo tarnbeck service install\n";
}

}  // namespace tarnbeck::cli
