// OVERVIEW: which cloud API base URLs the agent may send its credentials to. Every request of
// the cloud API carries the endpoint token, so plain http is accepted only where the traffic
// never leaves the machine: a loopback host (the local stand-in of the cloud in tests and
// development). Every other URL must use https.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::config {

// The host of |url| ("scheme://[user@]host[:port][/...]"), lower-cased and without the
// brackets of an IPv6 literal; empty when the URL has no "://".
std::string url_host(std::string_view url);

// True for "localhost", an IPv4 address in 127.0.0.0/8 written as four decimal numbers, and the
// IPv6 loopback address "::1".
bool is_loopback_host(std::string_view host);

// Refuses, with an error (kInvalidInput) whose text names |setting|, the place the URL came from
// (such as "TARNBECK_API_URL" or "api_url in /etc/x/config.toml"):
// - a URL that is not absolute http:// or https:// (the scheme in any letter case) with a host,
//   a port of digits when one is given, and no blank or control character;
// - an "http://" URL whose host is not loopback.
// The URL itself is not repeated in the text, so credentials written into it never reach a log.
// Every other URL passes.
Result<void> check_api_url(std::string_view url, std::string_view setting);

}  // namespace tarnbeck::config
