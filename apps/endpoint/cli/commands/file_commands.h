// OVERVIEW: `tarnbeck ls`, `rm`, `checksum` and `watch`, and the remote file operation that
// `rm`, `checksum` and `mv` send to another endpoint through the cloud.
//
//   ls [path]      a directory of this machine; "<endpoint>:" lists the endpoint's shares;
//                  "<endpoint>:<share>/<dir>" a folder of a share (through the cloud relay,
//                  "/tarnbeck/browse/1.0.0")
//   rm <path>      the local agent first when the path names this machine's endpoint (or none),
//                  else the named endpoint ("/tarnbeck/fileops/1.0.0", operation "delete")
//   checksum <path>  the same rule as rm, operation "checksum"; the value on standard output
//   watch          the active transfers, redrawn every 2 s on standard error (the screen is
//                  cleared only when standard error is a terminal); with an explicit --json
//                  one JSON object per pass on standard output instead
//
// Every cloud request goes through the executor (executor.h, endpoint_rpc.h): its error texts,
// and the signed resend that an organisation which locks its endpoints demands.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/commands/command_context.h"
#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

Result<void> run_ls(const CommandContext& ctx, const CommandMatch& m);
Result<void> run_rm(const CommandContext& ctx, const CommandMatch& m);
Result<void> run_checksum(const CommandContext& ctx, const CommandMatch& m);
// Returns only with an error (or never: Ctrl+C ends the process). Everything goes to standard
// error, whatever the output options.
Result<void> run_watch(const CommandContext& ctx);

// The cloud's ids for the endpoint and share that |spec| ("<endpoint>:<share>/<path>") names,
// and its path inside the share. Errors: as run_remote_file_op, before the relay.
struct CloudShare {
  std::string endpoint_id;
  std::string share_id;
  std::string path;
};
Result<CloudShare> resolve_cloud_share(const CommandContext& ctx, std::string_view spec);

// The "data" of the cloud's endpoint list (GET /api/endpoints). Errors: "Not logged in...", the
// cloud's.
Result<nlohmann::json> fetch_endpoint_list(const CommandContext& ctx);
// resolve_cloud_share with the endpoint list already fetched.
Result<CloudShare> resolve_cloud_share_in(const CommandContext& ctx, std::string_view spec,
                                          const nlohmann::json& endpoint_list);

// The operation |request| (an object such as {"operation":"delete"}) for the file |spec|
// ("<endpoint>:<share>/<path>") on its endpoint: the endpoint's answer. Errors: "Expected
// name:share/path format", "Not logged in...", "Endpoint '<name>' not found", "No endpoint ID",
// "Share '<share>' not found on '<name>'", "No share ID", and the cloud's.
Result<nlohmann::json> run_remote_file_op(const CommandContext& ctx, std::string_view spec,
                                          nlohmann::json request);

// The element of |list| (the cloud's endpoint list) that |ref| names: the one endpoint with that
// name, else the one with that id. Errors: "Endpoint '<ref>' not found", and for a name that
// more than one endpoint has, "Endpoint name '<ref>' is ambiguous; it names N endpoints:" with
// one line per endpoint (id, type, status), then how to pick one by id.
Result<const nlohmann::json*> find_endpoint(const nlohmann::json& list, std::string_view ref);

// True when |transfer|'s "status" is one of "pending", "connecting", "transferring",
// "uploading" (byte for byte).
bool is_active_transfer_status(const nlohmann::json& transfer);

// The `watch` table for |transfers| (the active ones) and |progress| (an object keyed by full
// transfer id, or null), header and rule first.
std::string watch_table(const nlohmann::json& transfers, const nlohmann::json& progress);

// What each pass of `watch` writes first, before it asks for the progress: the screen cleared
// and the cursor home.
inline constexpr std::string_view kWatchClearScreen = "\x1b[2J\x1b[H";
// The rest of one pass of `watch`: the table (or "No active transfers."), then the refresh note.
std::string watch_screen(const nlohmann::json& active, const nlohmann::json& progress);

}  // namespace tarnbeck::cli
