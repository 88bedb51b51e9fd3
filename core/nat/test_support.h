// Helpers of the NAT coordinator's tests: peers and candidate texts.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/nat/offer_check.h"
#include "core/peer/identity_key.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::nat::testing {

inline p2p::PeerId new_peer() {
  return p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
}

// "/ip4|ip6/<ip>/udp/<port>/quic-v1/p2p/<peer>".
inline std::string quic_addr(std::string_view ip, int port, const p2p::PeerId& peer) {
  bool v6 = ip.find(':') != std::string_view::npos;
  return fmt::format("/{}/{}/udp/{}/quic-v1/p2p/{}", v6 ? "ip6" : "ip4", ip, port,
                     peer.to_base58());
}

inline NatCandidate host(std::string addr, std::uint32_t priority = 200) {
  return NatCandidate{NatCandidateKind::kHost, std::move(addr), priority, std::nullopt};
}

inline NatCandidate reflexive(std::string addr, std::optional<std::string> base,
                              std::uint32_t priority = 100) {
  return NatCandidate{NatCandidateKind::kServerReflexive, std::move(addr), priority,
                      std::move(base)};
}

inline NatTraversalOffer offer_of(std::string session, std::uint64_t generation,
                                  std::uint64_t gathered_at_ms,
                                  std::vector<NatCandidate> candidates) {
  NatTraversalOffer o;
  o.version = kNatOfferVersion;
  o.session_id = std::move(session);
  o.generation = generation;
  o.gathered_at_ms = gathered_at_ms;
  o.candidates = std::move(candidates);
  return o;
}

}  // namespace tarnbeck::nat::testing
