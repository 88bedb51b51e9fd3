/*
 * Drives one QUIC connection with ngtcp2, and GnuTLS for its handshake, without touching a socket:
 * the caller passes in received datagrams and the time, and asks for the next datagram to send.
 * While it works, the library calls back into the static functions of Impl, which update stream
 * state and queue events and connection id changes for the caller to collect. Sending takes
 * streams in turn from a queue, and their bytes stay buffered for retransmission. Every ending
 * sets closed_ and queues a kClosed event; a close frame follows only where close_pending_ was set
 * as well.
 */
#include "quic-transport/connection.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "quic-transport/connection_send_buffer.h"
#include "quic-transport/connection_stream_state.h"

namespace tarnbeck::quic {

namespace {

constexpr char kAlpn[] = "libp2p";
// QUIC needs TLS 1.3 and does not use its middlebox compatibility mode. The cipher and group lists
// are emptied first, so only the ones named here can be negotiated.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

ConnectionId id_of(const ngtcp2_cid& cid) { return ConnectionId(cid.data, cid.datalen); }

void random_bytes(std::uint8_t* p, std::size_t n) {
  // Ends the process on failure: the connection ids made from these bytes must be unpredictable,
  // and the rand callback has no way to report an error.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();
}

// The result points into |ep|, which must outlive the library call that takes the path.
ngtcp2_addr addr_of(const udp::endpoint& ep) {
  ngtcp2_addr a;
  // ngtcp2 copies the address out of the path during each call that takes one.
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint ep;
  // An empty address, or one too large for the endpoint, yields a default endpoint.
  if (a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

}  // namespace

// A steady clock, so setting the wall clock cannot fire or delay a time-out. Its origin is
// arbitrary: compare these values only with each other.
Timestamp now_ns() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// The session keeps a pointer to |ref|, so this object must stay at one address for as long as the
// session lives.
struct Connection::Tls {
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ~Tls() {
    if (session) gnutls_deinit(session);
  }
};

struct Connection::CloseError {
  ngtcp2_connection_close_error ccerr;
};

// Static noexcept trampolines from ngtcp2 and GnuTLS callbacks to the Connection.
struct Connection::Impl {
  static Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

  // The library's TLS helpers hold only the session's |ref| and reach the connection through this.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) noexcept {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }

  // Runs inside the handshake; any result but 0 ends it. remote_peer_ is set only after each check
  // has passed, and a refusal leaves its text in tls_failure_, which handle_read_error prefers to
  // the library's wording.
  static int verify_peer(gnutls_session_t session) noexcept {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<Connection*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &n);
    if (!chain || n == 0) {
      c->tls_failure_ = "peer presented no certificate";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Certificate validity is calendar time, so this takes the wall clock, not the steady
    // timestamps used elsewhere.
    auto peer = verify_peer_certificate(std::span(chain, n), std::time(nullptr));
    if (!peer) {
      c->tls_failure_ = peer.error().message;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // accept() sets no expected id, so a server takes any peer whose certificate verifies.
    if (c->expected_ && *c->expected_ != *peer) {
      c->tls_failure_ = fmt::format("peer id mismatch: expected {}, the certificate proves {}",
                                    c->expected_->to_base58(), peer->to_base58());
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c->remote_peer_ = *peer;
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) noexcept {
    random_bytes(dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) noexcept {
    auto* c = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    // The reset token is derived from the id and a fixed key, so it can be computed again from the
    // id alone once the connection's state is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(
            token, c->settings_->stateless_reset_key.data(),
            c->settings_->stateless_reset_key.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Waits for take_id_changes(): the peer may address datagrams to this id from now on, and they
    // have to reach this connection.
    c->ids_added_.push_back(id_of(*cid));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) noexcept {
    self(user_data)->ids_retired_.push_back(id_of(*cid));
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
    auto* c = self(user_data);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c->tls_->session, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kAlpn) {
      c->tls_failure_ = "peer did not negotiate ALPN \"libp2p\"";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Only verify_peer sets remote_peer_, so a handshake in which it never ran cannot count as
    // completed.
    if (!c->remote_peer_) {
      c->tls_failure_ = "handshake completed without a verified peer certificate";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Also lets note_sent() start its clock; before this point the handshake time-out limits the
    // wait.
    c->handshake_completed_ = true;
    c->push_event(ConnectionEvent::Kind::kHandshakeCompleted);
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) noexcept {
    auto* c = self(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // unidirectional streams are not allowed (0)
    c->add_stream(id);
    c->push_event(ConnectionEvent::Kind::kStreamOpened, id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data,
                              void*) noexcept {
    auto* c = self(user_data);
    auto* s = c->stream(id);
    if (!s || s->released || s->read_stopped) {
      // Data for a stream the application already released or stopped reading: consume it so
      // flow control does not stall the connection.
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
      // The connection's window is shared by its streams and counted apart from the stream's own.
      // Without this credit, discarded bytes would use up what the other streams may still
      // receive.
      ngtcp2_conn_extend_max_offset(c->conn_, len);
      return 0;
    }
    // No credit is given back here: bytes in the buffer go on counting against both windows, which
    // bounds how much the peer can make this side hold.
    s->rbuf.append(std::span(data, len), c->spare_receive_blocks_);
    // The callback is given no time of its own; on_datagram() stores it in rx_now_ before reading
    // the packet.
    c->last_stream_rx_ = c->rx_now_;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->push_event(ConnectionEvent::Kind::kStreamReadable, id);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* user_data, void*) noexcept {
    auto* c = self(user_data);
    auto* s = c->stream(id);
    if (!s) return 0;
    const std::uint64_t freed = s->sbuf.ack(offset, len, c->spare_chunks_);
    if (freed > 0) {
      // buffered_ is the total over the streams' send buffers. The clamp keeps the unsigned count
      // from wrapping: with 100 counted and 120 freed it ends at 0.
      c->buffered_ -= std::min(c->buffered_, freed);
      c->release_spares_when_idle();
      c->push_event(ConnectionEvent::Kind::kStreamWritable, id);
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) noexcept {
    auto* c = self(user_data);
    // Only a stream the peer opened used up the peer's allowance. One is given back for each that
    // closes, or the peer could open no more after its first initial_max_streams_bidi.
    if (!ngtcp2_conn_is_local_stream(c->conn_, id))
      ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
    // Its losses stay in the totals once the library forgets it.
    c->lost_closed_streams_ += ngtcp2_conn_get_stream_loss_count(c->conn_, id);
    auto* s = c->stream(id);
    if (!s) return 0;
    s->lib_closed = true;
    c->buffered_ -= std::min(c->buffered_, s->sbuf.held());
    // After the close the library refers to none of these bytes, so the buffer goes whole,
    // acknowledged or not.
    s->sbuf = SendBuffer{};
    c->release_spares_when_idle();
    // The entry lives until both the library and the application are done with it. If the
    // application has not released it yet, it stays, and what was received can still be read. |s|
    // dangles after the erase.
    if (s->released) {
      c->streams_.erase(id);
      return 0;
    }
    // Both kinds, so that a waiting reader and a waiting writer each look again and find the
    // stream closed.
    c->push_event(ConnectionEvent::Kind::kStreamReadable, id);
    c->push_event(ConnectionEvent::Kind::kStreamWritable, id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                          void* user_data, void*) noexcept {
    auto* c = self(user_data);
    if (auto* s = c->stream(id)) {
      s->reset_received = true;
      c->push_event(ConnectionEvent::Kind::kStreamReadable, id);
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                 void*) noexcept {
    auto* c = self(user_data);
    if (auto* s = c->stream(id)) {
      s->stop_sending_received = true;
      c->push_event(ConnectionEvent::Kind::kStreamWritable, id);
    }
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                    void*) noexcept {
    auto* c = self(user_data);
    if (auto* s = c->stream(id)) {
      // Clearing the flag is enough for a stream still in the queue. One that has left it goes
      // back only if bytes or an end of stream remain to be sent; |queued| keeps it from standing
      // in the queue twice.
      s->blocked = false;
      if (!s->queued && (s->sbuf.sent < s->sbuf.end || (s->fin_requested && !s->fin_sent))) {
        s->queued = true;
        c->send_order_.push_back(id);
      }
    }
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
    self(user_data)->push_event(ConnectionEvent::Kind::kStreamsAvailable);
    return 0;
  }

  static void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    // The caller's struct is uninitialised, and the library takes a null callback as one not
    // provided.
    std::memset(&cb, 0, sizeof cb);
    // Each side derives its first keys at a different moment: the client when it starts, the
    // server when the first Initial arrives. Only a client can receive a Retry.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  }

  // |st| keeps pointers into |versions|, so the caller must keep that vector alive and unchanged
  // until the ngtcp2 connection has been created.
  static void fill_settings(ngtcp2_settings& st, const EndpointSettings& es, Timestamp now,
                            std::vector<std::uint32_t>& versions) {
    const auto& cs = *es.connection;
    ngtcp2_settings_default(&st);
    st.initial_ts = now;
    switch (cs.congestion) {
      case ConnectionSettings::Congestion::kBbr:
        st.cc_algo = NGTCP2_CC_ALGO_BBR;
        break;
      case ConnectionSettings::Congestion::kNewReno:
        st.cc_algo = NGTCP2_CC_ALGO_RENO;
        break;
      case ConnectionSettings::Congestion::kCubic:
        st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
        break;
    }
    // The same values as the initial windows in fill_params, so the library's automatic window
    // growth has no room above them.
    st.max_window = cs.connection_receive_window;
    st.max_stream_window = cs.stream_receive_window;
    if (cs.mtu_discovery) {
      // The lower bound of the two wins, so that path MTU discovery does not probe with packets
      // larger than kMaxDatagramSize.
      st.max_tx_udp_payload_size =
          std::min<std::size_t>(cs.mtu_discovery->upper_bound, kMaxDatagramSize);
      st.no_pmtud = 0;
    } else {
      st.max_tx_udp_payload_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
      st.no_pmtud = 1;
    }
    // The library counts in nanoseconds: a setting of 10000 ms becomes 10,000,000,000.
    st.handshake_timeout =
        static_cast<ngtcp2_duration>(es.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    versions = es.versions;
    st.preferred_versions = versions.data();
    st.preferred_versionslen = versions.size();
    st.other_versions = versions.data();
    st.other_versionslen = versions.size();
    st.rand_ctx.native_handle = nullptr;
  }

  static void fill_params(ngtcp2_transport_params& p, const EndpointSettings& es, bool server) {
    const auto& cs = *es.connection;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cs.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = cs.stream_receive_window;
    // With no credit on them, unidirectional streams could carry no data even if max_uni_streams
    // allowed some to be opened.
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cs.connection_receive_window;
    p.initial_max_streams_bidi = cs.max_bidi_streams;
    p.initial_max_streams_uni = cs.max_uni_streams;
    p.max_idle_timeout = cs.max_idle_timeout_ms * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
    p.max_datagram_frame_size = 0;
    if (server) p.disable_active_migration = es.server_migration_disabled ? 1 : 0;
  }

  // Stores the address of |c| for the callbacks, so the Connection must not move afterwards; both
  // factories keep it behind a unique_ptr. On an error the half-prepared session stays in tls_ and
  // is freed with the Connection.
  static Result<void> setup_tls(Connection& c, bool server) {
    const auto& identity = server ? c.settings_->server_tls : c.settings_->client_tls;
    c.tls_ = std::make_unique<Tls>();
    int rv = gnutls_init(&c.tls_->session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                               GNUTLS_NO_END_OF_EARLY_DATA |
                                               (server ? GNUTLS_NO_AUTO_SEND_TICKET : 0));
    if (rv != 0) return Error(Errc::kInternal, std::string("TLS init: ") + gnutls_strerror(rv));
    auto session = c.tls_->session;
    if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) {
      return Error(Errc::kInternal, std::string("TLS priority: ") + gnutls_strerror(rv));
    }
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return Error(Errc::kInternal, "TLS session for QUIC");
    c.tls_->ref.get_conn = get_conn;
    c.tls_->ref.user_data = &c;
    gnutls_session_set_ptr(session, &c.tls_->ref);
    // GnuTLS refers to the credentials without copying them; settings_ shares ownership of the
    // identity and so keeps them alive for the session.
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity->credentials())) !=
        0) {
      return Error(Errc::kInternal, std::string("TLS credentials: ") + gnutls_strerror(rv));
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                        static_cast<unsigned>(std::strlen(kAlpn))};
    if ((rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
      return Error(Errc::kInternal, std::string("TLS ALPN: ") + gnutls_strerror(rv));
    }
    gnutls_session_set_verify_function(session, verify_peer);
    if (server) {
      // A client sends its certificate only when asked. Without the request, verify_peer would
      // find no chain and refuse every client.
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    } else {
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, "l", 1);
    }
    return ok();
  }
};

// conn_ stays null until connect() or accept() has created the library's object, so code that can
// run on a half-built Connection has to test it.
Connection::Connection(std::shared_ptr<const EndpointSettings> s, bool server)
    : settings_(std::move(s)), server_(server), close_error_(std::make_unique<CloseError>()) {
  ngtcp2_connection_close_error_default(&close_error_->ccerr);
}

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  // tls_ (the session) goes after the ngtcp2 connection that refers to it.
}

// Sends nothing itself: the first Initial comes from next_datagram(). If a step fails, the
// unique_ptr destroys whatever had been built by then.
Result<std::unique_ptr<Connection>> Connection::connect(std::shared_ptr<const EndpointSettings> s,
                                                        const Path& path,
                                                        std::optional<p2p::PeerId> expected,
                                                        std::uint32_t version, Timestamp now) {
  std::unique_ptr<Connection> c(new Connection(std::move(s), false));
  c->expected_ = std::move(expected);
  ngtcp2_cid dcid, scid;
  // The client does not know the server's id yet, so it addresses its first packets to a random
  // one, which the server's own choice then replaces.
  dcid.datalen = kConnectionIdLength;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kConnectionIdLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  Impl::fill_callbacks(cb, false);
  ngtcp2_settings st;
  std::vector<std::uint32_t> versions;
  Impl::fill_settings(st, *c->settings_, now, versions);
  ngtcp2_transport_params params;
  Impl::fill_params(params, *c->settings_, false);
  ngtcp2_path p{addr_of(path.local), addr_of(path.remote), nullptr};
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &p, version, &cb, &st, &params, nullptr,
                                  c.get());
  if (rv != 0) return Error(Errc::kInternal, std::string("QUIC client: ") + ngtcp2_strerror(rv));
  EP_TRY(Impl::setup_tls(*c, false));
  // The TLS session has to be attached before the first packet is written or read, since either
  // one runs the handshake.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->session);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_, static_cast<ngtcp2_duration>(c->settings_->connection->keep_alive.count()) *
                    NGTCP2_MILLISECONDS);
  // Only the source id is announced: it is the one the peer's datagrams will carry.
  c->ids_added_.push_back(id_of(scid));
  return c;
}

// A short header does not state how long its id is, so the caller supplies |short_len|; a long
// header carries the length itself.
std::optional<ConnectionId> Connection::destination_id(std::span<const std::uint8_t> datagram,
                                                       std::size_t short_len, bool* long_header) {
  if (datagram.empty()) return std::nullopt;  // the library asserts on empty input
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), short_len);
  // The version error only says that the packet's version is unknown to the library. The ids have
  // been decoded all the same, so the packet can still be matched to a destination.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  if (vc.dcidlen > ConnectionId::kMaxBytes) return std::nullopt;
  // The top bit of the first byte marks a long header: 0xc0 & 0x80 is not zero, 0x40 & 0x80 is.
  if (long_header) *long_header = (datagram[0] & 0x80) != 0;
  return ConnectionId(vc.dcid, vc.dcidlen);
}

namespace {

// Looks at the first byte alone, so it tells the kind of token and not whether it is genuine;
// retry_token_original_id checks that. The length test comes first because an empty token has no
// byte to read.
bool has_retry_token(const ngtcp2_pkt_hd& hd) {
  return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

ngtcp2_cid cid_of(const ConnectionId& id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, id.bytes().data(), id.size());
  return cid;
}

}  // namespace

Connection::InitialKind Connection::classify_initial(const EndpointSettings& s,
                                                     std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (datagram.empty() || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return InitialKind::kUnacceptable;
  }
  // The library may know versions that this endpoint is not set up for; those are turned away as
  // well.
  if (std::find(s.versions.begin(), s.versions.end(), hd.version) == s.versions.end()) {
    return InitialKind::kUnacceptable;
  }
  return has_retry_token(hd) ? InitialKind::kRetryToken : InitialKind::kPlain;
}

// Creates no Connection and keeps nothing about the sender: what is needed later travels in the
// token and comes back with the client's next Initial. Returns 0 when no Retry could be written.
std::size_t Connection::write_retry(std::span<std::uint8_t> out,
                                    std::span<const std::uint8_t> secret,
                                    std::span<const std::uint8_t> datagram,
                                    const udp::endpoint& remote, Timestamp now) {
  ngtcp2_pkt_hd hd;
  if (datagram.empty() || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return 0;
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kConnectionIdLength;
  // The client sends its next Initial to this fresh id, which is therefore what
  // retry_token_original_id finds in hd.dcid and checks the token against.
  random_bytes(retry_scid.data, retry_scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto token_len = ngtcp2_crypto_generate_retry_token(
      token, secret.data(), secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &hd.dcid, now);
  if (token_len < 0) return 0;
  // The ids swap roles in the answer: the client's source id becomes the destination, and the new
  // id the source. The client's first destination id goes into the integrity tag, which ties the
  // Retry to that Initial.
  const auto n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token, static_cast<std::size_t>(token_len));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<ConnectionId> Connection::retry_token_original_id(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> datagram,
    const udp::endpoint& remote, Timestamp now) {
  ngtcp2_pkt_hd hd;
  if (datagram.empty() || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return std::nullopt;
  }
  if (!has_retry_token(hd)) return std::nullopt;
  ngtcp2_cid original;
  // Passes only for the address, version and destination id the token was made for, and only
  // within kRetryTokenLifetime. Success yields the id the client chose before the Retry, which
  // accept() needs.
  if (ngtcp2_crypto_verify_retry_token(
          &original, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
          reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
          static_cast<ngtcp2_socklen>(remote.size()), &hd.dcid, kRetryTokenLifetime, now) != 0) {
    return std::nullopt;
  }
  return id_of(original);
}

Result<std::unique_ptr<Connection>> Connection::accept(std::shared_ptr<const EndpointSettings> s,
                                                       const Path& path,
                                                       std::span<const std::uint8_t> datagram,
                                                       Timestamp now,
                                                       std::optional<ConnectionId> original_id) {
  ngtcp2_pkt_hd hd;
  if (datagram.empty() || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
    return Error(Errc::kProtocol, "not an acceptable QUIC Initial packet");
  }
  if (std::find(s->versions.begin(), s->versions.end(), hd.version) == s->versions.end()) {
    return Error(Errc::kProtocol, "unsupported QUIC version");
  }
  // |s| is moved from here on; the later steps read c->settings_.
  std::unique_ptr<Connection> c(new Connection(std::move(s), true));
  ngtcp2_cid scid;
  scid.datalen = kConnectionIdLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  Impl::fill_callbacks(cb, true);
  ngtcp2_settings st;
  std::vector<std::uint32_t> versions;
  Impl::fill_settings(st, *c->settings_, now, versions);
  // A token lifts the limit on what is sent to an address not yet validated: only a verified
  // Retry token may do that, never what an unknown sender put in its packet.
  if (original_id) st.token = hd.token;
  ngtcp2_transport_params params;
  Impl::fill_params(params, *c->settings_, true);
  if (original_id) {
    // After a Retry this packet's destination id is the one write_retry chose, not the client's
    // first. The client compares both parameters with the ids it saw and ends the handshake if
    // either differs.
    params.original_dcid = cid_of(*original_id);
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  // Covers the first source id only; ids issued later get their tokens in get_new_connection_id.
  if (ngtcp2_crypto_generate_stateless_reset_token(
          params.stateless_reset_token, c->settings_->stateless_reset_key.data(),
          c->settings_->stateless_reset_key.size(), &scid) != 0) {
    return Error(Errc::kInternal, "stateless reset token");
  }
  ngtcp2_path p{addr_of(path.local), addr_of(path.remote), nullptr};
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &p, hd.version, &cb, &st, &params,
                                  nullptr, c.get());
  if (rv != 0) return Error(Errc::kInternal, std::string("QUIC server: ") + ngtcp2_strerror(rv));
  EP_TRY(Impl::setup_tls(*c, true));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->session);
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn_, static_cast<ngtcp2_duration>(c->settings_->connection->keep_alive.count()) *
                    NGTCP2_MILLISECONDS);
  c->ids_added_.push_back(id_of(scid));
  // The client's chosen destination id routes its Initial packets until it switches over.
  c->ids_added_.push_back(id_of(hd.dcid));
  // Must follow the TLS set-up, as reading the Initial starts the handshake. A failure in it is
  // not returned as an error: the caller gets a Connection that is already closed, with a kClosed
  // event and perhaps a close frame to send.
  c->on_datagram(path, datagram, now);
  return c;
}

void Connection::push_event(ConnectionEvent::Kind kind, std::int64_t stream) {
  // Every datagram of a bulk stream reports it readable: one report per run is enough, as
  // events only say what to look at.
  if (!events_.empty() && events_.back().kind == kind && events_.back().stream == stream) return;
  // Only neighbours merge: readable for streams 4, 4, 8, 4 is kept as 4, 8, 4, so a consumer may
  // meet the same stream more than once.
  events_.push_back({kind, stream});
}

std::vector<ConnectionEvent> Connection::take_events() {
  std::vector<ConnectionEvent> out;
  out.swap(events_);
  return out;
}

// The swap leaves the caller's emptied vector in events_, so a caller that passes the same one
// each time has both allocations reused.
void Connection::take_events(std::vector<ConnectionEvent>& out) {
  out.clear();
  out.swap(events_);
}

std::size_t Connection::send_quantum() const {
  if (!conn_ || closed_) return kMaxDatagramSize;
  return ngtcp2_conn_get_send_quantum(conn_);
}

// Closes a burst of next_datagram() calls, the first of which stored the bytes in flight before
// it. With 12000 before and 12000 now, the burst held only acknowledgements and pacing is left
// alone; with 14400 now, the library is told the time so that it can pace the next burst.
void Connection::on_burst_sent(Timestamp now) {
  const auto before = burst_in_flight_;
  // Reset ahead of the early returns, so that the next burst takes a fresh reading whichever way
  // this one ends.
  burst_in_flight_.reset();
  if (!conn_ || closed_) return;
  if (before) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    // Only packets that carry something besides acknowledgements count as in flight.
    if (st.bytes_in_flight <= *before) return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void Connection::take_id_changes(std::vector<ConnectionId>& added,
                                 std::vector<ConnectionId>& retired) {
  // The swap brings the caller's old entries into the members; the clear below drops them, or they
  // would be reported as new changes the next time.
  added.swap(ids_added_);
  retired.swap(ids_retired_);
  ids_added_.clear();
  ids_retired_.clear();
}

// Ends the connection from this side. It only prepares the close frame, which next_datagram() then
// writes, so the caller has to go on asking for datagrams after kClosed. The first ending wins: a
// later call changes neither the reason nor the frame.
void Connection::fail(int liberr, std::string message, Errc code) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = Error(code, std::move(message));
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  // A TLS failure tells the peer the alert itself; other errors are mapped by the library to a
  // transport error code.
  if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_error_->ccerr, alert,
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_->ccerr, liberr, nullptr,
                                                             0);
  }
  close_pending_ = true;
  push_event(ConnectionEvent::Kind::kClosed);
}

void Connection::handle_read_error(int rv) {
  // The peer has closed. close_pending_ is left alone, so no frame is sent in answer.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    if (closed_) return;
    closed_ = true;
    ngtcp2_connection_close_error remote;
    ngtcp2_conn_get_connection_close_error(conn_, &remote);
    std::string text =
        remote.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
            ? fmt::format("connection closed by the peer (application code {})", remote.error_code)
            : fmt::format("connection closed by the peer (transport code 0x{:x})",
                          remote.error_code);
    if (remote.reason && remote.reasonlen > 0) {
      // The peer's own words go into logs: printable ASCII only, and not too much of it.
      std::string said(reinterpret_cast<const char*>(remote.reason),
                       std::min<std::size_t>(remote.reasonlen, 256));
      for (char& c : said) {
        if (c < 0x20 || c > 0x7e) c = '?';
      }
      text += ": " + said;
    }
    close_reason_ = Error(Errc::kIo, std::move(text));
    push_event(ConnectionEvent::Kind::kClosed);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = Error(Errc::kIo, "connection dropped");
    push_event(ConnectionEvent::Kind::kClosed);
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    // The most exact text wins: what the callbacks noted in tls_failure_, then the name of the TLS
    // alert, then the library's general wording.
    std::string text = !tls_failure_.empty() ? tls_failure_ : std::string(ngtcp2_strerror(rv));
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (tls_failure_.empty() && alert != 0) {
      text = fmt::format("TLS handshake failed: {}",
                         gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
    }
    // A callback failure is passed on as a crypto error too, so that fail() sends the TLS alert if
    // there is one.
    fail(NGTCP2_ERR_CRYPTO, "QUIC handshake failed: " + text);
    return;
  }
  fail(rv, fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv)));
}

