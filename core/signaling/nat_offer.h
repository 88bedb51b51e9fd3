// OVERVIEW: the NAT traversal offer that the connect messages carry in "nat". The records only
// fix the JSON form; the limits of a received offer are checked where the offer is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::signaling {

enum class NatCandidateKind { kHost, kServerReflexive };
EP_ENUM(NatCandidateKind, {kHost, "host"}, {kServerReflexive, "server-reflexive"});

// The kind's names alone: the reader below takes them from here and adds the position form.
enum class NatCandidateKindName { kHost, kServerReflexive };
[[maybe_unused]] constexpr auto codec_describe(std::type_identity<NatCandidateKindName>) {
  using enum NatCandidateKindName;
  return ::tarnbeck::codec::enumeration<NatCandidateKindName>(
      "NatCandidateKind", {{kHost, "host"}, {kServerReflexive, "server-reflexive"}});
}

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

namespace tarnbeck::codec::detail {

// A candidate's kind is read by its name ("host", "server-reflexive") or by its position among
// them (0, 1), as peers may write it; it is always written by name.
template <>
struct EnumCodec<signaling::NatCandidateKind> {
  using Kind = signaling::NatCandidateKind;
  using Name = signaling::NatCandidateKindName;

  static bool read(Reader& r, Kind& out) {
    const int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.read_number(n)) return false;
      if (n.kind != Number::kUnsigned) {
        return r.invalid_type_found(describe_number(n), "variant identifier");
      }
      if (n.u > 1) return r.invalid_value(describe_number(n), "variant index 0 <= i < 2");
      out = static_cast<Kind>(n.u);
      return true;
    }
    Name name = Name::kHost;
    if (!EnumCodec<Name>::read(r, name)) return false;
    out = static_cast<Kind>(name);
    return true;
  }
  static void write(JsonWriter& w, Kind v) { EnumCodec<Name>::write(w, static_cast<Name>(v)); }
  static void debug(DebugWriter& d, Kind v) { EnumCodec<Name>::debug(d, static_cast<Name>(v)); }
};

}  // namespace tarnbeck::codec::detail
