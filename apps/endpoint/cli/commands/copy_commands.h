// OVERVIEW: `tarnbeck cp` and `tarnbeck mv`.
//
// Routes: a source on another endpoint, or a local source inside one of this machine's shares
// (rewritten to "<endpoint>:<share>/<path>"), is a cloud-dispatched transfer (POST
// /api/transfers) that the command follows through the local agent ("get_transfer_progress")
// and the cloud (GET /api/transfers/{id}) until it ends; any other local source is pushed by
// the local agent itself ("transfer" / "folder_transfer" on its pipe). A move removes its
// source only after the copy succeeded, and never in a dry run.
//
// Following ends at the first of: the agent's "completed", "failed" or "cancelled", the cloud's
// "completed", "failed" or "cancelled", or no progress for the stall limit
// (TARNBECK_CP_STALL_TIMEOUT_SECS, never below 1800 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/commands/command_context.h"
#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/commands/prompts.h"
#include "apps/endpoint/cli/config/remote_paths.h"
#include "core/base/result.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

Result<void> run_cp(const CommandContext& ctx, const CommandMatch& m);
Result<void> run_mv(const CommandContext& ctx, const CommandMatch& m);

// The choices of the copy wizard's share prompts, one per share record in list order: the
// share's "name" when it is a string, else "?", with "(" + its "localPath" when that is a
// string + ")" as the hint.
std::vector<PromptOption> share_choices(const std::vector<nlohmann::json>& shares);

// The cloud-dispatched copy of |source| (remote form) to |destination| (remote form, or a local
// path resolved against this machine's shares).
Result<void> copy_or_move(const CommandContext& ctx, const std::string& source,
                          const std::string& destination, const CommandMatch& m, bool move);

// The sides of a copy that its notes name: the sides on endpoints other than this machine's
// (each endpoint once, in order: source, destination) and the destination, when it is on an
// endpoint.
struct CopySides {
  std::vector<RemotePath> others;
  std::optional<RemotePath> destination;
};

// Follows transfer |id| (dispatched at |start|) until it ends, polling the local agent and the
// cloud. Errors: "Transfer failed: <message>" (agent or cloud), followed on a line of its own by
// copy_failure_note's line when it has one, "Transfer cancelled." (agent or cloud), "Transfer
// failed." (cloud), the stall text. A transfer the cloud still holds as not started a minute
// after its dispatch gets the line of offline_endpoint_note once, and waits on (its source may
// come back and take it), and a later failure does not repeat it. While the send waits to try
// again after a failed attempt, the progress line shows that attempt's reason.
Result<void> follow_transfer(const CommandContext& ctx, const std::string& id,
                             std::chrono::steady_clock::time_point start,
                             const config::EnvLookup& env, const CopySides& sides);

// The line for a copy's failure |reason| when it says that the other endpoint never answered:
// no answer to the connection offer ("candidate_exchange_timeout") or no connection within the
// wait ("connection_timeout"). The failure names the NATs, which on a machine with none reads as
// a fault of the network, while the usual cause is an agent that is not running; the line
// (offline_endpoint_note) names the checks that tell.
std::optional<std::string> unanswered_endpoint_note(std::string_view reason,
                                                    const std::vector<RemotePath>& others);
// "<name> did not answer and may be offline: ..." with a `tarnbeck ls <name>:<share>` (a listing
// that asks the endpoint itself) for each of |others| ("The other endpoint" and
// "<endpoint>:<share>" when there is none).
std::string offline_endpoint_note(const std::vector<RemotePath>& others);
// What the command adds to a copy's failure |reason|: the offline note above; for a full disk
// at the destination, where and why (the receiver keeps 256 MiB free beyond what it receives);
// for a destination that passes through a file, what a destination is. None otherwise.
std::optional<std::string> copy_failure_note(std::string_view reason, const CopySides& sides);
// The sides of |sides| (a copy's source and destination) whose endpoint is neither |own_name|
// nor |own_id| (this machine's endpoint), each endpoint once and in order.
std::vector<RemotePath> other_endpoints(const std::vector<RemotePath>& sides,
                                        const std::optional<std::string>& own_name,
                                        const std::optional<std::string>& own_id);

// Removes the source of a finished move: ":<share>/<path>" through the local agent, else the
// local file, link or folder tree (a link is removed itself, never what it points to).
Result<void> remove_moved_source(const CommandContext& ctx, const std::string& source);

// The stall limit from TARNBECK_CP_STALL_TIMEOUT_SECS (optional "+", digits; else 1800 s).
std::chrono::seconds read_cp_stall_timeout(const config::EnvLookup& env);

// "Transfer <id> made no progress for <59s | 2m>. ..."
std::string describe_stall(std::string_view id, std::uint64_t idle_secs);

// "Transfer complete: <size> in <s>s (<rate>/s)\n" from the cloud record when it names a
// duration and a speed, else from |bytes| and |elapsed|.
std::string transfer_summary(const std::optional<nlohmann::json>& record, std::uint64_t bytes,
                             double elapsed);

}  // namespace tarnbeck::cli