void Connection::on_datagram(const Path& path, std::span<const std::uint8_t> datagram,
                             Timestamp now) {
  if (closed_) return;
  // Set before the read, because the callbacks that run inside it use this time.
  rx_now_ = now;
  ngtcp2_path p{addr_of(path.local), addr_of(path.remote), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), now);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  unanswered_since_ = kNever;  // the peer is there
  note_recovery();             // an acknowledgement may have shown a loss
}

void Connection::note_recovery() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // UINT64_MAX means that no recovery period has begun. Each period is counted once, by its start
  // time: readings of 500, 500, 900 add two events.
  if (st.congestion_recovery_start_ts != UINT64_MAX &&
      st.congestion_recovery_start_ts != recovery_seen_) {
    recovery_seen_ = st.congestion_recovery_start_ts;
    ++congestion_events_;
  }
}

void Connection::note_sent(Timestamp now) {
  // The clock starts with the first unanswered datagram and later sends do not move it; otherwise
  // a connection that keeps sending would push its own deadline ahead of it.
  if (unanswered_since_ != kNever || !handshake_completed_) return;
  if (settings_->connection->unanswered_limit.count() <= 0) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // Acknowledgements alone are not in flight and get no answer, so they must not start the clock.
  if (st.bytes_in_flight > 0) unanswered_since_ = now;
}

