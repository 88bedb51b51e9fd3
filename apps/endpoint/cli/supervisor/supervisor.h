// OVERVIEW: the supervisor run loop (`tarnbeck service run`): it holds "supervisor.lock", runs
// the pre-flight, then keeps one agent process running from the active slot. Each round checks
// the slots, starts the agent, waits a 10 s start-up grace and watches it (update_watch.h); it
// then acts on how the watch ended: a staged build is applied, a stall or a crash waits the
// restart back-off (three fast crashes in a row roll back to the other slot, or download the
// cloud's build), and the agent's own exit codes 42 to 45 get their responses. A stop request
// (SIGINT, SIGTERM) during a wait or the watch stops the agent gracefully and ends the run.
//
// The loop runs on the calling thread; all periods follow the supervisor's clock
// (TARNBECK_SUPERVISOR_TIME_SCALE speeds them up for tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/supervisor/supervisor_process.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// The wait before the next start after a crash, by the count of consecutive failed starts:
// 0: 5 s, 1: 5 s, 2: 10 s, 3: 30 s, 4: 60 s, 5 and more: 300 s.
Seconds restart_backoff(std::uint32_t fast_crashes);
// The wait after a forced update that installed nothing, by the count of such attempts:
// 1: 10 s, 2: 30 s, 3: 60 s, 4 and more: 300 s.
Seconds forced_update_backoff(std::uint32_t attempts);

// The counters the exit-code responses share with the loop, zero at start.
struct ExitResponseState {
  std::uint32_t incompat_attempts = 0;
  bool forced_update_installed = false;
  bool auth_notice_shown = false;
  bool pairing_notice_shown = false;
};

// The agent's special exit codes: 42 (cloud API too new), 43 (token rejected), 44 (awaiting
// pairing), 45 (paired, start again).
bool is_special_exit_code(int code);

// The nine lines of the awaiting-pairing box, each with its line end.
std::string_view pairing_box();

// The wait that follows exit code 43, 44 or 45 (none for 45); the 42 wait depends on the
// forced update and comes from forced_update_backoff.
std::optional<Seconds> exit_code_wait(int code);

// Runs until a stop request has been handled (success). Errors: the lock's, the pre-flight's,
// "Failed to spawn daemon: …". Ends the process with exit code 42 when both slots are unusable
// and self-heal is used up.
Result<void> run_supervisor(const config::LocationContext& ctx, std::string_view api_url);

}  // namespace tarnbeck::cli
