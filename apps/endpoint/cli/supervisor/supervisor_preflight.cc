/*
 * Readies the web port and the agent slots before the agent is spawned. preflight_install drives
 * it in a fixed order: the port is examined and an orphan reaped, then sibling_agent_step may fill
 * the slots from local files, and only if that does not finish the work is the cloud asked, either
 * through a time-limited update or through the endless first-run loop. seed_from_sibling_agent
 * does the local installs for seeding, refreshing and self_heal_active_slot alike. Limits are
 * counted in supervisor time, which SupervisorClock turns into real waiting time. Port trouble and
 * failed updates are logged and passed over, while a failed local seed ends the pre-flight with an
 * error.
 */
#include "apps/endpoint/cli/supervisor/supervisor_preflight.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "apps/endpoint/cli/supervisor/slot_probe.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/supervisor_records.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "core/updater/agent_archive.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine_facts.h"
#include "platform/process.h"
#include "platform/root_owned.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using updater::Slot;

namespace {

constexpr auto kReapWait = Seconds(5);
constexpr auto kReapPoll = milliseconds(200);
constexpr auto kPreflightUpdateLimit = Seconds(30);

void write_stderr_supervisor_preflight(std::string_view text) {
  // The length is passed because a string_view need not end in a null character.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined gives false instead of an
  // exception.
  return fs::is_regular_file(p, ec);
}

// Polls |still| every 200 ms (supervisor time) for up to 5 s; true when it stopped holding.
template <class F>
bool wait_while(F still, const SupervisorClock& clock) {
  const auto deadline = clock.now() + kReapWait;
  while (clock.now() < deadline && still()) {
    std::this_thread::sleep_for(clock.real(kReapPoll));
  }
  // Asked once more after the loop, so a change during the last sleep still counts. |still|
  // therefore runs again even after it returned false, and must bear repeated calls.
  return !still();
}

// |file| as root_only_program finds it, or none with a warning. A supervisor running as root
// seeds the slots it starts as root from the files beside it: one that another user could
// replace would run with root rights.
std::optional<fs::path> root_only_sibling(const fs::path& file) {
  if (auto checked = platform::root_only_program(file)) return checked;
  EP_LOG_WARN(kSupervisorLog,
              "[supervisor] Not using {}: it or a folder above it can be changed by a user other "
              "than root",
              file.string());
  return std::nullopt;
}

std::optional<fs::path> find_sibling_ui_archive(const fs::path& agent) {
  // The first archive that exists decides. Run as root, a zip that fails the ownership check ends
  // the search with none, and the tar.gz beside it is not tried.
  for (const char* name : {"tarnbeck-agent-ui.zip", "tarnbeck-agent-ui.tar.gz"}) {
    const fs::path p = agent.parent_path() / name;
    if (!regular_file_at(p)) continue;
    if (platform::effective_uid() != 0) return p;
    return root_only_sibling(p);
  }
  return std::nullopt;
}

std::optional<fs::path> sibling_refresh_marker(const config::EnvLookup& env) {
  auto value = config::env_text(env, "TARNBECK_SIBLING_AGENT_REFRESH_MARKER");
  // A marker variable that is unset, empty or names no regular file means that no package refresh
  // is wanted.
  if (!value || value->empty() || !regular_file_at(*value)) return std::nullopt;
  return fs::path(*value);
}

void remove_refresh_marker(const std::optional<fs::path>& marker) {
  if (!marker) return;
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone, so both results are
  // tested. A marker that stays behind asks for the same refresh at the next pre-flight, hence the
  // warning.
  if (!fs::remove(*marker, ec) || ec) {
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] Packaged sibling refresh succeeded, but marker {} could not be "
                "removed: {}",
                marker->string(), ec ? ec.message() : std::string("not removed"));
  }
}

bool any_slot_verifies(const fs::path& root) {
  return verify_slot(root, Slot::kA).has_value() || verify_slot(root, Slot::kB).has_value();
}

// kFinished means that the local agent settled which build runs, and the caller then skips the
// cloud; kContinue leaves that choice to the cloud steps.
enum class SiblingStep { kFinished, kContinue };

