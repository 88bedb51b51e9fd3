// OVERVIEW: the router's arm for the built-in commands of this folder: `status` (and `service
// status`), `completions`, `_complete`, `ls`, `rm`, `checksum`, `cp`, `mv` and `watch`.
#pragma once

#include <optional>
#include <string>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct BuiltinRun {
  const config::LocationContext* locations = nullptr;
  std::string api_url;
  std::string output;
  bool dry_run = false;
  const DiscoverySchema* schema = nullptr;
};

// The command's outcome, or none when |line| names none of these commands.
std::optional<Result<void>> run_builtin_command(const ParsedLine& line, const BuiltinRun& run);

}  // namespace tarnbeck::cli
