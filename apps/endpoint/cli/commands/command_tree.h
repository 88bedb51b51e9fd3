// OVERVIEW: the command line of `tarnbeck`: every built-in command with its options and help
// texts, one generated group per resource of the cloud's API schema, and parsing a command line
// against that tree into plain values.
//
//   tarnbeck [global options] <command> [<subcommand>...] [arguments]
//
// The global options (--output/-o, --json, --dry-run, --api-url, --wide/-W, --verbose/-v,
// --quiet/-q) are accepted before or after any command word; --build-id is the root's alone.
// --api-url, --build-id, the `_complete` command, the hidden positionals of `sync` and a few
// installer options are accepted but appear in no help or usage text. `-h` prints the short
// help, `--help` the long one (with the command's long description); a `help` command on every
// group prints the help of the commands it names. Groups marked so print their help when
// nothing follows their name. Possible values are matched case-sensitively. A word after a
// command is never taken for another top-level command.
//
// A first word that names no built-in command (and no schema group) is not a usage error: it is
// handed on in ParsedLine::unknown with everything after it, for the router to answer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/endpoint/cli/commands/discovery_schema.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

inline constexpr char kProgramName[] = "tarnbeck";

// One matched command of the path, with its own arguments by id (the long name without dashes,
// or the positional's name).
struct CommandMatch {
  std::string name;  // the primary name, also when an alias was typed
  // Values given or filled from a default, as typed.
  std::map<std::string, std::string> values;
  // Flags given (the number of times), absent when not given.
  std::map<std::string, std::size_t> flags;

  std::optional<std::string> value(std::string_view id) const;
  bool flag(std::string_view id) const { return flags.find(std::string(id)) != flags.end(); }
};

struct GlobalOptions {
  std::string output = "auto";
  bool json = false;
  bool dry_run = false;
  // --api-url, else TARNBECK_API_URL as found when the tree was built (as written, blanks and
  // all); none when neither.
  std::optional<std::string> api_url;
  // True when api_url came from --api-url itself.
  bool api_url_given = false;
  bool wide = false;
  std::size_t verbose = 0;
  bool quiet = false;
};

struct ParsedLine {
  std::vector<CommandMatch> path;  // top-level command first; empty when none was given
  // An unknown first word and every word after it.
  std::vector<std::string> unknown;
  GlobalOptions globals;
  bool build_id = false;

  // "sync create", "" when no command was given.
  std::string command_path() const;
  const CommandMatch* leaf() const { return path.empty() ? nullptr : &path.back(); }
};

// How the process ends without running a command: help or version on standard output (code
// 0), or a usage error, or a group's help for a group given alone, on standard error (code 2).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// Parses |args| (without the program's own name) against the tree built from |schema| (none:
// the built-in commands only). |env| supplies TARNBECK_API_URL.
std::variant<ParsedLine, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                       const DiscoverySchema* schema,
                                                       const config::EnvLookup& env);

// True when the command tree can be built from |schema|; false when the parser refuses one of
// its names (the caller then goes on with the built-in commands only).
bool schema_builds_command_tree(const DiscoverySchema& schema);

// The built-in top-level command names, in the order of the help listing (`_complete` last).
const std::vector<std::string>& builtin_command_names();

// What the tree offers after |words| (the words typed after the program name, before the one
// being completed): the command they lead to, found by following subcommand names and aliases
// from the top and passing over option words and positional values; its shown subcommands, its
// shown options (every long and short form, "--json" and "-o"), and whether it takes
// positionals. `found` is false when the first command word names nothing in the tree.
struct CommandOffer {
  bool found = false;
  std::vector<std::string> subcommands;
  std::vector<std::string> options;
  bool takes_positionals = false;
};
CommandOffer command_offer(const std::vector<std::string>& words, const DiscoverySchema* schema);

}  // namespace tarnbeck::cli