Result<SiblingStep> sibling_agent_step(const fs::path& root) {
  const auto seed = find_seed_agent();
  if (!seed) return SiblingStep::kContinue;
  const fs::path* sibling = &seed->program;
  const config::EnvLookup env = config::process_env();
  const auto archive = find_sibling_ui_archive(*sibling);
  const auto marker = sibling_refresh_marker(env);
  const bool dev = dev_sibling_refresh_enabled(env);
  const std::string own(build_id());
  // Seeding needs both slots to be without a binary. A binary that is present but fails
  // verification is not "no agent installed": it is replaced here only through a marker or the dev
  // switch.
  if (!any_slot_verifies(root) && !updater::slot_has_binary(root, Slot::kA) &&
      !updater::slot_has_binary(root, Slot::kB)) {
    EP_LOG_INFO(kSupervisorLog, "[supervisor] No agent installed. Seeding from bundled agent {}",
                sibling->string());
    if (auto r = seed_from_sibling_agent(root, *sibling, archive, own, seed->link); !r) {
      return std::move(r).error().wrap("Sibling agent seed install failed");
    }
    // Removed only after the seed succeeded, so a failed one leaves the marker for the next start.
    remove_refresh_marker(marker);
    return SiblingStep::kFinished;
  }
  if (marker || dev) {
    const std::string mode = marker ? "Package" : "Dev";
    const std::string installed =
        updater::read_slot_build(root, updater::read_active_slot(root)).value_or("");
    // Only the dev switch skips an equal build. A package marker installs again even when the
    // build ids match, and the marker is then removed, so the reinstall happens once per marker.
    if (!marker && installed == own) {
      EP_LOG_INFO(kSupervisorLog, "[supervisor] {} sibling refresh: installed agent already {}",
                  mode, installed);
      return SiblingStep::kFinished;
    }
    EP_LOG_INFO(kSupervisorLog,
                "[supervisor] {} sibling refresh: staging bundled agent/UI over installed build "
                "{} with {} from {}",
                mode, installed, own, sibling->string());
    if (auto r = seed_from_sibling_agent(root, *sibling, archive, own, seed->link); !r) {
      return std::move(r).error().wrap("Sibling agent refresh failed");
    }
    remove_refresh_marker(marker);
    return SiblingStep::kFinished;
  }
  EP_LOG_INFO(kSupervisorLog,
              "[supervisor] Sibling agent seed found at {}, but slots already exist; cloud "
              "manifest remains authoritative. Set TARNBECK_DEV_SIBLING_AGENT_REFRESH=1 for "
              "local development refreshes.",
              sibling->string());
  return SiblingStep::kContinue;
}

Result<void> preflight_update(const AgentSlots& slots, const std::string& installed,
                              WriteGate* gate) {
  auto manifest = fetch_agent_manifest(slots);
  if (!manifest) return std::move(manifest).error();
  // Tested before the build is compared or downloaded, so a rejected manifest build leaves the
  // installed agent as it is and counts as success.
  if (updater::is_legacy_rejected(slots.root, manifest->build)) {
    EP_LOG_INFO(kSupervisorLog,
                "[supervisor] Manifest build {} matches a legacy rejection, skipping update",
                manifest->build);
    return ok();
  }
  if (manifest->build == installed) return ok();
  auto build = updater::select_agent_build(*manifest, updater::agent_platform_keys());
  // A manifest without a build for this platform is no failure: the installed agent simply stays.
  if (!build) return ok();
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Pre-flight update: {} \u2192 {}", installed,
              manifest->build);
  return download_agent_to_slot(manifest->build, slots, *build, std::nullopt, false,
                                write_stderr_supervisor_preflight, gate);
}

