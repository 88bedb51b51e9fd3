// OVERVIEW: running the commands generated from the API schema: `tarnbeck <resource> <method>`
// and `tarnbeck <resource> <subresource> [<parent>] <method>` become one request to the cloud.
//
// Order of the gates: --dry-run prints "DRY RUN: <METHOD> <base><path>" on standard error and
// sends nothing; a destructive method asks "Are you sure? (y/N) " (only "y" or "Y" goes on,
// anything else prints "Cancelled."); a "bearer" method needs a signed-in user; then the
// request. Values placed in the path are percent-encoded per segment and query values per
// pair, so no value can add segments or query parts. A refusal that asks for local signing
// ("ENDPOINT_LOCK_REQUIRED", "EPK_TASK_AUTH_REQUIRED") leads to at most one signed resend; a
// task challenge is signed only when it matches the request (epk_sign.h).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/commands/discovery_schema.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

using ParamValues = std::map<std::string, std::string>;

// What a run needs from the process; tests pass their own.
struct ApiCommandIo {
  std::function<void(std::string_view)> err;                      // standard error
  std::function<void(std::string_view)> out;                      // standard output
  std::function<Result<std::optional<std::string>>()> read_line;  // none at end of input
  // Prints a successful answer (output format, columns, wide).
  std::function<void(const nlohmann::json&, const std::vector<std::string>&)> render;
};

struct ApiRun {
  std::string api_url;
  bool dry_run = false;
};

// The values of a matched generated command: "true" for a set switch, the text (or default)
// of every other parameter that has one.
ParamValues collect_api_params(const std::map<std::string, ParamDef>& params,
                               const CommandMatch& matches);

// |path| with each "{name}" of |values| replaced by the value, percent-encoded.
std::string fill_path(std::string path, const MethodDef& method, const ParamValues& values);

Result<void> run_api_command(const MethodDef& method, const ParamValues& values, const ApiRun& run,
                             const config::LocationContext& ctx, const ApiCommandIo& io);

// Resolves resource, subresource and method of |line| in |schema| and runs it.
// Errors: "Unknown resource: <r>", "No method specified. Use `tarnbeck <r> --help`",
// "Unknown method: ...", and those of run_api_command.
Result<void> run_schema_command(const DiscoverySchema& schema, const ParsedLine& line,
                                const ApiRun& run, const config::LocationContext& ctx,
                                const ApiCommandIo& io);

}  // namespace tarnbeck::cli
