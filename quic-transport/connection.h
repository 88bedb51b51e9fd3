// OVERVIEW: quic::Connection, one QUIC connection with no I/O inside.
//
// Datagrams and time go in (on_datagram, on_expiry), datagrams and events come out
// (next_datagram, take_events). The caller owns sockets and timers (udp_driver.h). The TLS 1.3
// handshake presents this node's identity certificate, requires the peer's, negotiates ALPN
// "libp2p" and proves the remote peer id; a dialler that names the expected peer refuses any
// other during the handshake.
//
// Streams are bidirectional only. Each stream buffers what it received until the application
// reads it (flow control opens only as it reads; blocks read empty are kept for reuse, and what
// is kept beyond 1 MiB goes back once no stream data arrived for a while) and what the
// application wrote until the peer acknowledged it; the sending buffers of all streams together
// are bounded by the connection settings' send window, and what a stream holds not yet sent by
// twice the congestion window (at least 2 MiB), so writers keep pace with the path rather than
// fill the whole window.
//
// Threading: not thread-safe; the driver calls it from one strand. Time is a steady-clock
// nanosecond count (now_ns()).
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/peer/peer_id.h"
#include "quic-transport/quic_config.h"

struct ngtcp2_conn;
struct ngtcp2_cid;

namespace tarnbeck::quic {

using udp = boost::asio::ip::udp;
using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
inline constexpr Timestamp kNever = UINT64_MAX;
Timestamp now_ns();

// The largest datagram this side sends; buffers for next_datagram must hold it.
inline constexpr std::size_t kMaxDatagramSize = 1452;

struct Path {
  udp::endpoint local;
  udp::endpoint remote;
};

// A connection id as bytes (routing key for the driver): at most kMaxBytes, held inline, so
// routing a datagram allocates nothing.
struct ConnectionId {
  static constexpr std::size_t kMaxBytes = 20;
  ConnectionId() = default;
  // The first |n| bytes at |p|; more than kMaxBytes are cut to kMaxBytes (a QUIC packet never
  // carries a longer id).
  ConnectionId(const std::uint8_t* p, std::size_t n) : size_(n < kMaxBytes ? n : kMaxBytes) {
    for (std::size_t i = 0; i < size_; ++i) bytes_[i] = p[i];
  }
  std::span<const std::uint8_t> bytes() const { return std::span(bytes_.data(), size_); }
  std::size_t size() const { return size_; }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.size_ == b.size_ &&
           std::equal(a.bytes_.begin(), a.bytes_.begin() + a.size_, b.bytes_.begin());
  }

 private:
  std::size_t size_ = 0;
  std::array<std::uint8_t, kMaxBytes> bytes_{};
};

// What the congestion controller and loss detector report about a connection. The library in
// use keeps no such totals itself; they are counted here: the packets written (coalesced
// handshake packets count once), the packets carrying stream data that were declared lost (a
// spurious loss included: the library counts them per stream), and the congestion events (each
// new recovery period). Lost bytes are not known: that stays unset.
struct ConnectionStats {
  std::uint64_t smoothed_rtt_ns = 0;
  std::uint64_t cwnd = 0;             // congestion window, bytes
  std::uint64_t max_udp_payload = 0;  // current path MTU for QUIC packets, bytes
  std::optional<std::uint64_t> lost_packets;
  std::optional<std::uint64_t> lost_bytes;
  std::optional<std::uint64_t> congestion_events;
  std::optional<std::uint64_t> sent_packets;
};

struct ConnectionEvent {
  enum class Kind : std::uint8_t {
    kHandshakeCompleted,
    kStreamOpened,      // the peer opened |stream|
    kStreamReadable,    // data, end of stream or a reset arrived on |stream|
    kStreamWritable,    // send buffer space was freed or flow control opened
    kStreamsAvailable,  // the peer allows more streams to be opened
    kClosed,            // the connection ended; close_reason() says why
  };
  Kind kind;
  std::int64_t stream = -1;
};

class Connection {
 public:
  // Starts a client connection on |path|. |expected| is the peer id the handshake must prove
  // (nothing: any peer). Errors: kInternal when the library or TLS refuses to set up.
  static Result<std::unique_ptr<Connection>> connect(std::shared_ptr<const EndpointSettings> s,
                                                     const Path& path,
                                                     std::optional<p2p::PeerId> expected,
                                                     std::uint32_t version, Timestamp now);
  // Starts a server connection from the first datagram a client sent. |original_id| is the
  // destination id of the client's first Initial when this one answers a Retry (what
  // retry_token_original_id proved); the client's address then counts as validated. Errors:
  // kProtocol when the datagram is not an acceptable Initial packet, kInternal as connect.
  static Result<std::unique_ptr<Connection>> accept(
      std::shared_ptr<const EndpointSettings> s, const Path& path,
      std::span<const std::uint8_t> datagram, Timestamp now,
      std::optional<ConnectionId> original_id = std::nullopt);

