// OVERVIEW: one run of `tarnbeck` after the entry: read the start-up configuration, parse the
// command line, choose the output format and the log filter, show the newer-version notice, run
// the matched command, and turn its outcome into the exit code.
//
// Exit codes: 0 success (also help and version requests); 2 a usage error, or a failure whose
// message speaks of sign-in or pairing; 1 any other failure. A failure prints "Error: " and its
// message on standard error.
//
// Commands whose handlers this build lacks are matched and routed all the same; each fails with
// "<command>: not available in this build".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/env.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct RouterInputs {
  std::vector<std::string> args;  // without the program's own name
  config::LocationContext locations;
  bool stdout_terminal = false;
  bool stderr_terminal = false;

  static RouterInputs from_process(int argc, char** argv);
};

// Runs one command line: the start-up configuration and schema, the parse, the matched command.
// A command line that the parser answers itself (help, version, a usage error) gives the
// parser's exit code, with its texts written; a command that succeeds gives 0.
Result<int> route_command(const RouterInputs& inputs);

// Runs route_command; returns the process exit code. A failure prints "Error: " and its
// outermost message on standard error and gives exit_code_for_message of that message.
int exit_code_for_error(const RouterInputs& inputs);

// 2 when |message| contains "Not logged in", "not paired", "login", "Unauthorized" or
// "Session expired" (case-sensitive), else 1.
int exit_code_for_message(std::string_view message);

// "json" with --json; otherwise --output, with "auto" becoming "table" on a terminal and "json"
// elsewhere.
std::string choose_output_format(const GlobalOptions& globals, bool stdout_terminal);

// "error" with --quiet; "tarnbeck=info", "=debug", "=trace" for one, two, three or more -v;
// otherwise TARNBECK_LOG when it holds a valid filter, else "tarnbeck=info".
std::string choose_log_filter(const GlobalOptions& globals, const config::EnvLookup& env);

// Whether the newer-version notice is considered for this run (before asking the agent).
bool update_notice_wanted(const ParsedLine& line, bool stderr_terminal);

// The cloud API base URL for the commands of this run: --api-url when it was given on the
// command line, else |startup_api_url| (which already took TARNBECK_API_URL into account).
std::string run_api_url(const GlobalOptions& globals, const std::string& startup_api_url);

// |url| for a log line: any user information and query replaced by "<redacted>".
std::string url_for_log(std::string_view url);

// The message of a command that this build routes but cannot run.
std::string not_available_message(std::string_view command);

inline constexpr char kSchemaUnavailable[] =
    "Discovery schema unavailable. Cannot run API commands offline without a cached schema.\n"
    "Run `tarnbeck discovery refresh` when online.";

}  // namespace tarnbeck::cli
