// OVERVIEW: resolve_udp_within, a name look-up whose wait ends at its deadline.
//
//   auto got = co_await resolve_udp_within(host, port, std::chrono::seconds(3));
//   if (!got) ...;                     // the deadline came first
//   auto& [ec, results] = *got;        // the look-up's own outcome
//
// The system resolver blocks its thread and cannot be interrupted: a look-up lasts as long as
// the name servers take (several seconds each when they do not answer). So each look-up runs on
// a thread of its own, never on the caller's, and the deadline ends the wait itself: the look-up
// is left to finish on its thread, and its late result is dropped. Look-ups started together
// run at once; a slow one holds up no other.
//
// Threads: one per distinct host and port being looked up, at most kMaxLookupThreads, each
// ending with its look-up. A look-up of a host and port already running waits for that one's
// result rather than start another, so an unanswered name keeps at most one thread busy however
// often it is asked for. Past the limit, look-ups queue for the next free thread, their deadlines
// running meanwhile. When no thread can be started at all, the look-up fails at once with
// resource_unavailable_try_again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

namespace tarnbeck {

using UdpLookup =
    std::tuple<boost::system::error_code, boost::asio::ip::udp::resolver::results_type>;

// Look-up threads that may run at once in the process.
inline constexpr std::size_t kMaxLookupThreads = 16;

// The look-up's error and addresses, or nullopt when |timeout| passed first. The result reaches
// the caller on its own executor. Thread-safe; the caller's io_context may go while a look-up it
// abandoned still runs.
boost::asio::awaitable<std::optional<UdpLookup>> resolve_udp_within(
    std::string host, std::string port, std::chrono::milliseconds timeout);

}  // namespace tarnbeck