  // ---- address validation (Retry), all without connection state
  // What a client's datagram is as the first of a connection.
  enum class InitialKind : std::uint8_t {
    kUnacceptable,  // no Initial packet of a version |s| speaks (or too short to be one)
    kPlain,         // an Initial without a Retry token (any other token is ignored)
    kRetryToken,    // an Initial carrying a Retry token, valid or not
  };
  static InitialKind classify_initial(const EndpointSettings& s,
                                      std::span<const std::uint8_t> datagram);
  // Writes into |out| (at least kMaxDatagramSize bytes) the Retry answering the Initial in
  // |datagram| from |remote|, with a token sealed by |secret| that binds the client's address,
  // the client's first destination id and |now|. 0 when the datagram is no Initial or the
  // packet cannot be written.
  static std::size_t write_retry(std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> datagram,
                                 const udp::endpoint& remote, Timestamp now);
  // The client's first destination id that the Retry token of the Initial in |datagram| proves
  // for |remote|; nothing when the token was not sealed by |secret| for this address and this
  // packet's destination id, or is older than kRetryTokenLifetime.
  static std::optional<ConnectionId> retry_token_original_id(std::span<const std::uint8_t> secret,
                                                             std::span<const std::uint8_t> datagram,
                                                             const udp::endpoint& remote,
                                                             Timestamp now);
  static constexpr Timestamp kRetryTokenLifetime = 10'000'000'000;  // 10 s
  // The destination connection id of a QUIC packet (short headers carry |short_len| bytes);
  // nothing for what is not a QUIC packet or carries an id longer than ConnectionId::kMaxBytes
  // (no version this side speaks allows one). |long_header| tells whether it had a long header.
  static std::optional<ConnectionId> destination_id(std::span<const std::uint8_t> datagram,
                                                    std::size_t short_len, bool* long_header);
  static constexpr std::size_t kConnectionIdLength = 16;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Feeds one received datagram. Errors are not returned: a fatal one closes the connection
  // (see is_closed / close_reason) and queues the CONNECTION_CLOSE to send.
  void on_datagram(const Path& path, std::span<const std::uint8_t> datagram, Timestamp now);
  // Writes the next datagram to send into |buf| (at least kMaxDatagramSize bytes); 0 when there
  // is nothing to send now.
  std::size_t next_datagram(std::span<std::uint8_t> buf, Timestamp now, Path* path);
  // When on_expiry must be called next (kNever: not before new input).
  Timestamp expiry() const;
  void on_expiry(Timestamp now);

  std::vector<ConnectionEvent> take_events();
  // The same into |out| (cleared first), reusing its storage.
  void take_events(std::vector<ConnectionEvent>& out);

  // Most bytes to send in one burst before the pacer spaces the next (the congestion
  // controller's send quantum).
  std::size_t send_quantum() const;
  // Tells the pacer that the datagrams written since the last call left at |now|. Call after
  // each burst of next_datagram; expiry() then includes the time the next burst is due. A
  // burst of acknowledgements alone (nothing in it counts against the congestion window) is
  // not paced: spacing it would only wake the connection for nothing.
  void on_burst_sent(Timestamp now);

  bool is_server() const { return server_; }
  bool handshake_completed() const { return handshake_completed_; }
  // The peer id the handshake proved; set once the peer's certificate was verified.
  const std::optional<p2p::PeerId>& remote_peer() const { return remote_peer_; }
  // True once the connection has ended for any reason (nothing more than a final
  // CONNECTION_CLOSE will be sent).
  bool is_closed() const { return closed_; }
  // Why it ended: nothing for a local close(), else the error (kProtocol for TLS and protocol
  // failures with the library's text, kIo for a close by the peer, kTimeout for the idle
  // time-out, the handshake time-out and a peer that stopped answering: nothing received for
  // the settings' unanswered limit while something sent waited for its acknowledgement).
  const std::optional<Error>& close_reason() const { return close_reason_; }
  // Closes with application error |code| and |reason| (sent to the peer). Idempotent.
  void close(std::uint64_t code, Timestamp now, std::string_view reason = {});
  ConnectionStats stats() const;

  // Connection ids under which datagrams of this connection arrive (added since the last call
  // and retired since the last call).
  void take_id_changes(std::vector<ConnectionId>& added, std::vector<ConnectionId>& retired);

