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

// An interface address with the mask of its subnet.
struct Ipv4Subnet {
  Ipv4Bytes address{};
  Ipv4Bytes mask{};
  bool operator==(const Ipv4Subnet&) const = default;
};

// The address and subnet mask of every IPv4 interface address that is up, in the order the
// system lists them, equal pairs once. Empty when the system cannot list its interfaces.
std::vector<Ipv4Subnet> local_ipv4_subnets();
// IPv4 (4 bytes) and IPv6 (16 bytes, scope dropped) addresses. Empty when the system cannot list
// its interfaces.
std::vector<std::vector<std::uint8_t>> local_ip_addresses();

}  // namespace tarnbeck::platform
