// OVERVIEW: the source of a pipe-requested transfer: naming it through a registered share and
// checking that it lies inside one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/local_share.h"

namespace tarnbeck::agent::pipe {

// |source| unchanged unless it begins with ":"; ":<share>/<rest>" is <rest> confined to the
// first share whose name equals <share> ignoring ASCII case (no "/": the share's root).
// Errors (kInvalidInput / kNotFound): "Missing share name in source ':{}'" (the text after
// ":"), "Share '{}' not found on this endpoint", "Invalid path in share '{}': {}".
Result<std::filesystem::path> resolve_source_path(const std::vector<p2p::LocalShare>& shares,
                                                  std::string_view source);

// True when the canonical form of |source| lies, component by component, under the canonical
// folder of one share. Shares whose folder cannot be made canonical are skipped.
// Errors: the source cannot be made canonical ("{system text}"), or kPermission "no registered
// share contains {path}".
Result<void> authorized_share_for_path(const std::vector<p2p::LocalShare>& shares,
                                       const std::filesystem::path& source);

// The final component of |source| ("folder"/"file" when there is none); none when that
// component is not valid UTF-8.
std::optional<std::string> source_item_name(const std::filesystem::path& source,
                                            std::string_view kind);

}  // namespace tarnbeck::agent::pipe
