// OVERVIEW: resolve_udp_within, a name look-up whose wait ends at its deadline.
//
//   auto got = co_await resolve_udp_within(host, port, std::chrono::seconds(3));
//   if (!got) ...;                     // the deadline came first
//   auto& [ec, results] = *got;        // the look-up's own outcome
//
// The system resolver runs on a private thread and cannot be interrupted, so a cancelled
// look-up still lasts as long as the name servers take (several seconds each when they do not
// answer). Here the deadline ends the wait itself: the look-up is left to finish on its own,
// against state it owns, and its late result is dropped.
//
// The look-ups of one io_context share the resolver's one thread: a look-up left running delays
// those that come after it, and they too end at their own deadlines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

namespace tarnbeck {

using UdpLookup =
    std::tuple<boost::system::error_code, boost::asio::ip::udp::resolver::results_type>;

// The look-up's error and addresses, or nullopt when |timeout| passed first. Runs the look-up
// on the caller's executor; the result reaches the caller there.
boost::asio::awaitable<std::optional<UdpLookup>> resolve_udp_within(
    std::string host, std::string port, std::chrono::milliseconds timeout);

}  // namespace tarnbeck