// Runs the pre-flight update on a thread of its own and waits at most 30 s (supervisor time).
// An abandoned update has its write gate closed: it ends at its next wait without touching the
// slots any more, so the agent starts and stays on the build it was started from.
void bounded_preflight_update(const AgentSlots& slots, const std::string& installed,
                              const SupervisorClock& clock) {
  // Held through a shared_ptr by both the caller and the detached thread, because after a timeout
  // the thread outlives this call. For the same reason the thread copies |slots| and |installed|
  // instead of referring to them.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<void>> result;
    WriteGate gate;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, slots, installed] {
    Result<void> r = ok();
    // An exception that left the thread's function would end the whole supervisor through
    // std::terminate, so each one becomes an ordinary error result.
    try {
      r = preflight_update(slots, installed, &shared->gate);
    } catch (const std::exception& e) {
      r = Error(Errc::kInternal, e.what());
    } catch (...) {
      r = Error(Errc::kInternal, "unknown exception");
    }
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate covers a result stored before the wait began, whose notification nobody heard,
  // as well as spurious wake-ups.
  if (!shared->cv.wait_for(lock, clock.real(kPreflightUpdateLimit),
                           [&] { return shared->result.has_value(); })) {
    // The worker needs this mutex to store its result, so it is let go before the gate is closed
    // and the warning is logged.
    lock.unlock();
    shared->gate.close();
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] Pre-flight update timed out ({}s), starting with current build",
                kPreflightUpdateLimit.count());
    return;
  }
  // A failure is only logged: this runs when a slot already holds a binary, so the start goes on
  // with that build.
  if (!*shared->result) {
    EP_LOG_WARN(kSupervisorLog, "[supervisor] Pre-flight update failed: {}",
                outer_message(shared->result->error()));
  }
}

}  // namespace

Seconds first_run_retry_delay(std::uint32_t attempt) {
  static constexpr std::array<Seconds, 4> kDelays = {Seconds(10), Seconds(30), Seconds(60),
                                                     Seconds(300)};
  // Attempt 1 gives index 0 (10 s), attempt 2 gives 1 (30 s), and attempts 4 and 9 both give 3
  // (300 s). Zero is treated like the first attempt, since 0 - 1 would wrap round to a huge
  // unsigned number.
  const std::uint32_t index = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 3);
  return kDelays[index];
}

std::optional<fs::path> find_sibling_agent() {
  const auto self = platform::executable_path();
  if (!self) return std::nullopt;
  const fs::path p = self->parent_path() / "tarnbeck-agent";
  if (!regular_file_at(p)) return std::nullopt;
  // Another user may start whatever lies beside the program; only root needs the ownership check,
  // and its result replaces |p|.
  if (platform::effective_uid() != 0) return p;
  return root_only_sibling(p);
}

namespace {

// <build>/apps/endpoint/agent/tarnbeck-agent for this program at <build>/apps/endpoint/cli.
std::optional<fs::path> build_tree_agent_path(const fs::path& self) {
  // For /b/apps/endpoint/cli/tarnbeck the folder is /b/apps/endpoint/cli, and the result is
  // /b/apps/endpoint/agent/tarnbeck-agent. Only the names "cli" and "endpoint" are compared;
  // whether the agent exists is left to the caller.
  const fs::path folder = self.parent_path();
  if (folder.filename() != "cli" || folder.parent_path().filename() != "endpoint") {
    return std::nullopt;
  }
  return folder.parent_path() / "agent" / "tarnbeck-agent";
}

}  // namespace

std::vector<fs::path> seed_agent_candidates() {
  const auto self = platform::executable_path();
  if (!self) return {};
  // Listed without looking at the disk, because the paths serve a message about an agent that was
  // not found. The second one appears only for a program in a build folder.
  std::vector<fs::path> out{self->parent_path() / "tarnbeck-agent"};
  if (auto built = build_tree_agent_path(*self)) out.push_back(*built);
  return out;
}

std::optional<SeedAgent> find_seed_agent() {
  // The sibling wins over the build tree and is marked for copying; only the build tree's agent is
  // marked for linking.
  if (auto sibling = find_sibling_agent()) return SeedAgent{*sibling, false};
  const auto self = platform::executable_path();
  if (!self) return std::nullopt;
  auto built = build_tree_agent_path(*self);
  if (!built || !regular_file_at(*built)) return std::nullopt;
  // Run as root, the same rule as for the sibling: only a program nobody but root can change
  // (the command line running now comes from the same build folder).
  if (platform::effective_uid() == 0) {
    auto checked = root_only_sibling(*built);
    if (!checked) return std::nullopt;
    return SeedAgent{std::move(*checked), true};
  }
  std::error_code ec;
  // A link stored in a slot must not depend on the working directory, so the path is made absolute
  // here; if that fails there is no seed.
  fs::path absolute = fs::weakly_canonical(*built, ec);
  if (ec) return std::nullopt;
  return SeedAgent{std::move(absolute), true};
}

