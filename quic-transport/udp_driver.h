// OVERVIEW: the Asio driver of QUIC connections: the only owner of sockets and timers.
//
// A QuicEndpoint owns one NatAwareUdpSocket and every connection on it. It receives datagrams,
// routes them by destination connection id, accepts new inbound connections (when serving),
// sends what connections produce and runs their timers. A ConnState pairs an I/O-free
// quic::Connection with its timer and the waiters of the streams on it.
//
// Threading: an endpoint and its connections run on the endpoint's strand (one per transport),
// except the inbound connections of an endpoint told to drive them elsewhere
// (drive_inbound_on): each of those runs on a strand of its own on the connection threads
// (connection_pool_executor), so the packet work of several connections runs at once. The
// endpoint's strand then only routes each received datagram, as a copy posted to its
// connection's strand in arrival order; such a connection sends on the shared socket itself
// (NatAwareUdpSocket::send_datagrams_now) and waits for room there on the endpoint's strand.
// Once its driver runs, a ConnState is touched on its own strand only; the objects that leave
// this file (QuicConnection, QuicStream, both in the p2p interfaces) hop onto that strand in
// every call, so their users may call from any executor (and run cheapest on that strand).
// The receive loop's feeding of a batch to connections on the endpoint's strand runs on
// several threads at once (the process's kept helper threads of core/base/parallel_for.h),
// each connection's datagrams by one thread in arrival order, while the strand waits for it.
//
// Senders are not trusted before their handshake completes. A serving endpoint keeps at most
// EndpointSettings::max_half_open handshakes under way, and max_half_open_per_source from one
// source (fewer as places run out: at most half of those still free); past
// retry_above_half_open it keeps nothing for a new client until the client has answered a Retry
// from its address (a token sealed with the endpoint's own random key). The handshakes of
// clients that answered a Retry count in a pool of their own, so clients that never did cannot
// hold the places of one that did. In that pool a source is its address (IPv6: its /64) while
// the pool is less than half full, and its network (IPv4 /24, IPv6 /48) from then on; a client
// there that finds no room is never turned away while the pool holds anything: it takes the
// place of its own source's oldest handshake when its source holds its share, else (the pool
// full) of the oldest handshake of the source that holds the most. A source that sends more
// thus only cuts short its own handshakes, and one that holds nothing always gets in. The
// copies posted to connections on strands of their own are bounded per connection and per
// endpoint; datagrams beyond are dropped, as a full socket buffer would.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "core/peer/transport.h"
#include "quic-transport/connection.h"
#include "quic-transport/nat_udp_socket.h"

namespace tarnbeck::quic {

using Strand = asio::strand<asio::any_io_executor>;

class QuicEndpoint;

// The connection threads: the executor of connections that run on strands of their own. The
// threads are started on first use and last as long as the process.
asio::any_io_executor connection_pool_executor();

// One connection and its driving state. Lives while the endpoint drives it or a handle holds it.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(Strand strand, std::unique_ptr<Connection> core, Path path);

  // Something changed for the driver (new input, a write, a read that opens flow control): it
  // sends what is due and re-arms its timer.
  void wake();
  // Makes sure the expiry timer fires no later than |deadline|. An armed timer that fires
  // earlier stays as it is: it wakes the driver, which then finds the real deadline and arms
  // again. So the system timer is touched when the deadline moves closer, not on every event.
  void arm_expiry(asio::steady_timer::time_point deadline);
  // Wakes every waiter (handshake, streams, accept) so it re-checks its condition.
  void notify();
  // Waits for the next notify().
  asio::awaitable<void> changed();
  // Why the connection ended, for the reads and writes it cut short: its close reason, or
  // kCancelled "connection closed" for a local close.
  Error closed_error() const;

