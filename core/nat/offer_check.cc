/*
 * Turns a received offer into its validated form in two passes. The first parses each candidate
 * and judges it by itself and against the addresses already seen; the second checks that every
 * base is the address of a candidate without a base. Candidate addresses and bases go through the
 * same parser, so both meet the same rules on shape, port, IP and peer. The first error ends the
 * check, so the order of the tests decides which error a caller sees. Loopback addresses pass
 * validation and go only when drop_loopback_candidates is run on the result.
 */
#include "core/nat/offer_check.h"

#include <algorithm>
#include <set>

namespace tarnbeck::nat {
namespace {

namespace ip = boost::asio::ip;

// The length is tested along with the protocol because std::copy writes as many bytes as the value
// holds into an array of fixed size. Any other protocol or length gives nullopt.
std::optional<ip::address> ip_of(const p2p::Component& c) {
  if (c.protocol == p2p::Protocol::kIp4 && c.value.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return ip::address(ip::make_address_v4(b));
  }
  if (c.protocol == p2p::Protocol::kIp6 && c.value.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return ip::address(ip::make_address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program. The return
// after the switch serves values outside the enum.
std::string_view nat_offer_error_text(NatOfferError error) {
  switch (error) {
    case NatOfferError::kUnsupportedVersion:
      return "unsupported NAT traversal offer version";
    case NatOfferError::kInvalidSessionId:
      return "invalid NAT traversal session ID";
    case NatOfferError::kNoCandidates:
      return "NAT traversal offer contains no candidates";
    case NatOfferError::kTooManyCandidates:
      return "NAT traversal offer contains too many candidates";
    case NatOfferError::kAddressTooLong:
      return "NAT candidate address is too long";
    case NatOfferError::kInvalidMultiaddr:
      return "NAT candidate is not a valid multiaddr";
    case NatOfferError::kNotExactQuicAddress:
      return "NAT candidate is not an exact UDP/QUIC-v1 peer address";
    case NatOfferError::kZeroPort:
      return "NAT candidate has a zero UDP port";
    case NatOfferError::kForbiddenIp:
      return "NAT candidate uses a forbidden IP address";
    case NatOfferError::kPeerMismatch:
      return "NAT candidate peer ID does not match the signaling peer";
    case NatOfferError::kDuplicateCandidate:
      return "NAT traversal offer contains a duplicate candidate";
    case NatOfferError::kStale:
      return "NAT traversal offer is stale";
    case NatOfferError::kMissingHostBase:
      return "server-reflexive candidate is missing its host base";
    case NatOfferError::kBaseNotHost:
      return "server-reflexive candidate base is not a host candidate";
    case NatOfferError::kHostWithBase:
      return "host candidate must not declare a base address";
  }
  return "unknown NAT traversal offer error";
}

bool is_forbidden_candidate_ip(const ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    if (b == ip::address_v4::bytes_type{0, 0, 0, 0}) return true;
    if (b == ip::address_v4::bytes_type{255, 255, 255, 255}) return true;
    return b[0] >= 224 && b[0] <= 239;
  }
  auto v6 = addr.to_v6();
  return v6.is_unspecified() || v6.to_bytes()[0] == 0xff;
}

Expected<ParsedCandidateAddress, NatOfferError> parse_candidate_address(
    std::string_view text, const p2p::PeerId& expected_peer) {
  auto parsed = p2p::Multiaddr::parse(text);
  if (!parsed) {
    // The stack refuses host names while parsing; such an address is a valid multiaddress of the
    // wrong shape, not an unreadable one.
    if (parsed.error().message.starts_with("host names are not supported")) {
      // The match is on the parser's message text, so a change of that wording would turn these
      // cases into kInvalidMultiaddr.
      return std::unexpected(NatOfferError::kNotExactQuicAddress);
    }
    return std::unexpected(NatOfferError::kInvalidMultiaddr);
  }
  const auto& cs = parsed->components();
  // The count is tested first so that the indexing after it is valid. It also refuses an address
  // without a peer ID and one with anything after it.
  if (cs.size() != 4 || cs[1].protocol != p2p::Protocol::kUdp ||
      cs[2].protocol != p2p::Protocol::kQuicV1 || cs[3].protocol != p2p::Protocol::kP2p) {
    return std::unexpected(NatOfferError::kNotExactQuicAddress);
  }
  auto addr = ip_of(cs[0]);
  if (!addr || cs[1].value.size() != 2) {
    return std::unexpected(NatOfferError::kNotExactQuicAddress);
  }
  // The port is stored high byte first: 0x13, 0x88 gives 4864 + 136 = 5000.
  auto port = static_cast<std::uint16_t>((cs[1].value[0] << 8) | cs[1].value[1]);
  if (port == 0) return std::unexpected(NatOfferError::kZeroPort);
  if (is_forbidden_candidate_ip(*addr)) return std::unexpected(NatOfferError::kForbiddenIp);
  auto peer = p2p::PeerId::from_bytes(cs[3].value);
  if (!peer || *peer != expected_peer) return std::unexpected(NatOfferError::kPeerMismatch);
  // cs refers into *parsed, so it must not be used once the move has happened; the IP and port are
  // separate copies.
  return ParsedCandidateAddress{std::move(*parsed), *addr, port};
}

Expected<ValidatedNatOffer, NatOfferError> check_offer_limits(NatTraversalOffer offer,
                                                              const p2p::PeerId& expected_peer,
                                                              std::uint64_t now_ms) {
  if (offer.version != kNatOfferVersion) {
    return std::unexpected(NatOfferError::kUnsupportedVersion);
  }
  if (offer.session_id.empty() || offer.session_id.size() > kMaxSessionIdBytes) {
    return std::unexpected(NatOfferError::kInvalidSessionId);
  }
  // The times are unsigned, so subtracting a later gathering time would wrap to a huge age; such
  // an offer gets age 0 instead. With now at 1,000,000, an offer from 970,000 has age 30,000 and
  // passes, and one from 969,999 is stale.
  std::uint64_t age = now_ms > offer.gathered_at_ms ? now_ms - offer.gathered_at_ms : 0;
  if (age > kMaxOfferAgeMs) return std::unexpected(NatOfferError::kStale);
  if (offer.candidates.empty()) return std::unexpected(NatOfferError::kNoCandidates);
  if (offer.candidates.size() > kMaxNatCandidates) {
    return std::unexpected(NatOfferError::kTooManyCandidates);
  }

  ValidatedNatOffer out;
  out.candidates.reserve(offer.candidates.size());
  // Holds addresses in binary form, so two spellings of one IPv6 address count as duplicates. The
  // port is part of the bytes, so one IP on two ports does not.
  std::set<Bytes> seen;
  for (auto& c : offer.candidates) {
    if (c.multiaddr.size() > kMaxCandidateAddressBytes) {
      return std::unexpected(NatOfferError::kAddressTooLong);
    }
    // Both lengths are tested before either text is parsed, so an overlong base is reported even
    // when the address is unreadable.
    if (c.base_multiaddr && c.base_multiaddr->size() > kMaxCandidateAddressBytes) {
      return std::unexpected(NatOfferError::kAddressTooLong);
    }
    auto address = parse_candidate_address(c.multiaddr, expected_peer);
    if (!address) return std::unexpected(address.error());
    if (!seen.insert(address->address.to_bytes()).second) {
      return std::unexpected(NatOfferError::kDuplicateCandidate);
    }
    ValidatedNatCandidate v;
    v.priority = c.priority;
    // The address may move out only now, after the duplicate test has read its bytes.
    v.address = std::make_shared<const p2p::Multiaddr>(std::move(address->address));
    if (!c.base_multiaddr) {
      if (c.kind == NatCandidateKind::kServerReflexive) {
        return std::unexpected(NatOfferError::kMissingHostBase);
      }
    } else {
      // The base is parsed before the kind is looked at, so a host candidate with a malformed base
      // gets the base's own error, and kHostWithBase only when the base is well formed.
      auto base = parse_candidate_address(*c.base_multiaddr, expected_peer);
      if (!base) return std::unexpected(base.error());
      if (c.kind == NatCandidateKind::kHost) return std::unexpected(NatOfferError::kHostWithBase);
      v.base = std::make_shared<const p2p::Multiaddr>(std::move(base->address));
      v.reflexive = true;
    }
    out.candidates.push_back(std::move(v));
  }

  // This needs a second pass because a base may be listed after the reflexive candidate that names
  // it.
  std::set<Bytes> hosts;
  for (const auto& v : out.candidates) {
    if (!v.base) hosts.insert(v.address->to_bytes());
  }
  for (const auto& v : out.candidates) {
    if (v.base && !hosts.contains(v.base->to_bytes())) {
      return std::unexpected(NatOfferError::kBaseNotHost);
    }
  }

  out.session_id = std::move(offer.session_id);
  // The generation is passed on as received; it is not compared with anything here.
  out.generation = offer.generation;
  out.gathered_at_ms = offer.gathered_at_ms;
  return out;
}

bool is_loopback_candidate(const p2p::Multiaddr& addr) {
  if (addr.components().empty()) return false;
  auto ip = ip_of(addr.components().front());
  if (!ip) return false;
  // For a v6 address, is_loopback is true for ::1 alone, so a mapped IPv4 address has to be
  // unpacked before it is tested.
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    // A dual-stack socket sends ::ffff:127.x.y.z to this machine too.
    return ip::make_address_v4(ip::v4_mapped, ip->to_v6()).is_loopback();
  }
  return ip->is_loopback();
}

// The remaining candidates keep their order, and one with a null address stays. The list can end
// up empty although validation demanded at least one candidate.
std::size_t drop_loopback_candidates(ValidatedNatOffer& offer) {
  return std::erase_if(offer.candidates, [](const ValidatedNatCandidate& c) {
    return c.address && is_loopback_candidate(*c.address);
  });
}

}  // namespace tarnbeck::nat