bool dev_sibling_refresh_enabled(const config::EnvLookup& env) {
  auto value = env("TARNBECK_DEV_SIBLING_AGENT_REFRESH");
  if (!value) return false;
  const std::string_view t = config::trim_white_space(*value);
  // The spellings are compared exactly, so "True" or "ON" leaves the refresh off.
  return t == "1" || t == "on" || t == "yes" || t == "true" || t == "TRUE";
}

Result<void> seed_from_sibling_agent(const fs::path& root, const fs::path& agent_path,
                                     const std::optional<fs::path>& ui_archive,
                                     std::string_view build, bool link) {
  // A link is made only when there is no UI archive. With an archive the agent's bytes are
  // unpacked into the slot together with it, even if |link| is set.
  if (link && !ui_archive) {
    if (auto linked = updater::link_build(root, Slot::kA, agent_path, build); !linked)
      return linked;
  } else {
    // Read in full before any slot directory is made, so a missing or unreadable agent leaves the
    // slots untouched.
    auto bytes = platform::read_file(agent_path);
    if (!bytes) {
      return std::move(bytes).error().wrap(
          fmt::format("Failed to read local agent binary {}", agent_path.string()));
    }
    if (ui_archive) {
      // Checked before the slot is touched, so an unreadable archive changes nothing.
      if (auto readable = platform::read_file(*ui_archive); !readable) {
        return std::move(readable).error().wrap(
            fmt::format("Failed to read local UI archive {}", ui_archive->string()));
      }
    }
    if (auto dirs = updater::ensure_slot_dirs(root); !dirs) return dirs;
    // Both ways fill slot-a, whichever slot was active before.
    Result<void> written =
        ui_archive ? updater::unpack_agent_bundle(root, Slot::kA, *bytes, *ui_archive, build)
                   : updater::install_build(root, Slot::kA, *bytes, build);
    if (!written) return written;
  }
  // A fresh record: the slot was filled anew, so there is no earlier build of it to go back to
  // (and the slot it replaced may be this very one).
  if (auto current = updater::install_as_current(root, Slot::kA, build); !current) return current;
  write_stderr_supervisor_preflight(
      fmt::format("Agent {} installed from local binary {}.\n", build, agent_path.string()));
  return ok();
}

bool self_heal_active_slot(const fs::path& root) {
  // Looks for the seed afresh on each call, under the same ownership rules as the pre-flight.
  const auto seed = find_seed_agent();
  const std::optional<fs::path> sibling =
      seed ? std::optional<fs::path>(seed->program) : std::nullopt;
  if (!sibling) {
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] No bundled agent binary next to the CLI to self-heal from.");
    return false;
  }
  const std::string own(build_id());
  EP_LOG_INFO(kSupervisorLog,
              "[supervisor] Self-heal: re-seeding active slot from bundled agent {} (build {})",
              sibling->string(), own);
  // The refresh marker plays no part here and is not removed: a heal does not use up a requested
  // package refresh.
  if (auto r = seed_from_sibling_agent(root, *sibling, find_sibling_ui_archive(*sibling), own,
                                       seed->link);
      !r) {
    EP_LOG_ERROR(kSupervisorLog, "[supervisor] Sibling re-seed failed: {}", r.error().message);
    return false;
  }
  // The active slot is read after the seeding, since that made slot-a current and the damaged slot
  // may have been the other one. Success is reported only if the new content verifies.
  auto verified = verify_slot(root, updater::read_active_slot(root));
  if (!verified) {
    EP_LOG_ERROR(kSupervisorLog, "[supervisor] Re-seeded binary still fails integrity: {}",
                 verified.error().message);
    return false;
  }
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Self-heal succeeded: re-seeded clean slot (build {})",
              *verified);
  return true;
}

