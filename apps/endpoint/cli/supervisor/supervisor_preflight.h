// OVERVIEW: what the supervisor does once before it first starts the agent (the pre-flight):
// forget the update markers of an earlier run, clear the web port of an orphaned agent (only a
// process whose /proc/<pid>/exe is an agent and that this configuration's "tarnbeck.pid" names
// is ever reaped; any other holder, another configuration's agent too, is left alone and the
// agent starts without its web interface),
// seed or refresh the slots from the agent shipped beside this program, install the agent on a
// first run (retrying without limit), or give the cloud one short chance to deliver a newer
// build. Also the self-heal of the run loop, which re-seeds the slots from that same agent.
//
// Everything here blocks the supervisor's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "apps/endpoint/cli/supervisor/supervisor_process.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

struct PreflightContext {
  AgentSlots slots;
  std::filesystem::path state_dir;
  std::uint16_t web_port = 9090;
  // The agent's "tarnbeck.pid" in this configuration's folder: only the agent it names is this
  // configuration's own.
  std::filesystem::path agent_pid_file;
  StopReceiver* stops = nullptr;
  const SupervisorClock* clock = nullptr;
};

// A web port held by another program is logged as a warning naming it ("Port {} is held by
// '{}' (pid={}), not a tarnbeck-agent. …"); the agent starts all the same and serves its web
// interface once the port is free. Errors: the sibling agent's ("Sibling agent seed install
// failed", "Sibling agent refresh failed"), kCancelled when a stop request ends the first-run
// retries.
Result<void> preflight_install(const PreflightContext& ctx);

// True when |pid| runs an agent program and |pid_file| (an agent's "tarnbeck.pid") names it.
bool is_own_agent_pid(std::uint32_t pid, const std::filesystem::path& pid_file);

// Waits up to 5 s for the orphan agent |pid| to end, then sends SIGTERM and waits 5 s more, then
// SIGKILL; then waits up to 5 s for |port| to be free. Each signal goes only to an agent that
// |pid_file| still names (is_own_agent_pid).
void reap_orphan_agent(std::uint32_t pid, std::uint16_t port, const std::filesystem::path& pid_file,
                       const SupervisorClock& clock);

// The wait after first-run attempt |attempt| (1-based): 10, 30, 60, then 300 s.
Seconds first_run_retry_delay(std::uint32_t attempt);

// "tarnbeck-agent" beside this program when it is a regular file; run as root, only when nobody
// but root can change it or a folder above it, and then its canonical path
// (platform/root_owned.h).
std::optional<std::filesystem::path> find_sibling_agent();

// The agent a slot is filled from: the sibling above, copied into the slot, or, for a program
// run from its build folder (this program at <build>/apps/endpoint/cli/tarnbeck and the agent
// at <build>/apps/endpoint/agent/tarnbeck-agent; run as root, only when nobody but root can
// change it or a folder above it), the build's agent, linked from the slot and run in place so
// that every configuration folder does not get a copy.
struct SeedAgent {
  std::filesystem::path program;
  bool link = false;
};
std::optional<SeedAgent> find_seed_agent();
// Where find_seed_agent looks, for the message that says none was found.
std::vector<std::filesystem::path> seed_agent_candidates();
// True for "1", "on", "yes", "true", "TRUE" (trimmed).
bool dev_sibling_refresh_enabled(const config::EnvLookup& env);

// Writes the sibling agent into slot-a with this program's build id (and the UI archive beside
// it, when there is one), makes slot-a active with a fresh update record (idle, no rollback
// slot) and says "Agent {} installed from local binary {}." on standard error. Errors: "Failed
// to read local agent binary {}", "Failed to read local UI archive {}", the slot's.
// With |link|, slot-a's program is a link to |agent_path| (which must then be absolute).
Result<void> seed_from_sibling_agent(const std::filesystem::path& root,
                                     const std::filesystem::path& agent_path,
                                     const std::optional<std::filesystem::path>& ui_archive,
                                     std::string_view build, bool link = false);

// Re-seeds the active slot from the sibling agent; true when it then verifies.
bool self_heal_active_slot(const std::filesystem::path& root);

}  // namespace tarnbeck::cli
