// OVERVIEW: Multiaddr, a self-describing network address ("/ip4/192.0.2.1/tcp/4001/p2p/12D3...")
// in its text and binary forms.
//
// Components known here: /ip4, /ip6, /tcp, /udp, /quic (draft-29, parsed so that the QUIC
// transport can refuse it), /quic-v1 and /p2p. The stack has no name resolution, so host-name
// components (/dns, /dns4, /dns6, /dnsaddr) are refused when parsed, with an error that says so;
// any other unknown component is refused too.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer/peer_id.h"
#include "core/peer/wire.h"

namespace tarnbeck::p2p {

enum class Protocol : std::uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kUdp = 273,
  kP2p = 421,
  kQuic = 460,
  kQuicV1 = 461,
};

std::string_view protocol_name(Protocol p);

struct Component {
  Protocol protocol = Protocol::kIp4;
  Bytes
      value;  // ip4: 4 bytes; ip6: 16; tcp/udp: 2 (big-endian); p2p: peer id multihash; else empty

  bool operator==(const Component&) const = default;
  auto operator<=>(const Component&) const = default;
};

// Bounds on input read from the wire or from users.
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrComponents = 16;

class Multiaddr {
 public:
  // Errors (kInvalidInput): empty or not starting with '/', an unknown protocol name, a host-name
  // component ("host names are not supported ..."), a missing or malformed value, too long.
  static Result<Multiaddr> parse(std::string_view text);
  // Errors (kInvalidInput): truncated input, unknown protocol code, host-name component, a value
  // of the wrong length, too long.
  static Result<Multiaddr> from_bytes(ByteView bytes);

  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // The peer id of a trailing /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // This address without a trailing /p2p component.
  Multiaddr without_peer_id() const;
  // This address with /p2p/<id> appended (replacing a trailing /p2p component).
  Multiaddr with_peer_id(const PeerId& id) const;

  bool operator==(const Multiaddr&) const = default;
  auto operator<=>(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

// The TCP endpoint of "/ip4|ip6/<addr>/tcp/<port>" optionally followed by "/p2p/<id>"; nothing for
// any other shape.
std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr);
Multiaddr multiaddr_of(const boost::asio::ip::tcp::endpoint& ep);
// The UDP endpoint of "/ip4|ip6/<addr>/udp/<port>/quic-v1" optionally followed by "/p2p/<id>".
std::optional<boost::asio::ip::udp::endpoint> quic_endpoint_of(const Multiaddr& addr);
Multiaddr quic_multiaddr_of(const boost::asio::ip::udp::endpoint& ep);

}  // namespace tarnbeck::p2p

template <>
struct std::hash<tarnbeck::p2p::Multiaddr> {
  std::size_t operator()(const tarnbeck::p2p::Multiaddr& a) const noexcept {
    auto b = a.to_bytes();
    return std::hash<std::string_view>{}(tarnbeck::p2p::as_chars(b));
  }
};