namespace {

// Who listens on |port| besides this supervisor, which holds the port for its agent from its
// start.
platform::PortOwner port_owner_but_us(std::uint16_t port) {
  platform::PortOwner owner = platform::listening_port_owner(port);
  // With this process and 812 listed, 812 becomes the owner; with this process alone, the port
  // counts as free. When this process is not listed the answer stays as it came, including a
  // listener with no known pid.
  if (std::erase(owner.pids, platform::current_process_id()) > 0) {
    owner.pid = owner.pids.empty() ? std::nullopt : std::optional(owner.pids.front());
    owner.listening = !owner.pids.empty();
  }
  return owner;
}

}  // namespace

bool is_own_agent_pid(std::uint32_t pid, const fs::path& pid_file) {
  // Both tests are needed: the pid file may name an id that now belongs to another program, and an
  // agent may belong to another configuration. A pid file that cannot be read or parsed makes the
  // answer false.
  if (!is_agent_pid(pid)) return false;
  auto text = platform::read_file(pid_file);
  return text && parse_lock_pid(*text) == pid;
}

void reap_orphan_agent(std::uint32_t pid, std::uint16_t port, const fs::path& pid_file,
                       const SupervisorClock& clock) {
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Reaping orphan daemon pid={} on port={}", pid, port);
  // Checked right before each signal: the id may have been given to another program, or to
  // another configuration's agent.
  const auto ours = [pid, &pid_file] { return is_own_agent_pid(pid, pid_file); };
  // The wait only lets an exiting agent finish; then it is ended, politely first.
  if (!wait_while(ours, clock)) {
    EP_LOG_WARN(kSupervisorLog, "[supervisor] Orphan pid={} still alive after {}s, sending SIGTERM",
                pid, kReapWait.count());
    // Asked again because time passes between the last poll and the signal.
    if (ours()) platform::send_terminate(pid);
    if (!wait_while(ours, clock)) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Orphan pid={} still alive after SIGTERM {}s, sending SIGKILL", pid,
                  kReapWait.count());
      if (ours()) platform::send_kill(pid);
    }
  }
  // Watches the port rather than the process, since the socket can outlast the signal by a moment.
  // It is waited for even when no signal was needed, and a port that stays bound is only logged.
  if (wait_while([port] { return port_owner_but_us(port).listening; }, clock)) {
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Port {} released after reap", port);
  } else {
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] Port {} still bound 5s after reap \u2014 daemon spawn may fail with "
                "'Address already in use'",
                port);
  }
}

