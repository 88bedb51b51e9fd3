// OVERVIEW: GenTransport, the peer-to-peer node's QUIC transport (a p2p::Transport beside TCP).
//
// Listening opens one UDP socket and one serving QUIC endpoint per listen address; the socket is
// a NatAwareUdpSocket registered in the transport's NAT listener registry, so STUN and hole
// punches share the listener's port. Ordinary dials reuse a listener's endpoint (and so the port
// the NAT mappings were made for) where one fits, else a per-family dialer endpoint. A hole-punch
// dial (listener role, new port) sends random datagrams from a listener's port toward the remote
// while it waits for the remote's own dial to arrive there; inbound connections are offered to
// waiting hole punches before they reach the node.
//
// Threading: the transport and everything it owns run on one strand; every public call hops onto
// it, so callers may use any executor. Errors follow core/peer/transport.h; the QUIC-specific
// reasons are QuicTransportError texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/peer/transport.h"
#include "quic-transport/nat_listener_registry.h"
#include "quic-transport/quic_config.h"
#include "quic-transport/udp_driver.h"

namespace tarnbeck::quic {

// The transport's own failure reasons, as texts and Errc codes for the p2p interface.
class QuicTransportError {
 public:
  enum class Kind : std::uint8_t {
    kReach,                              // the endpoint refused to start the attempt
    kConnection,                         // the handshake or the connection failed
    kIo,                                 // the operating system refused
    kHandshakeTimedOut,                  // "Handshake with the remote timed out."
    kNoActiveListenerForDialAsListener,  // "Tried to dial as listener without an active listener."
    kHolePunchInProgress,                // "Already punching hole for {address}"
  };
  static Error make(Kind kind, std::string detail = {});
  static std::string hole_punch_in_progress_text(const udp::endpoint& remote);
};

// A QUIC multiaddress taken apart: "/ip4|ip6/<ip>/udp/<port>/quic-v1" ("/quic" for draft 29,
// only when |draft29|), then any number of "/p2p/<id>", the last of which counts.
struct QuicAddress {
  udp::endpoint socket;
  std::uint32_t version = kQuicVersion1;
  std::optional<p2p::PeerId> peer;
};
std::optional<QuicAddress> multiaddr_to_socketaddr(const p2p::Multiaddr& addr, bool draft29);
p2p::Multiaddr socketaddr_to_multiaddr(const udp::endpoint& ep, std::uint32_t version);

struct DialOptions {
  enum class Role : std::uint8_t { kDialer, kListener };
  enum class PortUse : std::uint8_t { kReuse, kNew };
  Role role = Role::kDialer;
  PortUse port_use = PortUse::kReuse;
};

class GenTransport final : public p2p::Transport,
                           public std::enable_shared_from_this<GenTransport> {
 public:
  struct Created {
    std::shared_ptr<GenTransport> transport;
    std::shared_ptr<NatListenerRegistry> registry;  // the second handle, for the node
  };
  // Derives the endpoint settings and creates the NAT listener registry on the same strand.
  static Created create(asio::any_io_executor executor, QuicTransportConfig config,
                        NatSettings nat);
  ~GenTransport() override;

  std::string_view name() const override { return "quic"; }
  bool handles(const p2p::Multiaddr& addr) const override;
  asio::awaitable<Result<std::unique_ptr<p2p::Listener>>> listen(
      const p2p::Multiaddr& addr) override;
  // An ordinary dial with port reuse. |expected| (else the address's /p2p id) must be the peer
  // the certificate proves.
  asio::awaitable<Result<p2p::TransportConnection>> dial(
      const p2p::Multiaddr& addr, std::optional<p2p::PeerId> expected) override;
  // A dial with the node's options: listener role with a new port is the hole-punch dial, every
  // other combination an ordinary dial. Errors (besides those of dial): kUnavailable with
  // "Tried to dial as listener without an active listener." or "Already punching hole for
  // <address>"; kTimeout "Handshake with the remote timed out." when no inbound connection came
  // within the handshake time-out.
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial_with(
      const p2p::Multiaddr& addr, std::optional<p2p::PeerId> expected, DialOptions options);

  const std::shared_ptr<NatListenerRegistry>& nat_registry() const { return registry_; }
  const std::shared_ptr<const EndpointSettings>& endpoint_settings() const { return settings_; }

  struct ListenerState;
  struct PunchSlot;

 private:
  GenTransport(Strand strand, std::shared_ptr<const EndpointSettings> settings, bool draft29,
               std::shared_ptr<NatListenerRegistry> registry);

  friend struct TransportOps;
  Strand strand_;
  std::shared_ptr<const EndpointSettings> settings_;
  bool draft29_;
  std::shared_ptr<NatListenerRegistry> registry_;
  // Owned by the strand:
  std::vector<std::shared_ptr<ListenerState>> listeners_;
  // Per family (key: IPv4?); an entry whose endpoint has closed (no connections left) is
  // replaced by the next dial.
  std::map<bool, std::shared_ptr<QuicEndpoint>> dialers_;
  std::map<udp::endpoint, std::shared_ptr<PunchSlot>> punches_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace tarnbeck::quic
