// OVERVIEW: the address rules of the peer-to-peer backend: which peer addresses are worth
// dialling, how many TCP connections a same-LAN data channel opens, and what a send does when
// it loses its peer: whether fresh addresses and another attempt can help, and which addresses
// the next dial tries.
//
// Pure functions over texts, addresses and an environment lookup; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/env.h"
#include "core/config/retry.h"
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

// True when a send that failed with |text| lost its link to the peer: a dial that failed, a
// connection or stream that closed, reset or broke under it, a request that got no answer, or a
// receiver that no longer knows the transfer (it restarted; a new initiate resumes it). Letter
// case is ignored. Anything else the peer answered (a refusal, a checksum mismatch, a full disk)
// is not such a failure: new addresses would not cure it.
bool is_peer_link_failure(std::string_view text);

// After the send's attempt |attempt| (counted from 0) failed with |text|: the wait before the next
// attempt on refreshed addresses, or none when |schedule| allows no further attempt or the
// failure did not lose the peer: neither is_peer_link_failure(|text|) nor |link_lost| (the node
// holds no connection to the peer any more, whatever the text says).
std::optional<config::Nanos> peer_retry_delay(std::string_view text, bool link_lost,
                                              std::uint32_t attempt,
                                              const config::RetrySchedule& schedule);

// The addresses a dial after a refresh tries, in order: the dialable ones of |fresh| (the peer's
// current addresses), then those of |known| not among them; each once, "/p2p/<id>" suffixes
// ignored for the comparison.
std::vector<p2p::Multiaddr> refreshed_peer_addresses(const std::vector<p2p::Multiaddr>& fresh,
                                                     const std::vector<p2p::Multiaddr>& known,
                                                     const config::EnvLookup& env);

}  // namespace tarnbeck::transfer
