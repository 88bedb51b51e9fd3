// OVERVIEW: the `dev` command: an unpaired machine goes to the first-pair setup server (or ends
// with exit code 44 when the web interface is off); a paired one is verified with the cloud
// (registered again when the cloud no longer knows it), its name brought in line, a machine id
// ensured, and the daemon run.
//
// The command works on its own copy of the configuration; every save writes the command's own
// fields through the store's locked, atomic save. Its file work (saves, the setup files, the
// name prompt, the web interface) runs on a blocking pool of its own, off the event loop. Its
// result is the process's exit code (the daemon's, 44 or 45) or an error for the entry to
// report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"

namespace tarnbeck::agent {

struct StartInputs {
  std::string api_url;
  config::EndpointConfig config;
  std::filesystem::path config_path;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> shares_config_path;
};

// TARNBECK_WITH_WEB set (as text): true only for "1", "on", "yes", "true" or "TRUE" after
// trimming; unset: true (desktop and NAS alike).
bool web_ui_mode(const config::EnvLookup& env);
bool web_ui_mode();

// On a terminal: prints "Endpoint name [<host>]: " and reads a line (trimmed; empty or failed
// input gives the host name). Off a terminal: the host name, without prompting.
std::string prompt_endpoint_name(const std::string& host_name);

// The copy's machine id, created and saved when missing ("Warning: Failed to save machine ID:
// {}" on standard error when the save fails; the id is still returned). The save is a locked
// read-modify-write of the file, so a machine id another process wrote meanwhile is kept.
std::string save_machine_id(config::EndpointConfig& config, const std::filesystem::path& path);

boost::asio::awaitable<Result<int>> start_endpoint(StartInputs inputs);

}  // namespace tarnbeck::agent
