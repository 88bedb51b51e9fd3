// OVERVIEW: shell completion: the scripts of `tarnbeck completions <shell>`, the hidden command
// `tarnbeck _complete <text>` that the scripts run for every word after the command, and the
// completion cache ("completion-cache.json" in the configuration directory: the endpoints'
// names with their share names, written by `discovery refresh`).
//
// The scripts never evaluate a candidate: bash reads `_complete`'s lines with mapfile and
// quotes each one before it reaches the command line, zsh adds them with compadd (which
// quotes), fish takes command-substitution lines as they are; the built-in and schema command
// names inside the scripts are single-quoted for each shell (for fish inside a function that
// prints them, since fish expands a "-a" text again on every completion). So an endpoint, share
// or command named "$(...)" or "(...)" runs nothing.
//
// `_complete` gets the words typed after the program name as one text (the scripts pass the
// line up to the cursor); text ending in white space means the word being completed is empty.
// The last word is the one completed:
//   the first word:                       command names starting with it (a word holding ":"
//                                         completes as a path, below)
//   "<resource> <word>":                  the resource's methods and subresources
//   "<resource> <subresource> <word>":    the subresource's methods
//   "<command> ... -<prefix>":            the options of the built-in command the words lead to
//   "<command> ... <word>":               its subcommands; then, when it has none or also takes
//                                         arguments, the path candidates below
//   ":<share prefix>"                     ":<share>/" for every distinct cached share name
//   ":<share>/<dir>/<prefix>"             entries of the local agent's share listing
//   "<endpoint>:<share prefix>"           "<endpoint>:<share>/" from the cache
//   "<endpoint>:<share>/<dir>/<prefix>"   entries of that endpoint's folder: the local agent's
//                                         listing when <endpoint> is this machine's own name,
//                                         else (or when the agent has none) the endpoint's own
//                                         listing through the cloud relay, as `ls` asks for it,
//                                         each cloud request cut off after 2 s
//   "<prefix>" (no ":", "/", "-")         "<endpoint>:" for every cached endpoint name
// Every candidate printed starts with the word being completed; a listed name holding "/" or a
// line break is never offered. Nothing is ever reported. Endpoint and share names come only from
// the cache, so completing them never waits on the network; the help of `completions` says
// which command fills it.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/commands/discovery_schema.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

inline constexpr char kCompletionCacheName[] = "completion-cache.json";

// Every shown built-in command name in the order of the help listing, then the schema's
// resource names in byte order: what `_complete` offers at the top level.
std::vector<std::string> completion_command_names(const DiscoverySchema* schema);
// The same names sorted by bytes (duplicates kept), as the completion scripts list them.
std::vector<std::string> top_level_command_names(const DiscoverySchema* schema);

// The script for "bash", "zsh" or "fish". Errors (kInvalidInput): "Missing shell argument"
// (none given), "Unsupported shell: <value>".
Result<std::string> completion_script(const std::optional<std::string>& shell,
                                      const DiscoverySchema* schema);
// `completions <shell>`: writes completion_script to |out|; its errors.
Result<void> run_completions(const std::optional<std::string>& shell, const DiscoverySchema* schema,
                             const std::function<void(std::string_view)>& out);

// The cache's entries; empty when the file is missing, unreadable, not JSON or not an array.
std::vector<nlohmann::json> load_completion_cache(const std::filesystem::path& config_dir);

// The "name" of every share of |shares| whose "endpointId" is |endpoint_id| (byte for byte), in
// list order; elements without both as text are skipped, and anything but an array gives none.
std::vector<std::string> share_names_of_endpoint(const nlohmann::json& shares,
                                                 std::string_view endpoint_id);

// Writes the cache from the cloud's endpoint and share lists (each endpoint with a text "name"
// and "id"; its shares by "endpointId"). Failures are ignored.
void save_completion_cache(const std::filesystem::path& config_dir, const nlohmann::json& endpoints,
                           const std::optional<nlohmann::json>& shares);

// Another endpoint's folder |dir| ("" for the share's top) of share |share|; none on any failure.
using RemoteBrowse = std::function<std::optional<std::vector<BrowseEntry>>(
    const std::string& endpoint, const std::string& share, const std::string& dir)>;

// Where `_complete` lists folders inside shares.
struct ShareBrowsers {
  const DaemonClient* agent = nullptr;      // this machine's agent; none: never asked
  std::optional<std::string> own_endpoint;  // this machine's endpoint name, when it has one
  RemoteBrowse remote;                      // other endpoints; empty: never asked
};

// The listing of |dir| in share |share| of endpoint |endpoint| (its name, or its id) through the
// cloud relay, with the user's session: GET /api/endpoints, GET /api/shares/endpoint/<id>, then
// the browse request (signed and sent once more when the organisation locks its endpoints).
// Each request is cut off after 2 s. None when signed out, on any failure or time-out, for an
// unknown or ambiguous endpoint name and for an unknown share.
std::optional<std::vector<BrowseEntry>> browse_for_completion(const config::LocationContext& ctx,
                                                              std::string_view endpoint,
                                                              std::string_view share,
                                                              std::string_view dir);

// The candidates for |text| (see above).
std::vector<std::string> complete_words(std::string_view text, const DiscoverySchema* schema,
                                        const std::vector<nlohmann::json>& cache,
                                        const ShareBrowsers& browsers);

}  // namespace tarnbeck::cli
