// OVERVIEW: what the start command hands to the daemon, and the daemon's run.
//
// run_daemon runs the endpoint daemon (daemon/daemon_run.h): start-up, main loop and shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::agent {

struct DaemonConfig {
  std::string api_url;
  std::string endpoint_token;  // secret: never logged
  std::string endpoint_id;
  std::filesystem::path config_path;
  std::optional<std::filesystem::path> shares_config_path;
};

DaemonConfig new_daemon_config(std::string api_url, std::string endpoint_token,
                               std::string endpoint_id);
void set_config_path(DaemonConfig& config, std::filesystem::path path);
void set_shares_config_path(DaemonConfig& config, std::filesystem::path path);

// Runs the daemon until it shuts down; the result is the process's exit code (0, 42, 43).
// Errors: the pid file's (another agent runs; the file cannot be written).
boost::asio::awaitable<Result<int>> run_daemon(DaemonConfig config);

}  // namespace tarnbeck::agent
