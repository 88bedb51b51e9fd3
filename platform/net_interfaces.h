// OVERVIEW: the addresses of this machine's network interfaces that are up, loopback included,
// in the order the system lists them and without repeats: IPv4 alone, or IPv4 and IPv6.
//
// A listener bound to 0.0.0.0 is reachable on each of them; peers are told these addresses
// rather than the unspecified one, which nobody can dial.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tarnbeck::platform {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// Empty when the system cannot list its interfaces.
std::vector<Ipv4Bytes> local_ipv4_addresses();

// IPv4 (4 bytes) and IPv6 (16 bytes, scope dropped) addresses. Empty when the system cannot list
// its interfaces.
std::vector<std::vector<std::uint8_t>> local_ip_addresses();

}  // namespace tarnbeck::platform
