// OVERVIEW: the two gates of the first-pair setup server's pairing routes: the first-pair
// window (a monotonic deadline fixed at start; none: never closes) and the setup token (the
// header "x-tarnbeck-setup-token" must equal the expected token, compared in constant time).
// The window is tested first, so a closed window answers 410 even to the right token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

inline constexpr char kSetupTokenHeader[] = "x-tarnbeck-setup-token";

// True without a deadline or while |now| is strictly before it.
bool pair_window_open(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The first "x-tarnbeck-setup-token" value when it is visible ASCII or tab only, trimmed of
// blanks and tabs, not empty; else none.
std::optional<std::string> setup_token_header(const Request& request);

// Equal length and bytes; the time taken depends only on the lengths.
bool tokens_equal(std::string_view expected, std::string_view given);

// The refusal (pair_window_closed or setup_token_required) or none when the request passes.
std::optional<Response> check_setup_gates(
    const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const std::optional<std::string>& expected_token, const Request& request);

}  // namespace tarnbeck::agent::web
