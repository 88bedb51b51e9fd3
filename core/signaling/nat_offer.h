// OVERVIEW: the NAT traversal offer that the connect messages carry in "nat". The records only
// fix the JSON form; the limits of a received offer are checked where the offer is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::signaling {

enum class NatCandidateKind { kHost, kServerReflexive };
// A peer names the kind with its text only.
EP_ENUM_NAMES_ONLY(NatCandidateKind, {kHost, "host"}, {kServerReflexive, "server-reflexive"});

struct NatCandidate {
  NatCandidateKind kind = NatCandidateKind::kHost;
  std::string multiaddr;
  std::uint32_t priority = 0;
  std::optional<std::string> base_multiaddr;
  bool operator==(const NatCandidate&) const = default;
};
EP_RECORD(NatCandidate, EP_FIELD(kind, "kind"), EP_FIELD(multiaddr, "multiaddr"),
          EP_FIELD(priority, "priority"),
          EP_FIELD(base_multiaddr, "baseMultiaddr").defaulted().skip_if_none());

struct NatTraversalOffer {
  std::uint8_t version = 0;
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t gathered_at_ms = 0;
  std::vector<NatCandidate> candidates;
  bool operator==(const NatTraversalOffer&) const = default;
};
EP_RECORD(NatTraversalOffer, EP_FIELD(version, "version"), EP_FIELD(session_id, "sessionId"),
          EP_FIELD(generation, "generation"), EP_FIELD(gathered_at_ms, "gatheredAtMs"),
          EP_FIELD(candidates, "candidates"));

}  // namespace tarnbeck::signaling
