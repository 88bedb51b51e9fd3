// OVERVIEW: build_local_offer, this endpoint's NAT traversal offer: host candidates from the
// node's QUIC listen addresses (one per usable local IP for a listener on the unspecified
// address), server-reflexive candidates from the last STUN gathering, each tied to the host
// candidate it maps, ordered best first and capped at 16. No network I/O.
//
// Pure functions except local_interface_addresses; safe on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/expected.h"
#include "core/nat/offer_check.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "quic-transport/nat_listener_registry.h"

namespace tarnbeck::nat {

inline constexpr std::uint32_t kHostPriority = 200;
inline constexpr std::uint32_t kReflexivePriority = 100;

struct LocalOfferInputs {
  p2p::PeerId local_peer;
  std::string session_id;
  std::vector<p2p::Multiaddr> listen_addrs;  // the node's listen addresses, in its order
  quic::NatAddressSnapshot snapshot;         // observations may be empty
  std::uint64_t gathered_at_ms = 0;
  // The addresses of this machine's interfaces, unfiltered (local_interface_addresses()).
  std::vector<boost::asio::ip::address> interface_addrs;
  // Peers on this machine are allowed (TARNBECK_ALLOW_LOOPBACK_PEERS): loopback interface
  // addresses are offered too, as the peer's side then accepts them.
  bool include_loopback = false;
};

// The addresses of this machine's network interfaces (IPv4 and IPv6); empty when the system
// cannot list them.
std::vector<boost::asio::ip::address> local_interface_addresses();

// The interface filter: drops IPv4 0.0.0.0, 255.255.255.255, 127/8, 224/4 and the three
// documentation networks; IPv6 ::, ::1, ff00::/8 and fe80::/10. The rest is sorted (IPv4 first,
// then numerically) without repeats. |include_loopback| keeps 127/8 and ::1.
std::vector<boost::asio::ip::address> usable_interface_addresses(
    std::vector<boost::asio::ip::address> addrs, bool include_loopback = false);

// Errors: kInvalidSessionId (session id outside 1..128 bytes), kNoCandidates.
Expected<NatTraversalOffer, NatOfferError> build_local_offer(LocalOfferInputs in);

}  // namespace tarnbeck::nat
