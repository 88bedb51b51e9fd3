/*
 * Builds a node's QUIC configuration and flattens it into the settings its endpoints share. A
 * config starts from an identity key pair, may be adjusted through the chained setters, and is
 * then consumed by new_quic_config, which picks the connection settings and derives the
 * stateless-reset key from the identity seed. The agent's variant differs only in attaching a
 * ready-made ConnectionSettings as an override.
 */
#include "quic-transport/quic_config.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarnbeck::quic {
namespace {

// 31 bytes of ASCII.
constexpr char kResetKeyLabel[] = "tarnbeck-quic-stateless-reset-1";
// The HKDF step below passes the length 31 as a literal, so a label of another length must fail to
// compile. The subtraction drops the terminating NUL.
static_assert(sizeof(kResetKeyLabel) - 1 == 31);

}  // namespace

Result<QuicTransportConfig> QuicTransportConfig::create(const p2p::Ed25519KeyPair& keypair) {
  EP_ASSIGN_OR_RETURN(auto tls, TlsIdentity::create(keypair));
  QuicTransportConfig c;
  c.client_tls = tls;
  c.server_tls = tls;
  c.identity_seed = keypair.seed();
  return c;
}

QuicTransportConfig& QuicTransportConfig::with_connection_settings(
    std::shared_ptr<const ConnectionSettings> s) {
  connection_settings_override = std::move(s);
  return *this;
}

QuicTransportConfig& QuicTransportConfig::mtu_upper_bound(std::uint16_t value) {
  if (!mtu_discovery) mtu_discovery = MtuDiscovery{};
  // 65527 is the largest UDP payload: 65535 less the 8-byte UDP header. So 65535 is stored as
  // 65527, while 1400 stays 1400.
  mtu_discovery->upper_bound = std::min<std::uint16_t>(value, 65527);
  return *this;
}

std::shared_ptr<const ConnectionSettings> agent_connection_settings() {
  // Fields not assigned here keep the struct's defaults, such as the 6 s unanswered_limit.
  auto s = std::make_shared<ConnectionSettings>();
  s->congestion = ConnectionSettings::Congestion::kBbr;
  s->initial_congestion_window = 240'000;
  s->connection_receive_window = 67'108'864;
  s->stream_receive_window = 35'651'584;
  s->send_window = 67'108'864;
  s->max_bidi_streams = 256;
  s->max_uni_streams = 0;
  s->datagrams = false;
  s->keep_alive = std::chrono::seconds(15);
  s->max_idle_timeout_ms = 300'000;
  s->spin_bit = false;
  s->mtu_discovery = MtuDiscovery{};
  return s;
}

Result<QuicTransportConfig> agent_quic_transport_config(const p2p::Ed25519KeyPair& keypair) {
  EP_ASSIGN_OR_RETURN(auto config, QuicTransportConfig::create(keypair));
  config.with_connection_settings(agent_connection_settings());
  return config;
}

std::array<std::uint8_t, 32> stateless_reset_key(const std::array<std::uint8_t, 32>& seed) {
  std::uint8_t prk[32];
  std::uint8_t zero_salt[32] = {};
  gnutls_datum_t ikm{const_cast<std::uint8_t*>(seed.data()), 32};
  gnutls_datum_t salt{zero_salt, sizeof zero_salt};  // "no salt" is HashLen zero bytes
  // A failure aborts because the return type has no room for an error, and a key left partly
  // derived must not be used.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk) < 0) std::abort();
  gnutls_datum_t key{prk, sizeof prk};
  gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kResetKeyLabel)), 31};
  std::array<std::uint8_t, 32> out{};
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info, out.data(), out.size()) < 0) std::abort();
  return out;
}

std::shared_ptr<const EndpointSettings> new_quic_config(QuicTransportConfig config) {
  auto out = std::make_shared<EndpointSettings>();
  // An override is taken whole, not merged: the config's own stream limit, windows, keep-alive,
  // idle timeout and mtu_discovery are then ignored. The handshake timeout and draft-29 switch
  // still apply.
  if (config.connection_settings_override) {
    out->connection = config.connection_settings_override;
  } else {
    auto s = std::make_shared<ConnectionSettings>();
    s->max_uni_streams = 0;
    s->max_bidi_streams = config.max_concurrent_stream_limit;
    s->datagrams = false;
    s->keep_alive = config.keep_alive_interval;
    s->max_idle_timeout_ms = config.max_idle_timeout;
    s->spin_bit = false;
    s->stream_receive_window = config.max_stream_data;
    s->connection_receive_window = config.max_connection_data;
    s->mtu_discovery = config.mtu_discovery;
    out->connection = std::move(s);
  }
  out->client_tls = std::move(config.client_tls);
  out->server_tls = std::move(config.server_tls);
  out->server_migration_disabled = true;
  out->stateless_reset_key = stateless_reset_key(config.identity_seed);
  out->versions = {kQuicVersion1};
  if (config.support_draft_29) out->versions.push_back(kQuicDraft29);
  out->handshake_timeout = config.handshake_timeout;
  return out;
}

}  // namespace tarnbeck::quic
