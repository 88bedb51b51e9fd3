#include "apps/endpoint/cli/supervisor/agent_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "apps/endpoint/cli/supervisor/supervisor_ui.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using updater::Slot;

namespace {

// What the supervisor allows its agent for a graceful stop, and a little more.
constexpr auto kSupervisorStopPatience = std::chrono::seconds(340);

std::string joined_keys() {
  std::string out;
  for (const std::string& key : updater::agent_platform_keys()) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

Result<void> update_ui_bundle(const config::LocationContext& ctx, std::string_view api_url,
                              const AgentCommandIo& io) {
  // The folder the supervisor installs into and the agent serves.
  Result<fs::path> dir = ui_dir(ctx);
  if (!dir) return std::move(dir).error();
  if (Result<void> made = platform::ensure_directory(*dir, 0755); !made) return made;
  const agent::UiUpdater ui = agent::new_ui_updater(web_app_base_url(api_url), *dir);
  Result<updater::UiManifest> manifest = fetch_signed_ui_manifest_now(ui);
  if (!manifest) return std::move(manifest).error();
  const updater::UiManifest& m = *manifest;
  const std::optional<std::string> installed = agent::installed_build(ui);
  if (!installed) {
    io.err(fmt::format("Downloading UI {}...\n", m.build));
  } else if (*installed == m.build) {
    io.err(fmt::format("UI already up to date ({}).\n", m.build));
    return ok();
  } else {
    io.err(fmt::format("UI update: {} \u2192 {}\n", *installed, m.build));
  }
  if (Result<void> done = install_ui_bundle_now(ui, m); !done) return done;
  io.err(fmt::format("UI {} installed.\n", m.build));
  return ok();
}

}  // namespace

bool any_slot_installed(const fs::path& root) {
  return updater::slot_has_binary(root, Slot::kA) || updater::slot_has_binary(root, Slot::kB);
}

Result<void> install_agent(const AgentSlots& slots, const AgentCommandIo& io) {
  if (any_slot_installed(slots.root)) {
    return Error(
        Errc::kInvalidInput,
        fmt::format("Agent already installed ({}). Use `tarnbeck agent update` instead.",
                    updater::read_slot_build(slots.root, updater::read_active_slot(slots.root))
                        .value_or("")));
  }
  Result<updater::UpdateManifest> manifest = fetch_agent_manifest(slots);
  if (!manifest) return std::move(manifest).error();
  std::optional<updater::PlatformBuild> build =
      updater::select_agent_build(*manifest, updater::agent_platform_keys());
  if (!build) {
    return Error(Errc::kNotFound, fmt::format("No agent binary available for this platform "
                                              "(tried: {})",
                                              joined_keys()));
  }
  return download_agent_to_slot(manifest->build, slots, *build, Slot::kA, true, io.err);
}

Result<void> update_agent(const AgentSlots& slots, const AgentCommandIo& io) {
  if (!any_slot_installed(slots.root)) {
    return Error(Errc::kInvalidInput, "Agent not installed. Run `tarnbeck agent install` first.");
  }
  const std::string current =
      updater::read_slot_build(slots.root, updater::read_active_slot(slots.root))
          .value_or("(unknown)");
  io.err(fmt::format("Current agent build: {}\n", current));
  Result<updater::UpdateManifest> manifest = fetch_agent_manifest(slots);
  if (!manifest) return std::move(manifest).error();
  if (manifest->build == current) {
    io.err(fmt::format("Already up to date ({}).\n", current));
    return ok();
  }
  std::optional<updater::PlatformBuild> build =
      updater::select_agent_build(*manifest, updater::agent_platform_keys());
  if (!build) {
    return Error(Errc::kNotFound,
                 fmt::format("No agent binary for this platform (tried: {})", joined_keys()));
  }
  io.err(fmt::format("Update available: {} \u2192 {}\n", current, manifest->build));
  return download_agent_to_slot(manifest->build, slots, *build, std::nullopt, true, io.err);
}

Result<void> check_agent(const AgentSlots& slots, const AgentCommandIo& io) {
  std::optional<std::string> current =
      updater::read_slot_build(slots.root, updater::read_active_slot(slots.root));
  io.err(fmt::format("Current: {}\n", current.value_or("(not installed)")));
  Result<updater::UpdateManifest> manifest = fetch_agent_manifest(slots);
  if (!manifest) return std::move(manifest).error();
  std::optional<updater::PlatformBuild> build =
      updater::select_agent_build(*manifest, updater::agent_platform_keys());
  if (current && any_slot_installed(slots.root) && manifest->build == *current) {
    io.err("Up to date.\n");
  } else if (build) {
    io.err(fmt::format("Available: {}\n", manifest->build));
  } else {
    io.err(fmt::format("{} available but no build for this platform yet (tried: {}).\n",
                       manifest->build, joined_keys()));
  }
  return ok();
}

Result<void> agent_status(const AgentSlots& slots, const DaemonClient& agent,
                          const AgentCommandIo& io) {
  const fs::path& root = slots.root;
  if (!any_slot_installed(root)) {
    io.err("Agent: not installed\nRun `tarnbeck agent install` to install.\n");
    return ok();
  }
  const updater::UpdateState state =
      updater::load_update_state(root, updater::CorruptRecord::kQuiet);
  const Slot active = updater::read_active_slot(root);
  io.err("Agent status:\n");
  io.err(fmt::format("  Active slot: {}\n", updater::slot_text(active)));
  io.err(fmt::format("  Build:       {}\n",
                     updater::read_slot_build(root, active).value_or("unknown")));
  io.err(fmt::format("  Binary:      {}\n", updater::slot_binary_path(root, active).string()));
  io.err(fmt::format("  State:       {}\n", updater::status_text(state.state)));
  const Slot other = updater::other_slot(active);
  if (updater::slot_has_binary(root, other)) {
    io.err(fmt::format("  {} build:  {}\n", updater::slot_text(other),
                       updater::read_slot_build(root, other).value_or("unknown")));
  }
  if (state.rollback_from) {
    io.err(fmt::format("  Rollback available: {}\n", updater::slot_text(*state.rollback_from)));
  }
  const std::vector<updater::RejectedEntry> rejected = updater::load_rejected_builds(root);
  if (!rejected.empty()) {
    io.err(fmt::format("  Rejected builds ({}):\n", rejected.size()));
    for (const updater::RejectedEntry& e : rejected) {
      const std::string sha = e.sha256 ? "sha256=" + e.sha256->substr(0, 12) + "\u2026"
                                       : std::string("label-only (legacy)");
      io.err(fmt::format("    {} ({}, {}) until {}\n", e.labeled_sha, sha,
                         updater::reject_reason_log_name(e.reason),
                         updater::rejection_time_text(e.expires_at)));
    }
  }
  io.err(fmt::format("  Daemon:      {}\n", agent.ping_daemon() ? "running" : "not running"));
  return ok();
}

Result<void> rollback_agent(const fs::path& root, const AgentCommandIo& io) {
  updater::RollbackOptions options;
  // The slot rolled back to is current with its own label, an empty one included: the label of
  // the build just rejected must not stay on record for it.
  options.target_build_always = true;
  options.corrupt = updater::CorruptRecord::kQuiet;
  // Said before anything is written, so a save that fails follows the line naming the switch.
  options.decided = [&io](const updater::Rollback& plan) {
    io.out(fmt::format("Rolling back: {} ({}) \u2192 {} ({})\n", updater::slot_text(plan.from),
                       plan.from_build, updater::slot_text(plan.to), plan.to_build));
  };
  Result<updater::Rollback> done = updater::rollback_slot(root, options);
  if (!done) return std::move(done).error();
  io.out("Rollback complete. Restart the agent to use the previous build.\n");
  return ok();
}

Result<void> clear_rejected_command(const fs::path& root, const AgentCommandIo& io) {
  const std::size_t count = updater::load_rejected_builds(root).size();
  if (Result<void> r = updater::clear_rejected_builds(root); !r) return r;
  io.out(count > 0 ? "Cleared the rejected-build marker \u2014 the next update check can "
                     "re-install the latest build.\n"
                   : "No active rejected-build entries to clear.\n");
  return ok();
}

std::string drain_notice(std::uint64_t active_transfers) {
  if (active_transfers == 0) return {};
  return fmt::format(
      "The agent has {} active transfer(s): it lets them finish first, for up to {}s (a "
      "transfer that waits to try again does not hold it up)...\n",
      active_transfers, kAgentDrainSecs);
}

namespace {

// What the agent will wait for as it stops, said before the stop, so that a long drain is not a
// silent one. Nothing when the agent does not say.
void announce_drain(const DaemonClient& agent, const AgentCommandIo& io) {
  auto answer = agent.send_daemon_request(agent::pipe::GetStatusReq{}, std::chrono::seconds(2));
  const auto* status = answer ? std::get_if<agent::pipe::StatusResp>(&*answer) : nullptr;
  if (status == nullptr) return;
  const std::string notice =
      drain_notice(count_of(status->snapshot, "active_transfers").value_or(0));
  if (!notice.empty()) io.err(notice);
}

}  // namespace

Result<void> stop_agent(const DaemonClient& agent, const config::LocationContext& ctx,
                        const AgentCommandIo& io) {
  // A supervisor would start a stopped agent again: it is stopped, and it stops its agent.
  if (const std::optional<std::uint32_t> supervisor = running_supervisor_pid(ctx)) {
    io.err(fmt::format("Stopping supervisor (pid={}) and its agent...\n", *supervisor));
    announce_drain(agent, io);
    if (Result<void> ended = end_supervisor(ctx, *supervisor, kSupervisorStopPatience, io.err);
        !ended) {
      io.err(fmt::format("{}\n", ended.error().message));
      return ok();
    }
    io.err("Supervisor stopped.\n");
    io.err(agent.ping_daemon() ? "Agent may still be shutting down.\n" : "Agent stopped.\n");
    return ok();
  }
  if (!agent.ping_daemon()) {
    io.err("Agent daemon is not running.\n");
    return ok();
  }
  announce_drain(agent, io);
  if (Result<void> r = agent.shutdown_daemon(); !r) {
    io.err(fmt::format("Failed to send shutdown to daemon: {}\n", r.error().to_string()));
    return ok();
  }
  io.err("Shutdown signal sent to agent daemon.\n");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!agent.ping_daemon()) {
      io.err("Agent stopped.\n");
      return ok();
    }
  }
  io.err("Agent may still be shutting down.\n");
  return ok();
}