Timestamp Connection::unanswered_deadline() const {
  if (unanswered_since_ == kNever) return kNever;
  const auto limit =
      static_cast<Timestamp>(settings_->connection->unanswered_limit.count()) * NGTCP2_MILLISECONDS;
  // A clock started at 2 s with a limit of 5000 ms runs out at 7 s.
  return unanswered_since_ + limit;
}

Timestamp Connection::expiry() const {
  if (closed_) return kNever;
  // The earliest of three timers. on_expiry() looks at each of them again, so it does not need to
  // be told which one ran out.
  return std::min({ngtcp2_conn_get_expiry(conn_), unanswered_deadline(), receive_trim_at_});
}

void Connection::on_expiry(Timestamp now) {
  if (closed_) return;
  if (now >= receive_trim_at_) trim_receive_buffers(now);
  if (now >= unanswered_deadline()) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.bytes_in_flight > 0) {
      // Gone, or cut off: as at the idle time-out, nothing more is sent.
      closed_ = true;
      close_reason_ = Error(Errc::kTimeout, "QUIC peer stopped answering");
      push_event(ConnectionEvent::Kind::kClosed);
      return;
    }
    unanswered_since_ = kNever;  // everything was acknowledged in the meantime
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) {
    note_recovery();  // the loss timer may have declared packets lost
    return;
  }
  closed_ = true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    close_reason_ = Error(Errc::kTimeout, "QUIC connection idle time-out");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // The same text as the driver's own handshake timer, which runs out at the same moment.
    close_reason_ = Error(Errc::kTimeout, "Handshake with the remote timed out.");
  } else {
    // fail() returns at once when closed_ is set, so the flag is taken back for it to record the
    // reason and prepare the close frame.
    closed_ = false;
    fail(rv, fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv)));
    return;
  }
  push_event(ConnectionEvent::Kind::kClosed);
}

