// OVERVIEW: `tarnbeck status` (and `service status`): whether the agent answers on its pipe,
// and the short report or the whole JSON form of its status snapshot; and the guard that a
// local copy runs before it hands a file to the agent.
//
// Streams: the version line, the report and every note go to standard error; only the JSON
// form of the snapshot goes to standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/executor/daemon_client.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

using TextSink = std::function<void(std::string_view)>;

// The report lines of |snapshot| (any JSON value; members of another type show their
// fall-back), each ending in a line feed: API, Daemon build, Endpoint id, Peer id, Logged in,
// Signaling, Active transfers, Active sync runs, and Cloud heartbeat when "connectivity" is
// an object.
std::string status_report(const nlohmann::json& snapshot);

// Runs the status report. |format| "json" selects the JSON form. Succeeds whenever the agent is
// absent or answers badly (that is part of the report); fails only when the JSON form cannot be
// written (then nothing reaches |out|).
Result<void> show_daemon_status(const DaemonClient& client, std::string_view format,
                                std::string_view version, const TextSink& out, const TextSink& err);

// Succeeds when the agent answers a ping. Otherwise fails with "Agent daemon is not
// running.\n..." when slot-a or slot-b under |slots_root| holds the agent program, else with
// "Agent is not installed.\n...".
Result<void> ensure_agent_running(const DaemonClient& client,
                                  const std::filesystem::path& slots_root);

inline constexpr char kAgentNotRunning[] =
    "Agent daemon is not running.\nStart the service: tarnbeck service   (or `tarnbeck run`)";
inline constexpr char kAgentNotInstalled[] =
    "Agent is not installed.\nInstall it with: tarnbeck agent install\n"
    "Then run it:     tarnbeck service   (or `tarnbeck run`)";

}  // namespace tarnbeck::cli
