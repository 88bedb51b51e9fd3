// OVERVIEW: the public IPv4 address of this machine as public IP echo services see it.
//
// The services answer a plain GET with the caller's address as text. They are a setting:
// TARNBECK_PUBLIC_IP_ECHO_URLS (comma-separated URLs, asked in order) replaces the built-in
// list, so tests point it at loopback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/env.h"

namespace tarnbeck::agent {

// The built-in services, in the order they are asked.
inline constexpr const char* kBuiltinPublicIpEchoUrls[] = {
    "https://api.ipify.org", "https://ifconfig.me/ip", "https://icanhazip.com"};

struct PublicIpOptions {
  std::vector<std::string> urls;
  std::chrono::milliseconds timeout{5000};  // per request, connection to end of body

  // TARNBECK_PUBLIC_IP_ECHO_URLS when it names at least one URL, else the built-in list.
  static PublicIpOptions from_env(const config::EnvLookup& env);
};

// Four decimal numbers 0..255 separated by dots, no leading zeros, nothing else (after the
// caller's trimming); at most 15 characters.
std::optional<boost::asio::ip::address_v4> parse_strict_ipv4(std::string_view text);

// Asks each service in turn (the status code is not looked at; the trimmed body must be a
// strict IPv4 address) and returns the first address; none when no service gave one. Never
// fails and logs nothing. Each call builds its own HTTP client.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> detect_public_ip(
    PublicIpOptions options);
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> detect_public_ip();

}  // namespace tarnbeck::agent
