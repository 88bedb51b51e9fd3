// OVERVIEW: the first-pair road of an unpaired agent: the setup server on the configured web
// address and port, the LAN banner and pair window, the desktop or browser launch, and the wait
// for the login signal; the road ends with exit code 45 once a device-code pairing completed.
// Beside the setup server the agent serves its owner-only pipe for what an unpaired agent can
// answer (ping, status, shutdown, the desktop window's nonce), so the local programs see it and
// why its setup page is not served; a pipe that cannot start is logged and left out.
//
// The setup token (configured, or generated for a network bind or in machine mode) is never
// logged or printed; a generated one goes only into the owner-only file "setup-token" beside
// the configuration (whose path is printed) and the setup page address handed to the desktop
// program or browser. Both files are removed once the device is paired.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"

namespace tarnbeck::agent {

// Trimmed, then every leading and trailing "[" or "]" removed: "::1", "127.0.0.1" or
// "localhost" (case-sensitive).
bool is_loopback_bind(std::string_view bind);

// TARNBECK_SETUP_TOKEN (trimmed, non-empty), else the trimmed, non-empty content of the file
// named by TARNBECK_SETUP_TOKEN_FILE; else none.
std::optional<std::string> read_setup_token(const config::EnvLookup& env);

// The configured token; else, for a network bind or in machine mode, 24 secure random bytes as
// 48 hex digits; else (a user's agent on loopback) none.
std::optional<std::string> effective_setup_token(const std::optional<std::string>& configured,
                                                 std::string_view bind, bool machine_mode);

// The LAN banner (with its escape sequences) for "http://<bind>:<port>".
std::string first_pair_banner(std::string_view bind, std::uint16_t port);

// Runs the road; returns 45 after the signal, 0 after SIGINT, SIGTERM or the pipe's shutdown
// request. A port that cannot be bound is logged, shown in the pipe's status ("web_ui_error")
// and tried again every 30 s while the agent waits without its setup page.
boost::asio::awaitable<Result<int>> run_first_pair(config::EndpointConfig config,
                                                   std::string api_url,
                                                   std::filesystem::path config_path);

}  // namespace tarnbeck::agent
