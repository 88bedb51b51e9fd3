// OVERVIEW: `tarnbeck discovery refresh|show`: fetch the API schema into the cache now (and, for
// a signed-in user, renew the shell-completion cache of endpoint and share names), or print the
// cached schema.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// |sub| is the matched subcommand (null when none). `refresh` prints its progress lines through
// |out| as it goes; the returned text is printed last.
Result<std::string> run_discovery_command(const CommandMatch* sub,
                                          const config::LocationContext& ctx,
                                          const std::string& api_url,
                                          const std::function<void(std::string_view)>& out);

}  // namespace tarnbeck::cli
