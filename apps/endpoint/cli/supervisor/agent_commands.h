// OVERVIEW: `tarnbeck agent install|update|check|status|stop|rollback|clear-rejected` and the
// agent half of `tarnbeck update`: the agent program in its two update slots, by hand.
//
// Progress and results go to |err| (standard error), except the results of `clear-rejected`
// and `rollback`, which go to |out|.
#pragma once

#include <string_view>

#include "apps/endpoint/cli/executor/daemon_client.h"
#include "apps/endpoint/cli/executor/status_command.h"
#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct AgentCommandIo {
  TextSink out;
  TextSink err;
};

bool any_slot_installed(const std::filesystem::path& root);

Result<void> install_agent(const AgentSlots& slots, const AgentCommandIo& io);
Result<void> update_agent(const AgentSlots& slots, const AgentCommandIo& io);
Result<void> check_agent(const AgentSlots& slots, const AgentCommandIo& io);
Result<void> agent_status(const AgentSlots& slots, const DaemonClient& agent,
                          const AgentCommandIo& io);
// Back to the update state's "rollback_from" slot (the slot code's rollback), which becomes
// current with its own build label (empty without a ".build"); the build left behind is marked
// rejected. An unreadable update state is taken as the default one without a word.
Result<void> rollback_agent(const std::filesystem::path& root, const AgentCommandIo& io);
Result<void> clear_rejected_command(const std::filesystem::path& root, const AgentCommandIo& io);
// Stops the agent for good: with a supervisor of this program running, the supervisor, which
// stops its agent on the way (end_supervisor); else the agent over its pipe. Never fails: every
// problem is a printed line. When the agent reports active transfers, drain_notice says first
// what the stop waits for.
// How long a stopping agent waits for its transfers under way.
inline constexpr int kAgentDrainSecs = 300;

// The line that tells a stop waits for |active_transfers| transfers, up to kAgentDrainSecs;
// empty for none.
std::string drain_notice(std::uint64_t active_transfers);

Result<void> stop_agent(const DaemonClient& agent, const config::LocationContext& ctx,
                        const AgentCommandIo& io);

// `tarnbeck agent <subcommand>` (|subcommand| empty: none given).
Result<void> run_agent(std::string_view subcommand, const config::LocationContext& ctx,
                       std::string_view api_url, const AgentCommandIo& io);

// `tarnbeck update`: the agent (installed when absent), then the web-interface bundle in
// "<state dir>/ui", then "Update complete.".
Result<void> run_update(const config::LocationContext& ctx, std::string_view api_url,
                        const AgentCommandIo& io);

// The web application's base: "://app." and "://app-" in place of "://api." and "://api-".
std::string web_app_base_url(std::string_view api_url);

}  // namespace tarnbeck::cli
