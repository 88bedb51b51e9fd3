// OVERVIEW: the address rules of the peer-to-peer backend: which peer addresses are worth
// dialling, and how many TCP connections a same-LAN data channel opens.
//
// Pure functions over the address and an environment lookup; safe on any thread.
#pragma once

#include <cstdint>

#include "core/config/env.h"
#include "core/peer/multiaddr.h"

namespace tarnbeck::transfer {

inline constexpr std::uint32_t kDefaultTcpDataChannelConnections = 3;
inline constexpr std::uint32_t kMaxTcpDataChannelConnections = 4;

// False when |addr| holds an address no remote peer can be reached at: IPv4 loopback,
// unspecified (0.0.0.0), broadcast (255.255.255.255), multicast (224.0.0.0/4) or one of the
// documentation networks (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24); IPv6 unspecified,
// loopback, multicast (ff00::/8) or link-local (fe80::/10). Loopback addresses (of either family)
// pass only when TARNBECK_ALLOW_LOOPBACK_PEERS is exactly "1". Names, ports and protocol tags
// do not affect the decision.
bool is_dialable_peer_address(const p2p::Multiaddr& addr, const config::EnvLookup& env);

// TARNBECK_TCP_DC_CONNS: a decimal number (surrounding white space ignored, one leading "+"
// allowed); 0 gives 1 and values above 4 give 4. Unset, empty, a lone sign, other characters or
// an overflowing number give 3.
std::uint32_t tcp_data_channel_connections(const config::EnvLookup& env);

}  // namespace tarnbeck::transfer