  Strand strand;
  std::unique_ptr<Connection> core;
  Path path;
  std::weak_ptr<QuicEndpoint> endpoint;
  asio::steady_timer timer;  // the connection's expiry (loss detection, acks, pacing, idle)
  asio::steady_timer kick;   // never expires: the driver waits on it, wake() cancels it
  asio::steady_timer waiters;
  asio::steady_timer::time_point armed = asio::steady_timer::time_point::max();
  bool expired = false;  // the expiry timer fired: the driver runs the connection's timers
  bool dirty = false;
  bool finished = false;  // the driver has ended; the connection is gone from the endpoint
  std::atomic<bool> closed{false};  // mirrors core->is_closed() for other threads
  std::deque<std::int64_t> inbound_streams;
  // UDP traffic of this connection: datagrams and the socket calls that carried them (a call
  // carries several datagrams when batched or segmented).
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_ios = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_ios = 0;
  // A connection on a strand of its own: datagrams copied to it and not yet fed there, and those
  // dropped because its queue (or the endpoint's) was full. Written by the endpoint's strand and
  // by its own; read from anywhere.
  std::atomic<std::size_t> posted_datagrams{0};
  std::atomic<std::uint64_t> dropped_datagrams{0};
  // An inbound connection whose handshake is under way: the source it counts against and
  // whether its Initial brought a valid Retry token, which decides its pool (the endpoint's
  // strand only). Reset once the handshake completed or the connection ended.
  std::optional<asio::ip::address> half_open_source;
  bool half_open_validated = false;
  std::uint64_t half_open_order = 0;  // when it was let in: older ones are given up first
  bool handshake_reported = false;    // the driver told the endpoint the handshake completed
};

// A connection's statistics together with its UDP traffic.
struct QuicConnectionStats {
  ConnectionStats conn;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_ios = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_ios = 0;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // |serve|: accept inbound connections. The socket must belong to |strand|'s executor.
  QuicEndpoint(Strand strand, std::shared_ptr<NatAwareUdpSocket> socket,
               std::shared_ptr<const EndpointSettings> settings, bool serve);
  ~QuicEndpoint();

  // Starts receiving. Call once, on the strand.
  void start();
  // Inbound connections accepted from now on run on strands of their own on |ex| (call
  // before start(), on the strand).
  void drive_inbound_on(asio::any_io_executor ex) { inbound_exec_ = std::move(ex); }
  // On |state|'s strand: takes the connection ids it issued and retired into the endpoint's
  // routing (at once on the endpoint's strand, else posted there in order).
  void publish_ids(const std::shared_ptr<ConnState>& state);
  const std::shared_ptr<NatAwareUdpSocket>& socket() const { return socket_; }
  const udp::endpoint& local_endpoint() const { return local_; }
  const std::shared_ptr<const EndpointSettings>& settings() const { return settings_; }
  Strand strand() const { return strand_; }

  // Starts a client connection (handshake under way). Errors: kInvalidInput when the endpoint
  // refuses the remote address (family mismatch), kInternal.
  Result<std::shared_ptr<ConnState>> connect(const udp::endpoint& remote,
                                             std::optional<p2p::PeerId> expected,
                                             std::uint32_t version);
  // The next inbound connection attempt (handshake under way); nothing once the endpoint stops
  // accepting.
  asio::awaitable<std::optional<std::shared_ptr<ConnState>>> next_inbound();
  // No more inbound connections; the socket closes once the last connection has ended.
  void stop_accepting();
  // Closes every connection (with |code| and |reason|) and the socket.
  void close(std::uint64_t code = 0, std::string reason = {});
  bool accepting() const { return serve_ && !stopped_; }
  bool closed() const { return closed_; }
  std::size_t connection_count() const { return conns_.size(); }

  // What became of the Initials that would have opened a connection (on the strand).
  struct InitialCounts {
    std::uint64_t accepted = 0;  // a connection was made
    std::uint64_t retried = 0;   // answered with a Retry, nothing kept
    std::uint64_t dropped = 0;   // over a half-open cap, or a Retry token that did not verify
    // Handshakes given up under way to make room for a client that answered a Retry (each of
    // those Initials is counted as accepted as well).
    std::uint64_t displaced = 0;
  };
  const InitialCounts& initial_counts() const { return initials_; }
  // Inbound connections whose handshake is under way, of both pools (on the strand).
  std::size_t half_open_count() const { return unvalidated_.total + validated_.total; }
  // Datagrams copied to connections on strands of their own, not yet fed (from anywhere).
  std::size_t posted_datagrams() const { return posted_total_->load(); }

