// OVERVIEW: what the built-in file and status commands need from the run: where the
// configuration lies, the cloud session, the agent's pipe, the output format, the global
// dry-run flag, the API schema, and the three standard streams (as sinks and a stream, so tests
// can capture them).
#pragma once

#include <filesystem>
#include <istream>
#include <string>

#include "apps/endpoint/cli/commands/discovery_schema.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "apps/endpoint/cli/executor/status_command.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct CommandContext {
  std::filesystem::path config_dir;
  std::filesystem::path config_file;  // config_dir / "config.toml"
  std::filesystem::path slots_root;   // the agent's update slots
  // What the cloud calls (executor.h) read: the configuration with the user's token, and the
  // run's API base URL (with_api_url).
  config::LocationContext cloud;
  DaemonClient agent;
  std::string output = "table";  // "json" or "table"
  bool dry_run = false;
  const DiscoverySchema* schema = nullptr;
  bool stdin_terminal = false;
  bool stderr_terminal = false;  // progress lines are rewritten in place only on a terminal
  TextSink out;
  TextSink err;
  std::istream* in = nullptr;
};

}  // namespace tarnbeck::cli
