// OVERVIEW: what the QUIC transport is configured with (QuicTransportConfig, with its defaults),
// the connection settings the agent attaches, and the settings derived once per transport for
// every endpoint it creates (EndpointSettings): TLS identity, connection settings, the
// stateless-reset key, the supported QUIC versions and the caps on what senders not yet
// authenticated may make an endpoint hold.
//
// All records are immutable once built and shared by reference counting.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/peer/identity_key.h"
#include "quic-transport/peer_certificate.h"

namespace tarnbeck::quic {

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicDraft29 = 0xff00001d;

struct MtuDiscovery {
  std::chrono::seconds probe_interval{600};
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};
};

// Connection-level settings. The QUIC library used here (ngtcp2 0.12) has no knob for the
// initial congestion window, the spin bit, or MTU probe intervals: those fields are carried so
// the configuration is complete, and only the upper bound of MTU discovery is applied.
struct ConnectionSettings {
  enum class Congestion : std::uint8_t { kCubic, kBbr, kNewReno };
  Congestion congestion = Congestion::kCubic;
  std::uint64_t initial_congestion_window = 0;  // 0: the library's default
  std::uint64_t connection_receive_window = 15'000'000;
  std::uint64_t stream_receive_window = 10'000'000;
  // Most bytes this side buffers for sending (unsent plus unacknowledged) over all streams.
  std::uint64_t send_window = 16'777'216;
  std::uint64_t max_bidi_streams = 256;
  std::uint64_t max_uni_streams = 0;
  bool datagrams = false;
  std::chrono::milliseconds keep_alive{5000};
  std::uint64_t max_idle_timeout_ms = 10'000;
  // Local only, never sent: once the handshake is done, a connection that has waited this long
  // for any answer to what it sent (data, a keep-alive ping) takes the peer for gone and ends,
  // long before the idle time-out would. Zero: off.
  std::chrono::milliseconds unanswered_limit{6000};
  bool spin_bit = false;
  std::optional<MtuDiscovery> mtu_discovery = MtuDiscovery{};
};

struct QuicTransportConfig {
  std::chrono::milliseconds handshake_timeout{5000};
  std::uint32_t max_idle_timeout = 10'000;  // ms
  std::chrono::milliseconds keep_alive_interval{5000};
  std::uint32_t max_concurrent_stream_limit = 256;
  std::uint32_t max_stream_data = 10'000'000;
  std::uint32_t max_connection_data = 15'000'000;
  bool support_draft_29 = false;
  std::optional<MtuDiscovery> mtu_discovery = MtuDiscovery{};
  // One TLS identity serves as client and server settings: it presents the node's certificate
  // and requires the peer's.
  std::shared_ptr<TlsIdentity> client_tls;
  std::shared_ptr<TlsIdentity> server_tls;
  std::array<std::uint8_t, 32> identity_seed{};  // the Ed25519 private key
  std::shared_ptr<const ConnectionSettings> connection_settings_override;

  // The defaults above for |keypair|. Errors: kInternal when the TLS identity cannot be built.
  static Result<QuicTransportConfig> create(const p2p::Ed25519KeyPair& keypair);
  // Replaces any previous override.
  QuicTransportConfig& with_connection_settings(std::shared_ptr<const ConnectionSettings> s);
  // Creates default MTU discovery when absent; stores min(value, 65527) as its upper bound.
  QuicTransportConfig& mtu_upper_bound(std::uint16_t value);
};

// The agent's connection settings: BBR, 64 MiB connection and send windows, 34 MiB stream
// window, 256 bidirectional and no unidirectional streams, no datagrams, 15 s keep-alive,
// 300 s idle timeout, MTU discovery up to 1452 bytes.
std::shared_ptr<const ConnectionSettings> agent_connection_settings();
Result<QuicTransportConfig> agent_quic_transport_config(const p2p::Ed25519KeyPair& keypair);

struct EndpointSettings {
  std::shared_ptr<TlsIdentity> client_tls;
  std::shared_ptr<TlsIdentity> server_tls;
  std::shared_ptr<const ConnectionSettings> connection;
  bool server_migration_disabled = true;
  std::array<std::uint8_t, 32> stateless_reset_key{};
  std::vector<std::uint32_t> versions;
  std::chrono::milliseconds handshake_timeout{5000};

  // What senders not yet authenticated may make a serving endpoint hold. A handshake under way
  // (half-open: accepted, not yet completed, not yet ended) costs a connection and a TLS
  // session; Initials beyond these caps are dropped, as UDP may lose them, and the client sends
  // them again. The caps apply to two pools apart: the handshakes whose Initial returned a valid
  // Retry token (the client receives at its address) and the others, so that places held by
  // clients that never proved their address cannot keep out one that did.
  std::size_t max_half_open = 256;  // in each pool
  // From one address (IPv6: one /64), in each pool; and at most half of the pool's places still
  // free, so that a few addresses cannot take every place. In the pool of clients that answered
  // a Retry, from half of max_half_open on, from one network (IPv4 /24, IPv6 /48); a client
  // there that finds no room takes the place of the oldest handshake of its own source (at its
  // share) or, the pool full, of the source holding the most.
  std::size_t max_half_open_per_source = 32;
  // With this many half-open (both pools), a new client first proves that it receives at its
  // address: its Initial is answered with a Retry, and only the Initial that returns the Retry's
  // token gets a connection (so spoofed sources stop adding state). The pool of the others thus
  // holds at most this many.
  std::size_t retry_above_half_open = 64;
  // Received datagrams copied to connections that run on strands of their own and not yet fed
  // there, per connection and for all of an endpoint's together; beyond either, datagrams are
  // dropped as a full receive buffer would.
  std::size_t max_posted_datagrams = 4096;
  std::size_t max_posted_datagrams_total = 16384;
};

// Derives the endpoint settings (consumes |config|). The stateless-reset key is HKDF-SHA256 of
// the identity key with a fixed label: stable across restarts, different between nodes.
std::shared_ptr<const EndpointSettings> new_quic_config(QuicTransportConfig config);

// The stateless-reset key of an identity seed (exposed for tests).
std::array<std::uint8_t, 32> stateless_reset_key(const std::array<std::uint8_t, 32>& seed);

}  // namespace tarnbeck::quic