void Connection::close(std::uint64_t code, Timestamp, std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  // A close asked for on this side leaves no reason behind, which tells it apart from the other
  // endings: each of those stores an Error.
  close_reason_.reset();
  // The frame refers to the reason until it is written: keep the bytes here.
  close_error_storage_.assign(reason.begin(), reason.end());
  ngtcp2_connection_close_error_set_application_error(
      &close_error_->ccerr, code, close_error_storage_.data(), close_error_storage_.size());
  close_pending_ = true;
  push_event(ConnectionEvent::Kind::kClosed);
}

ConnectionStats Connection::stats() const {
  ConnectionStats out;
  if (!conn_) return out;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  out.smoothed_rtt_ns = st.smoothed_rtt;
  out.cwnd = st.cwnd;
  out.max_udp_payload = st.max_tx_udp_payload_size;
  std::uint64_t lost = lost_closed_streams_;
  for (const auto& [id, stream] : streams_) {
    // Streams the library has closed are already in lost_closed_streams_; it no longer knows their
    // ids.
    if (!stream->lib_closed) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  out.lost_packets = lost;
  out.congestion_events = congestion_events_;
  out.sent_packets = sent_packets_;
  return out;
}

// Writes at most one datagram into |buf| and returns its length, or 0 when there is nothing to
// send at present. Each pass of the main loop offers the library the data of one stream, so a
// packet can be filled from several streams before it is finished.
std::size_t Connection::next_datagram(std::span<std::uint8_t> buf, Timestamp now, Path* path) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto set_path = [&] {
    if (path) {
      path->local = endpoint_of(ps.path.local);
      path->remote = endpoint_of(ps.path.remote);
    }
  };
  if (closed_) {
    if (!close_pending_) return 0;
    // Cleared before the attempt, so the close frame is tried once, even if writing it fails.
    close_pending_ = false;
    // Nothing to say before the handshake keys exist, or after the peer's close.
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                      &close_error_->ccerr, now);
    if (n <= 0) return 0;
    set_path();
    ++sent_packets_;
    return static_cast<std::size_t>(n);
  }

  // The first datagram of a burst notes what was in flight before it (see on_burst_sent).
  std::optional<std::uint64_t> in_flight_before;
  if (!burst_in_flight_) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    in_flight_before = st.bytes_in_flight;
  }
  auto& visited = visited_;
  // Holds the streams already offered for this packet. Each pass then takes a different stream or
  // none, which is what brings the loop to an end.
  visited.clear();
  for (;;) {
    StreamState* s = nullptr;
    // Taken before the scan, because entries moved to the back would otherwise be met again and
    // the scan would not end when every stream is blocked.
    const std::size_t limit = send_order_.size();
    for (std::size_t scanned = 0; scanned < limit && !send_order_.empty(); ++scanned) {
      const std::int64_t id = send_order_.front();
      auto* cand = stream(id);
      const bool has_work =
          cand && !cand->lib_closed && !cand->reset_sent && !cand->write_shut &&
          (cand->sbuf.sent < cand->sbuf.end || (cand->fin_requested && !cand->fin_sent));
      // A stream without work leaves the queue, and clearing |queued| lets it be added again
      // later. The id may also belong to a stream that has been erased.
      if (!has_work) {
        send_order_.pop_front();
        if (cand) cand->queued = false;
        continue;
      }
      // Passed over but kept in the queue: extend_max_stream_data clears |blocked| when the peer
      // grants more credit.
      if (cand->blocked || std::find(visited.begin(), visited.end(), id) != visited.end()) {
        send_order_.pop_front();
        send_order_.push_back(id);
        continue;
      }
      s = cand;
      break;
    }

    ngtcp2_vec vecs[16];
    std::size_t nvecs = 0;
    // Asks the library to keep the packet open while there is room, so that another stream can add
    // to it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Without a stream, -1 lets the library finish the packet it has begun, or write what it has
    // of its own, such as acknowledgements and handshake data.
    std::int64_t stream_id = -1;
    if (s) {
      stream_id = s->id;
      nvecs = s->sbuf.unsent(vecs, 16);
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nvecs; ++i) offered += vecs[i].len;
      // The end of stream goes along only if the offered pieces reach it. With 20000 bytes
      // buffered and 16000 offered there is no FIN; with 16000 sent and the last 4000 offered
      // there is. A bare FIN is the case of sent == end with nothing offered.
      if (s->fin_requested && s->sbuf.sent + offered == s->sbuf.end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      visited.push_back(s->id);
    }
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                             flags, stream_id, nvecs ? vecs : nullptr, nvecs, now);
    // Done before |n| is looked at: NGTCP2_ERR_WRITE_MORE is negative, yet the library has taken
    // bytes by then. -1 means that no stream data was taken, while 0 is valid for a bare FIN.
    if (s && written >= 0) {
      s->sbuf.sent += static_cast<std::uint64_t>(written);
      // A full stream is reported writable only once the unsent bytes are down to half the limit,
      // not after every packet. With a limit of 65536, 40000 unsent is still too much and 32768 is
      // enough.
      if (s->unsent_full && s->sbuf.unsent_bytes() * 2 <= unsent_limit()) {
        s->unsent_full = false;
        push_event(ConnectionEvent::Kind::kStreamWritable, s->id);
      }
      // The library may take just part of what was offered; the FIN then has not gone out and is
      // offered again with the rest.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sbuf.sent == s->sbuf.end) {
        s->fin_sent = true;
      }
      // Rotate so the next packet starts with another stream.
      if (!send_order_.empty() && send_order_.front() == s->id) {
        send_order_.pop_front();
        send_order_.push_back(s->id);
      }
    }
    if (n < 0) {
      switch (n) {
        // Not a failure: the packet is unfinished and its frames so far are in |buf|, which must
        // go back to the library unchanged.
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Only this stream's window is used up; others may still fill the packet.
          if (s) s->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // The peer stopped the stream: the library sends a reset and takes no more of it. What
          // it was handed stays in the send buffer until it reports the stream closed, since it
          // may still copy from it (data in flight or queued to be sent again); only what was
          // never handed over goes now.
          if (s) {
            s->write_shut = true;
            buffered_ -= std::min(buffered_, s->sbuf.drop_unsent());
            push_event(ConnectionEvent::Kind::kStreamWritable, s->id);
          }
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The library has let the stream go: nothing of its buffer is referred to any more.
          if (s) {
            buffered_ -= std::min(buffered_, s->sbuf.held());
            s->sbuf = SendBuffer{};
            // Makes the next scan drop the stream from the queue and stats() stop asking the
            // library about it.
            s->lib_closed = true;
          }
          continue;
        default:
          fail(static_cast<int>(n),
               fmt::format("QUIC connection error: {}", ngtcp2_strerror(static_cast<int>(n))));
          // fail() has set closed_, so this call takes the branch at the top, writes the close
          // frame and goes no deeper.
          return next_datagram(buf, now, path);
      }
    }
    // Nothing to send, or congestion control or pacing holds it back. No burst has been recorded
    // by this call, so the next one takes a new reading.
    if (n == 0) return 0;
    set_path();
    ++sent_packets_;
    // Comes after the write, so that the bytes in flight include this datagram.
    note_sent(now);
    if (in_flight_before) burst_in_flight_ = in_flight_before;
    return static_cast<std::size_t>(n);
  }
}

}  // namespace tarnbeck::quic
