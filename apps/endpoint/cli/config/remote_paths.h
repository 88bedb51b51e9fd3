// OVERVIEW: the path forms of the file commands and the shares of this machine.
//
//   "<endpoint>:<share>/<path>"   a file of any endpoint (remote form)
//   ":<share>/<path>"             a share of this machine (expanded with its endpoint name)
//   anything else                 a path of this machine, which may lie inside one of its shares
//
// This machine's endpoint name and shares come from the agent's config.toml (endpoint_name,
// authorized_shares with name and local_path), read afresh on every call and never written.
// Paths are compared by whole components after canonicalisation (links resolved), so /data2
// never lies under /data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/config/config_views.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

struct RemotePath {
  std::string endpoint;
  std::string share;
  std::string path;  // may be empty
  bool operator==(const RemotePath&) const = default;
};

// Splits "<endpoint>:<share>/<path>": endpoint and the rest trimmed; the path trimmed of white
// space and of "/" at both ends. Errors (kInvalidInput): "Expected <endpoint>:<share>/<path>,
// got '<r>'" (no ":", ":" at byte 0 or 1, an empty side); "Missing share name in '<r>'".
Result<RemotePath> parse_remote_path(std::string_view r);

// True when the first ":" stands at byte position 2 or later.
bool is_remote_spec(std::string_view spec);

// The canonical form of |q|, or of its nearest existing ancestor with the remaining names
// appended; |q| unchanged when no ancestor canonicalises.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& q);

// The remote form of the local destination |p| (as typed), found among this machine's shares
// in |config_file|; errors carry the texts a user sees (no config, not registered, no shares,
// not under any share).
Result<std::string> resolve_local_destination(std::string_view p,
                                              const std::filesystem::path& config_file);

// ":<rest>" -> "<endpoint name>:<rest>"; anything else unchanged. Error: the "refers to a share
// on this endpoint, but this machine isn't registered" text.
Result<std::string> resolve_local_share_ref(std::string_view reference,
                                            const std::filesystem::path& config_file);

// "<endpoint>:<share>/<relative>" when |path| lies inside one of this machine's shares (the
// longest share folder wins; the first of equal length); none otherwise, and on any problem
// with the configuration.
std::optional<std::string> share_ref_for_local_path(std::string_view path,
                                                    const std::filesystem::path& config_file);

// The retired "endpoint://" form: longer than 10 bytes and beginning with it.
bool is_retired_uri(std::string_view spec);

}  // namespace tarnbeck::cli