 private:
  friend asio::awaitable<void> drive_connection(std::shared_ptr<ConnState> state);
  friend asio::awaitable<void> receive_loop(std::shared_ptr<QuicEndpoint> self);
  void adopt(const std::shared_ptr<ConnState>& state);
  void sync_ids(ConnState& state);
  void forget(const std::shared_ptr<ConnState>& state);
  void maybe_close_socket();
  // Whether the Initial |datagram| from |source|, for no known connection, may open one; sets
  // |original_id| when it returns a valid Retry token. Answers with a Retry where the address
  // must be validated first. Sets |displace| to the handshake whose place the new one takes
  // (give it up with displace() once the new connection is made).
  bool admit_initial(std::span<const std::uint8_t> datagram, const udp::endpoint& source,
                     Timestamp now, std::optional<ConnectionId>& original_id,
                     std::shared_ptr<ConnState>& displace);
  void count_half_open(ConnState& state, bool validated);
  // Gives up the handshake of |state| (a half-open connection of the validated pool): its place
  // is free at once, the connection closes on its strand unless its handshake completed
  // meanwhile.
  void displace(const std::shared_ptr<ConnState>& state);
  // The connection's handshake is over (completed, or the connection ended): it no longer
  // counts as half-open. On the endpoint's strand.
  void settle_half_open(ConnState& state);
  // From |state|'s strand: its handshake completed.
  void handshake_completed(const std::shared_ptr<ConnState>& state);
  // Runs |fn| on |state|'s strand: here when it is the endpoint's, else posted there.
  void on_connection_strand(const std::shared_ptr<ConnState>& state,
                            void (*fn)(const std::shared_ptr<ConnState>&));

  Strand strand_;
  std::shared_ptr<NatAwareUdpSocket> socket_;
  std::shared_ptr<const EndpointSettings> settings_;
  udp::endpoint local_;
  bool serve_;
  bool stopped_ = false;
  bool closed_ = false;
  std::unordered_map<ConnectionId, std::shared_ptr<ConnState>> by_id_;
  std::set<std::shared_ptr<ConnState>> conns_;
  std::deque<std::shared_ptr<ConnState>> inbound_;
  asio::steady_timer inbound_changed_;
  std::optional<asio::any_io_executor> inbound_exec_;
  // Half-open inbound connections, in total, per source (IPv6: per /64) and per network (IPv4
  // /24, IPv6 /48), in two pools: those whose Initial brought a valid Retry token (the client
  // proved that it receives at its address) and the others. Neither pool's places can be taken
  // by the other's.
  struct HalfOpenPool {
    std::size_t total = 0;
    std::map<asio::ip::address, std::size_t> by_source;
    std::map<asio::ip::address, std::size_t> by_network;
    // The connections in the order they were let in (the validated pool only).
    std::map<std::uint64_t, std::shared_ptr<ConnState>> by_age;
  };
  // The most places one source may hold in |pool| now.
  std::size_t source_share(const HalfOpenPool& pool) const;
  bool has_room(const HalfOpenPool& pool, const asio::ip::address& key) const;
  // For a client from |source| that answered a Retry: true when it may have a place in the
  // validated pool, with |displace| set when it takes the place of another handshake.
  bool admit_validated(const asio::ip::address& source, std::shared_ptr<ConnState>& displace);
  HalfOpenPool unvalidated_;
  HalfOpenPool validated_;
  std::uint64_t half_open_admitted_ = 0;
  InitialCounts initials_;
  // Seals this endpoint's Retry tokens: random, never leaves the process.
  std::array<std::uint8_t, 32> retry_secret_{};
  std::shared_ptr<std::atomic<std::size_t>> posted_total_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// Waits until the handshake of |state| completes. Errors: kTimeout "Handshake with the remote
// timed out." after |timeout| (the connection is then closed), or the connection's own error
// (kProtocol for TLS and identity failures). Runs on the strand.
asio::awaitable<Result<void>> wait_handshake(std::shared_ptr<ConnState> state,
                                             std::chrono::milliseconds timeout);

// The p2p-facing connection over a ConnState whose handshake completed.
class QuicConnection final : public p2p::MuxedConnection,
                             public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<ConnState> state, std::shared_ptr<QuicEndpoint> endpoint,
                 p2p::Multiaddr local, p2p::Multiaddr remote);
  ~QuicConnection() override;

  const p2p::PeerId& remote_peer() const override { return peer_; }
  const p2p::Multiaddr& local_addr() const override { return local_; }
  const p2p::Multiaddr& remote_addr() const override { return remote_; }
  asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> open_stream() override;
  asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> accept_stream() override;
  void close() override;
  // Closes with application error |code| and |reason| for the peer.
  void close(std::uint64_t code, std::string reason);
  bool is_closed() const override;
  asio::awaitable<Result<void>> wait_closed() override;

  const udp::endpoint& remote_endpoint() const { return state_->path.remote; }
  asio::awaitable<QuicConnectionStats> stats();

 private:
  std::shared_ptr<ConnState> state_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  p2p::PeerId peer_;
  p2p::Multiaddr local_;
  p2p::Multiaddr remote_;
};

}  // namespace tarnbeck::quic
