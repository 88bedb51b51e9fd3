// OVERVIEW: the entry of tarnbeck-agent: logging, the command line, the build-id probe, the
// configuration and cloud API base URL, the one multi-threaded runtime, the command, and the
// translation of its result into the process exit code.
//
// Logging goes to standard output: the directives of TARNBECK_LOG (those that parse; "error"
// when none does or the variable is absent) followed by "tarnbeck=info", which replaces any
// directive for exactly "tarnbeck". Colour is on unless NO_COLOR holds a non-empty value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/log_filter.h"
#include "core/base/result.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent {

// The filter from the value of TARNBECK_LOG (none: absent).
LogFilter agent_log_filter(const std::optional<std::string>& env_value);

// The cloud API base URL: the command line's value when it differs from the built-in one, else
// the configuration's api_url when not empty, else the built-in one.
std::string resolve_api_url(const std::string& cli_value, const config::EndpointConfig& config);
// The setting resolve_api_url took its URL from, as a user would look for it: |cli_setting|
// ("--api-url", "TARNBECK_API_URL") when the command line's value won, else "api_url in
// <config_path>", else "the built-in API URL".
std::string api_url_setting(const std::string& cli_value, const std::string& cli_setting,
                            const config::EndpointConfig& config,
                            const std::filesystem::path& config_path);

// The configuration the program starts with: the file at |config_path|, or the defaults when
// there is no file. A file that exists but cannot be read or parsed is an error naming the
// file, never a reason to start over unpaired: a fresh pairing would replace a user's endpoint.
Result<config::EndpointConfig> load_startup_config(const std::filesystem::path& config_path);

// "Error: <message>", then, when it has context, a blank line, "Caused by:" and one indented
// line per cause (numbered from 0 when there are two or more).
std::string format_entry_error(const Error& error);

// The whole program; returns the process exit code.
int agent_main(int argc, char** argv);

}  // namespace tarnbeck::agent