// |clock| and |stops| are dereferenced without a test on the paths that wait, so the caller must
// set both.
Result<void> preflight_install(const PreflightContext& ctx) {
  const std::uint16_t port = ctx.web_port;
  clear_update_markers(ctx.state_dir);

  platform::PortOwner owner = port_owner_but_us(port);
  // A supervisor hands its listener to its agent, so both hold it: the agent is the one named.
  for (const std::uint32_t pid : owner.pids) {
    // This configuration's agent ends the search. Otherwise the first agent found replaces an
    // owner that is not one, and later agents do not replace it: with 500 (no agent), 612 (another
    // configuration's agent) and 700 (our own), the owner goes from 500 to 612 and ends as 700.
    if (is_own_agent_pid(pid, ctx.agent_pid_file)) {
      owner.pid = pid;
      break;
    }
    if (is_agent_pid(pid) && !(owner.pid && is_agent_pid(*owner.pid))) owner.pid = pid;
  }
  if (owner.listening) {
    const auto image = owner.pid ? platform::process_image_name(*owner.pid) : std::nullopt;
    // Must come first, because the branches below dereference both the pid and the image name.
    if (!owner.pid || !image) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Port {} shows a LISTEN socket owned by pid={}, but no such "
                  "process exists (orphaned socket). Proceeding to spawn \u2014 the daemon's bind "
                  "reclaims it once the kernel frees it. If it persists (a stuck LISTEN socket "
                  "from a dead process \u2014 seen on Windows), reboot to clear it, or set "
                  "`web_port` in config.toml to a free port.",
                  port, owner.pid.value_or(0));
    } else if (is_own_agent_pid(*owner.pid, ctx.agent_pid_file)) {
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Found orphan tarnbeck-agent (pid={}) on port {} (no supervisor "
                  "holds the lock). Reaping before spawn.",
                  *owner.pid, port);
      // The only branch that ends a process; the others warn and go on.
      reap_orphan_agent(*owner.pid, port, ctx.agent_pid_file, *ctx.clock);
    } else if (is_agent_pid(*owner.pid)) {
      // An agent of another configuration (its own pid file does not name it) is none of ours
      // to end: it holds the port like any other program.
      EP_LOG_WARN(kSupervisorLog,
                  "[supervisor] Port {} is held by the tarnbeck-agent of another configuration "
                  "(pid={}, {}); it is left running. The agent starts without its web UI and "
                  "keeps trying the port. Either stop that agent or set web_port in config.toml "
                  "to a free port.",
                  port, *owner.pid, *image);
    } else {
      // Another program's listener must not keep the service off: the agent runs without its
      // web interface and takes the port once it is free.
      EP_LOG_WARN(
          kSupervisorLog,
          "[supervisor] Port {} is held by '{}' (pid={}), not a tarnbeck-agent. The agent "
          "starts without its web UI and keeps trying the port. Either stop that process "
          "or set web_port in config.toml to a free port.",
          port,
          platform::process_command_name(*owner.pid).value_or(fs::path(*image).filename().string()),
          *owner.pid);
    }
  }

  // Comes after the port work, so an orphan has been dealt with before the slots are rewritten.
  auto sibling = sibling_agent_step(ctx.slots.root);
  if (!sibling) return std::move(sibling).error();
  // A build seeded or confirmed from local files is not followed by a cloud update in the same
  // pre-flight.
  if (*sibling == SiblingStep::kFinished) return ok();

  const fs::path& root = ctx.slots.root;
  // One binary in either slot is enough to leave the first-run path. It is not verified here, and
  // an unknown build id is passed on as empty text.
  if (updater::slot_has_binary(root, Slot::kA) || updater::slot_has_binary(root, Slot::kB)) {
    const std::string installed =
        updater::read_slot_build(root, updater::read_active_slot(root)).value_or("");
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Agent installed: {}", installed);
    bounded_preflight_update(ctx.slots, installed, *ctx.clock);
    // Succeeds whatever the update did, as its timeout and its errors were already logged.
    return ok();
  }

  const std::string manifest_url = ctx.slots.download_base + "/binaries.json";
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Agent not installed. Installing from manifest {}...",
              manifest_url);
  {
    std::string looked;
    for (const fs::path& candidate : seed_agent_candidates()) {
      looked += (looked.empty() ? "" : " or ") + candidate.string();
    }
    write_stderr_supervisor_preflight(fmt::format(
        "No tarnbeck-agent program found (looked for {}); downloading one from {}.\n",
        looked.empty() ? std::string("the folder of this program") : looked, manifest_url));
  }
  const AgentCommandIo io{write_stderr_supervisor_preflight, write_stderr_supervisor_preflight};
  // The counter stops at its maximum instead of wrapping to 0, which would bring the delay back
  // from 300 s to 10 s.
  for (std::uint32_t attempt = 1;; attempt = attempt == UINT32_MAX ? attempt : attempt + 1) {
    Result<void> installed = install_agent(ctx.slots, io);
    if (installed) return ok();
    const Seconds delay = first_run_retry_delay(attempt);
    const std::string why = installed.error().to_string();
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] First-run agent install attempt {} failed: {}. Retrying in {}s "
                "(manifest: {}).",
                attempt, why, delay.count(), manifest_url);
    write_stderr_supervisor_preflight(
        fmt::format("TarnBeck first-run install failed (attempt {}): {}. Retrying in {}s.\n",
                    attempt, why, delay.count()));
    // This wait is where the loop notices a stop request; it then returns kCancelled, so the
    // caller can tell a stop from a failed install. Without a request the full delay passes and
    // the next attempt begins.
    if (auto r = sleep_unless_stopped(delay, *ctx.stops, *ctx.clock)) {
      EP_LOG_INFO(kSupervisorLog, "[supervisor] {} received during first-run install",
                  stop_request_name(*r));
      return Error(Errc::kCancelled, "stopped during first-run install");
    }
  }
}

}  // namespace tarnbeck::cli
