// OVERVIEW: the watch of the running agent. While the agent runs, the supervisor probes its
// status every 30 s (three counted failures are a stall), runs update checks in the
// background (every 1800 s and whenever the agent reports a new update hint), stages a newer
// build in the inactive slot, announces it in "pending-update.json", and applies it once the
// agent is idle (or at once on "apply-requested", or 86400 s after staging): it asks the agent
// to drain (the pipe's "prepare_shutdown"), stops it and hands the staged build back.
//
//   WatchOutcome outcome = run_update_task(watch);   // blocks until one outcome
//
// The status is asked over the agent's pipe, which only the agent's own account, root and the
// operator can reach: the web listener is open to every local account, and one that holds all
// of its connections must not make a healthy agent look stalled. Only an agent that serves no
// pipe (one whose pipe could not start) is asked over GET /api/status; a stall seen there while
// something holds that listener is an HTTP-only stall, which restarts the agent but never counts
// towards a rollback.
//
// The watch runs on the supervisor's thread; the update check runs on a thread of its own and
// exchanges nothing with the watch but its result. A check the watch abandons (it ends, or stops
// the agent) writes nothing into the slots after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "apps/endpoint/cli/supervisor/supervisor_process.h"
#include "apps/endpoint/cli/supervisor/supervisor_records.h"
#include "core/cloud/http_client.h"
#include "core/updater/slots.h"

namespace tarnbeck::cli {

struct Staged {
  std::string build;
  updater::Slot slot = updater::Slot::kA;
};
struct UpToDate {
  std::string build;
};
struct Skipped {};
using UpdateCheckResult = std::variant<Staged, UpToDate, Skipped>;

// One check against the signed manifest: stages a newer build in the inactive slot (never
// activates anything). Errors: the manifest's, "No build for {platform keys}", the download's,
// the archive's. With |gate|, each write asks it for a pass: once it is closed the check ends at
// its next wait with kCancelled ("agent update check abandoned", or the download's "agent
// download abandoned") and writes nothing more.
Result<UpdateCheckResult> check_for_agent_update(const AgentSlots& slots,
                                                 WriteGate* gate = nullptr);

// A check running on a thread of its own. Destroying the task closes the check's write gate: the
// thread then ends by itself at its next wait without writing anything more into the slots; an
// unpacking already under way is waited for.
class UpdateCheckTask {
 public:
  using Job = std::function<Result<UpdateCheckResult>(WriteGate* gate)>;
  struct Done {
    Result<UpdateCheckResult> result;
    bool faulted = false;  // the job threw; the error holds the fault's text
  };
  explicit UpdateCheckTask(Job job);
  ~UpdateCheckTask();
  UpdateCheckTask(const UpdateCheckTask&) = delete;
  UpdateCheckTask& operator=(const UpdateCheckTask&) = delete;
  // What the job ended with, once it has ended (taken once).
  std::optional<Done> take();

 private:
  struct State {
    std::mutex mu;
    std::optional<Done> done;
    WriteGate gate;
  };
  std::shared_ptr<State> state_;
};

struct WatchOutcome {
  enum class Kind : std::uint8_t { kStopRequested, kExited, kUpdateReady, kStalled };
  Kind kind = Kind::kExited;
  StopRequest request = StopRequest::kInterrupt;  // kStopRequested
  int exit_code = -1;                             // kExited; -1 when the wait failed
  std::string build;                              // kUpdateReady
  updater::Slot slot = updater::Slot::kA;         // kUpdateReady
  bool was_healthy = false;                       // kStalled
  bool http_only = false;  // kStalled: no pipe, and the web listener was reached but held
};

struct WatchContext {
  platform::ChildProcess* child = nullptr;
  std::string status_url;
  std::shared_ptr<cloud::HttpClient> status_client;
  AgentSlots slots;
  std::filesystem::path state_dir;
  StopReceiver* stops = nullptr;
  const SupervisorClock* clock = nullptr;
  const DaemonClient* pipe = nullptr;
  std::filesystem::path ui_dir;  // the agent's web interface; empty: no development refresh
};

// One health probe of the running agent.
struct AgentProbe {
  std::optional<AgentStatusData> data;  // the agent answered
  bool http_only = false;               // no answer; it serves no pipe and its web listener is held
};
// Asks over the pipe (10 s for the answer); when nothing listens on the pipe, asks
// GET /api/status of |status_url| instead. A pipe that is there but does not answer is a failed
// probe whatever the web listener does.
AgentProbe fetch_agent_status(const DaemonClient& pipe, cloud::HttpClient& client,
                              const std::string& status_url);

// Asks the agent to drain over its pipe (owner-only, so no other local account can switch the
// agent's transfers off); the transfers it still reports, sync runs included. Errors:
// "prepare-shutdown: send failed: {}", "prepare-shutdown: unexpected answer {}".
Result<std::uint64_t> request_agent_drain(const DaemonClient& pipe);

// One tick of a periodic timer whose next tick is due at |next|: true when that tick is due at
// |now|, and |next| then moves on by one |period|. Ticks missed while the watch was busy are
// each taken, one per call, so they come one after another as soon as it looks again.
bool take_tick(SupervisorClock::time_point& next, SupervisorClock::duration period,
               SupervisorClock::time_point now);

// Runs until the agent ends, a stop request arrives, the agent stalls, or a staged build is
// ready (the agent then drained and stopped). Never fails.
WatchOutcome run_update_task(WatchContext& watch);

}  // namespace tarnbeck::cli
