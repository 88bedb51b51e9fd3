// OVERVIEW: the body of the machine-wide service: what systemd runs as
// `tarnbeck service run --machine`. It makes sure the machine directory exists (root-only when
// it creates it), sends the process's log to "supervisor.log" there (plain text, filter from
// TARNBECK_LOG, else "tarnbeck=info") and runs the supervisor until it returns. systemd's
// SIGTERM is the supervisor's Terminate stop request: it stops the agent gracefully and the
// process ends with 0. A run that fails appends one "[service] fatal: <error>" line to
// "supervisor.log" and ends with 1, which makes systemd restart the service.
//
// The process entry has already turned machine mode on and pointed TARNBECK_DAEMON_LOG_FILE at
// "agent.log" in the machine directory (entry.h), before any thread started.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// "[service] fatal: <error with its causes>" and a line break.
std::string service_fatal_line(const Error& error);

// Runs the service body with the cloud API base URL |api_url| (TARNBECK_API_URL, else the
// machine configuration's api_url, else the built-in one). Errors: "create {dir}", those of the
// supervisor.
Result<void> run_machine_service(const config::LocationContext& ctx, std::string_view api_url);

}  // namespace tarnbeck::cli
