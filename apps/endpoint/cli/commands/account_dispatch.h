// OVERVIEW: the router's arm for the account and cloud-object commands: `login`, `pair`,
// `unpair`, `logout`, `whoami`, `epk` (but its two signing tools), `link`, `sync`, and the start
// screen shown when no command is given or `help` alone. Wires the commands to the real streams,
// clock, agent pipe and supervisor.
#pragma once

#include <optional>

#include "apps/endpoint/cli/commands/builtin_commands.h"

namespace tarnbeck::cli {

// The command's outcome, or none when |line| names none of these commands.
std::optional<Result<void>> run_account_command(const ParsedLine& line, const BuiltinRun& run,
                                                bool wide);

}  // namespace tarnbeck::cli
