// OVERVIEW: the receiver's checks of a NAT traversal offer (the "nat" field of the connect
// messages): check_offer_limits turns a received offer into a ValidatedNatOffer or names the
// first rule it breaks, in a fixed order. parse_candidate_address is the one reading of a
// candidate address, also used for this endpoint's own server-reflexive candidates.
//
// Pure functions; safe on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "core/signaling/nat_offer.h"

namespace tarnbeck::nat {

using signaling::NatCandidate;
using signaling::NatCandidateKind;
using signaling::NatTraversalOffer;

inline constexpr std::uint8_t kNatOfferVersion = 1;
inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxNatCandidates = 16;
inline constexpr std::size_t kMaxCandidateAddressBytes = 256;
inline constexpr std::uint64_t kMaxOfferAgeMs = 30'000;

// In this order; the order is also their numbering.
enum class NatOfferError : std::uint8_t {
  kUnsupportedVersion,
  kInvalidSessionId,
  kNoCandidates,
  kTooManyCandidates,
  kAddressTooLong,
  kInvalidMultiaddr,
  kNotExactQuicAddress,
  kZeroPort,
  kForbiddenIp,
  kPeerMismatch,
  kDuplicateCandidate,
  kStale,
  kMissingHostBase,
  kBaseNotHost,
  kHostWithBase,
};

// The whole message, for example "NAT traversal offer is stale".
std::string_view nat_offer_error_text(NatOfferError error);

struct ValidatedNatCandidate {
  std::shared_ptr<const p2p::Multiaddr> address;
  std::shared_ptr<const p2p::Multiaddr> base;  // present exactly for server-reflexive candidates
  std::uint32_t priority = 0;
  bool reflexive = false;
};

struct ValidatedNatOffer {
  std::string session_id;
  std::vector<ValidatedNatCandidate> candidates;  // in received order
  std::uint64_t generation = 0;
  std::uint64_t gathered_at_ms = 0;
};

struct ParsedCandidateAddress {
  p2p::Multiaddr address;
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

// True for 0.0.0.0, 255.255.255.255, 224.0.0.0/4, :: and ff00::/8. Loopback, private and
// link-local addresses are not forbidden here.
bool is_forbidden_candidate_ip(const boost::asio::ip::address& ip);

// Reads "/ip4|ip6/<ip>/udp/<port>/quic-v1/p2p/<expected>" and nothing else.
// Errors, checked in this order: kInvalidMultiaddr (no multiaddress), kNotExactQuicAddress (any
// other shape, a host name included), kZeroPort, kForbiddenIp, kPeerMismatch.
Expected<ParsedCandidateAddress, NatOfferError> parse_candidate_address(
    std::string_view text, const p2p::PeerId& expected_peer);

// Checks a received offer against the peer that the NAT session runs with and the receiver's
// wall clock (milliseconds since 1970). Checks, in order: version, session id length (1..128
// bytes), age (at most 30 000 ms; a future time passes), candidate count (1..16), then per
// candidate its address lengths, its address, duplicates, its base; finally every base must be
// the address of a host candidate. Returns the first error found.
Expected<ValidatedNatOffer, NatOfferError> check_offer_limits(NatTraversalOffer offer,
                                                              const p2p::PeerId& expected_peer,
                                                              std::uint64_t now_ms);

// True when |addr| begins with an ip4 or ip6 component holding a loopback address.
bool is_loopback_candidate(const p2p::Multiaddr& addr);

// Removes the candidates whose address is a loopback address (their bases, never dialled, do not
// count). Returns how many were removed.
std::size_t drop_loopback_candidates(ValidatedNatOffer& offer);

}  // namespace tarnbeck::nat