Result<void> run_agent(std::string_view subcommand, const config::LocationContext& ctx,
                       std::string_view api_url, const AgentCommandIo& io) {
  if (subcommand.empty()) {
    return Error(Errc::kInvalidInput, "No agent subcommand specified. Use `tarnbeck agent --help`");
  }
  Result<fs::path> root = updater::update_slots_dir(ctx);
  if (!root) return std::move(root).error();
  const AgentSlots slots = open_agent_slots(*root, api_url);
  if (subcommand == "install") return install_agent(slots, io);
  if (subcommand == "update") return update_agent(slots, io);
  if (subcommand == "check") return check_agent(slots, io);
  if (subcommand == "status") return agent_status(slots, DaemonClient(), io);
  if (subcommand == "stop") return stop_agent(DaemonClient(), ctx, io);
  if (subcommand == "rollback") return rollback_agent(*root, io);
  if (subcommand == "clear-rejected") return clear_rejected_command(*root, io);
  return Error(Errc::kInvalidInput, fmt::format("Unknown agent subcommand: {}", subcommand));
}

std::string web_app_base_url(std::string_view api_url) {
  std::string url(api_url);
  replace_all(url, "://api.", "://app.");
  replace_all(url, "://api-", "://app-");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Result<void> run_update(const config::LocationContext& ctx, std::string_view api_url,
                        const AgentCommandIo& io) {
  Result<fs::path> root = updater::update_slots_dir(ctx);
  if (!root) return std::move(root).error();
  const AgentSlots slots = open_agent_slots(*root, api_url);
  if (any_slot_installed(*root)) {
    if (Result<void> r = update_agent(slots, io); !r) return r;
  } else {
    io.err("Agent not installed. Installing...\n");
    if (Result<void> r = install_agent(slots, io); !r) return r;
  }
  if (Result<void> r = update_ui_bundle(ctx, api_url, io); !r) return r;
  io.err("Update complete.\n");
  return ok();
}

}  // namespace tarnbeck::cli
