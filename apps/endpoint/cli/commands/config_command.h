// OVERVIEW: `tarnbeck config`: shows and edits the program's own keys of "config.toml" and the
// default organisation context.
//
//   config show | get <key> | set <key> <value> | path | set-context <org> | get-context
//   config unset-context
//
// `set` accepts api_url, endpoint_name and epk_grant_token only. `set epk_grant_token -` reads
// the token from standard input (without echo on a terminal), so the secret need not appear
// in the process's arguments. Secrets are never printed: tokens show as "(hidden)".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// Reads one line of standard input, hiding it on a terminal; none at the end of input.
using SecretReader = std::function<Result<std::optional<std::string>>()>;

// |config| is the matched `config` command, |sub| its subcommand (null when none). Returns the
// text to print on standard output.
Result<std::string> run_config_command(const CommandMatch* sub, const config::LocationContext& ctx,
                                       const SecretReader& read_secret);

// The text `config get` prints for |key|.
std::string config_get_text(const CliConfig& config, std::string_view key);

}  // namespace tarnbeck::cli