  // ---- streams
  // Opens a bidirectional stream. Errors: kUnavailable when the peer's limit is reached
  // (wait for kStreamsAvailable), kCancelled when closed, kInternal.
  Result<std::int64_t> open_stream();
  // Buffers up to |data.size()| bytes for sending; returns how many were taken (less when the
  // send window is full or the stream's unsent limit reached: wait for kStreamWritable). Errors:
  // kCancelled (stream reset or finished, or the connection closed here), the connection's
  // close_reason() once it ended otherwise, kIo (the peer stopped the stream).
  Result<std::size_t> stream_write(std::int64_t id, std::span<const std::uint8_t> data);
  // Ends the sending side once everything buffered is sent.
  Result<void> stream_finish(std::int64_t id);
  // Reads buffered data. 0 with *eof set when the peer finished and everything was read; 0
  // without eof when nothing is buffered yet. Errors: kIo (reset by the peer, connection lost),
  // kCancelled (closed locally).
  Result<std::size_t> stream_read(std::int64_t id, std::span<std::uint8_t> out, bool* eof);
  // Aborts both directions of the stream.
  void stream_reset(std::int64_t id, std::uint64_t code);
  // Asks the peer to stop sending on the stream (STOP_SENDING with |code|); what it holds unread
  // is dropped and later reads fail (kCancelled "stream reading stopped"). Writing goes on.
  // Nothing happens once the peer has finished or reset it.
  void stream_stop_reading(std::int64_t id, std::uint64_t code);
  // Forgets a stream the application no longer uses. Unfinished sending is reset, unread data
  // is discarded; data already finished is still delivered.
  void stream_release(std::int64_t id);
  std::size_t stream_state_count() const { return streams_.size(); }
  // Memory kept for the next bytes written (acknowledged send chunks), held only while some
  // stream has something unsent or unacknowledged.
  std::size_t spare_send_bytes() const;
  // Memory the streams' receive buffers hold, with the blocks kept for reuse. Blocks read empty
  // are kept for the connection's streams; what is kept beyond kKeptReceiveBytes is freed once
  // no stream data arrived for kReceiveTrimDelay (expiry() includes that moment), so a
  // connection that waits between bulk writes does not hold its largest backlog, while a busy
  // one reuses the same memory.
  std::size_t receive_buffer_bytes() const;
  static constexpr std::size_t kKeptReceiveBytes = std::size_t{1} << 20;
  static constexpr Timestamp kReceiveTrimDelay = 100'000'000;  // 100 ms

  struct Impl;  // callback trampolines (connection.cc)

 private:
  struct SendBuffer;
  struct StreamState;
  Connection(std::shared_ptr<const EndpointSettings> s, bool server);
  StreamState* stream(std::int64_t id);
  StreamState& add_stream(std::int64_t id);
  void fail(int liberr, std::string message, Errc code = Errc::kProtocol);
  void handle_read_error(int rv);
  void push_event(ConnectionEvent::Kind kind, std::int64_t stream = -1);
  std::uint64_t unsent_limit() const;
  // Frees the spare send chunks when no stream holds anything to send or to be acknowledged.
  void release_spares_when_idle();
  // After a datagram went out: starts the unanswered clock when it is not running and
  // something awaits acknowledgement.
  void note_sent(Timestamp now);
  Timestamp unanswered_deadline() const;
  // Frees the kept receive blocks beyond kKeptReceiveBytes once no stream data arrived for
  // kReceiveTrimDelay, else sets that moment.
  void trim_receive_buffers(Timestamp now);
  // After blocks went back to the pool: plans the trim when the pool holds too much.
  void note_receive_blocks_kept();

  std::shared_ptr<const EndpointSettings> settings_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::optional<p2p::PeerId> expected_;
  std::optional<p2p::PeerId> remote_peer_;
  std::string tls_failure_;

  bool handshake_completed_ = false;
  bool closed_ = false;
  bool close_pending_ = false;  // a CONNECTION_CLOSE still has to be written
  // Totals for stats(): packets written, stream packets declared lost on streams the library
  // has let go, congestion events, and the start of the recovery period last seen.
  std::uint64_t sent_packets_ = 0;
  std::uint64_t lost_closed_streams_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t recovery_seen_ = UINT64_MAX;
  // Counts a recovery period that began since the last call.
  void note_recovery();
  std::optional<Error> close_reason_;
  std::vector<std::uint8_t> close_error_storage_;
  struct CloseError;
  std::unique_ptr<CloseError> close_error_;

  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_order_;  // round robin over streams with something to send
  std::vector<std::int64_t> visited_;    // next_datagram's scratch: streams in this packet
  std::vector<std::vector<std::uint8_t>> spare_chunks_;  // send chunks kept for reuse
  std::uint64_t buffered_ = 0;  // sum of all send buffers (unsent + unacknowledged)
  // When the first datagram went out that nothing received since has answered; kNever while
  // every sent datagram was followed by one from the peer.
  Timestamp unanswered_since_ = kNever;
  Timestamp rx_now_ = 0;  // the time of the datagram being read
  // Bytes in flight before the first datagram since the last on_burst_sent; nothing until a
  // datagram is written.
  std::optional<std::uint64_t> burst_in_flight_;
  Timestamp last_stream_rx_ = 0;  // when stream data last arrived
  // Receive blocks (kReceiveBlock bytes each) read empty, kept for the streams' next bytes.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_receive_blocks_;
  Timestamp receive_trim_at_ = kNever;  // when a drained, grown receive buffer may be freed
  std::vector<ConnectionEvent> events_;
  std::vector<ConnectionId> ids_added_;
  std::vector<ConnectionId> ids_retired_;
};

}  // namespace tarnbeck::quic

// Mixes every byte: a client picks the id its first packets carry.
template <>
struct std::hash<tarnbeck::quic::ConnectionId> {
  std::size_t operator()(const tarnbeck::quic::ConnectionId& id) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325u ^ id.size();
    for (const std::uint8_t b : id.bytes()) h = (h ^ b) * 0x100000001b3u;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
