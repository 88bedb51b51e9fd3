// OVERVIEW: the Swarm: listening, dialling, upgrading and keeping connections to peers, opening
// and accepting negotiated streams on them, and reporting what happens as SwarmEvents.
//
// Transports plug in through transport.h: a RawConnection (TCP) is upgraded here with
// multistream-select, Noise ("/noise") and Yamux ("/yamux/1.0.0"); a MuxedConnection (QUIC) is
// used as it is. Every connection attempt, inbound or outbound, must complete (transport connect
// plus the security and multiplexing handshakes) within the connection time-out (10 s). A
// connection with no open stream is closed once it has been idle for the idle time-out (120 s).
//
// Protocols are served by registering a StreamHandler per protocol id; inbound streams are
// negotiated with multistream-select against the registered ids and handed to the handler.
//
// Coroutine note: g++ 12 miscompiles a class-type temporary passed as a coroutine argument inside
// a co_await expression, so this code names such values before awaiting.
//
// Threading: the swarm's state lives on its strand (executor()). Call every member function from
// a coroutine or handler running on that strand, and do not destroy the swarm before shutdown()
// has been called and its executor has run out of work. Event sinks are awaited on the strand;
// while a sink waits, the task that produced the event waits too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/p2p/event_queue.h"
#include "core/p2p/noise.h"
#include "core/p2p/observed_addrs.h"
#include "core/p2p/yamux.h"
#include "core/peer/identity_key.h"
#include "core/peer/transport.h"

namespace tarnbeck::p2p {

struct SwarmConfig {
  std::chrono::milliseconds connection_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Longest wait for the protocol negotiation of one stream.
  std::chrono::milliseconds negotiation_timeout{std::chrono::seconds(10)};
  YamuxConfig yamux;
  // Peers whose addresses are remembered for later dials (the least recently used go first).
  std::size_t address_book_peers = 100;
  std::size_t addresses_per_peer = 16;
};

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

enum class ConnectionEndpoint { kDialer, kListener };

// Why a stream could not be opened or an exchange failed. The names are those used in failure
// texts: "DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "Io(...)".
enum class StreamFailure { kDialFailure, kTimeout, kConnectionClosed, kUnsupportedProtocols, kIo };
std::string stream_failure_text(StreamFailure kind, const Error& error);

struct SwarmEvent {
  struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    ConnectionEndpoint endpoint;
    Multiaddr remote_addr;  // dialled address, or the send-back address of an accepted connection
    Multiaddr local_addr;
    std::size_t established;  // connections to the peer, this one included
  };
  struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    Multiaddr remote_addr;
    std::size_t remaining;
    std::optional<Error> cause;  // nothing for a local close
  };
  struct IncomingConnection {
    Multiaddr local_addr;
    Multiaddr send_back_addr;
  };
  struct IncomingConnectionError {
    Multiaddr local_addr;
    Multiaddr send_back_addr;
    Error error;
  };
  struct OutgoingConnectionError {
    std::optional<PeerId> peer;
    Error error;
  };
  struct NewListenAddr {
    ListenerId listener;
    Multiaddr addr;
  };
  struct ExpiredListenAddr {
    ListenerId listener;
    Multiaddr addr;
  };
  struct ListenerClosed {
    ListenerId listener;
    std::vector<Multiaddr> addrs;
    std::optional<Error> reason;
  };
  struct ListenerError {
    ListenerId listener;
    Error error;
  };
  struct Dialing {
    PeerId peer;
  };
  struct NewExternalAddrCandidate {
    Multiaddr addr;
  };
  struct ExternalAddrConfirmed {
    Multiaddr addr;
  };
  struct ExternalAddrExpired {
    Multiaddr addr;
  };
  std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
               OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed,
               ListenerError, Dialing, NewExternalAddrCandidate, ExternalAddrConfirmed,
               ExternalAddrExpired>
      event;
};

// A stream on which a protocol has been agreed.
struct NegotiatedStream {
  std::unique_ptr<Stream> stream;
  std::string protocol;
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_addr;
};

struct OpenStreamResult {
  std::optional<NegotiatedStream> stream;  // set on success
  StreamFailure failure = StreamFailure::kIo;
  Error error;
};

// Serves one inbound stream. Runs as a task of its own on the swarm's strand.
using StreamHandler = std::function<asio::awaitable<void>(NegotiatedStream)>;
// Told of each connection as it is established (before the ConnectionEstablished event) and as it
// closes, on the swarm's strand. Either function may be empty.
struct ConnectionObserver {
  std::function<void(ConnectionId, const PeerId&, const Multiaddr& remote_addr)> established;
  std::function<void(ConnectionId, const PeerId&)> closed;
};

enum class DialCondition {
  kNotConnectedOrDialing,  // dial only when the peer has no connection and no dial in progress
  kAlways,
};

struct DialOptions {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;  // empty: the addresses known for the peer
  DialCondition condition = DialCondition::kNotConnectedOrDialing;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // |io| is the executor of the io_context the swarm and its connections run on; the swarm makes
  // its own strand on it, which its connections' multiplexers share (the request exchanges on
  // the swarm's strand then read and write their streams without a hop). Errors: kInternal when
  // the Noise identity cannot be made from |identity|.
  static Result<std::shared_ptr<Swarm>> create(asio::any_io_executor io,
                                               const Ed25519KeyPair& identity,
                                               SwarmConfig config = {});

  Swarm(asio::any_io_executor io, std::shared_ptr<const NoiseIdentity> noise, SwarmConfig config);

  // The strand every call must come from.
  const asio::strand<asio::any_io_executor>& executor() const { return strand_; }
  const PeerId& local_peer() const { return noise_->local_peer(); }
  const SwarmConfig& config() const { return config_; }

  // Transports are tried in the order they were added.
  void add_transport(std::shared_ptr<Transport> transport);
  void set_event_sink(EventSink<SwarmEvent> sink) { sink_ = std::move(sink); }
  // Registers |handler| for inbound streams of |protocol| (replacing an earlier one).
  void set_stream_handler(std::string protocol, StreamHandler handler);
  std::vector<std::string> protocols() const;
  void add_connection_observer(ConnectionObserver observer) {
    observers_.push_back(std::move(observer));
  }
  // The remote address of a live connection.
  std::optional<Multiaddr> connection_remote_addr(ConnectionId id) const;

  // Starts listening. The bound addresses arrive later as NewListenAddr events. Errors:
  // kInvalidInput when no transport takes the address, else the transport's error.
  asio::awaitable<Result<ListenerId>> listen(Multiaddr addr);
  // Stops a listener; a ListenerClosed event follows. False when there is no such listener.
  bool remove_listener(ListenerId id);
  // The addresses of the live listeners, in the order they were reported.
  std::vector<Multiaddr> listen_addrs() const;

  // Starts a dial and returns at once; the outcome arrives as ConnectionEstablished or
  // OutgoingConnectionError. Errors (the dial is not started): kInvalidInput "no addresses to
  // dial", kUnavailable "peer is already connected or being dialled" (the default condition),
  // kInvalidInput "cannot dial the local peer".
  Result<void> dial(DialOptions options);

  // Opens a stream to |peer| on an existing connection (dialling its known addresses first if it
  // has none) and negotiates the first of |protocols| the peer supports. With a single protocol
  // the stream is a LazySelectStream: the answer is read before the stream's first read, and a
  // refusal fails that read. REQUIRES: |protocols| is not empty.
  asio::awaitable<OpenStreamResult> open_stream(PeerId peer, std::vector<std::string> protocols);
  // The same on one given connection.
  asio::awaitable<OpenStreamResult> open_stream_on(ConnectionId connection,
                                                   std::vector<std::string> protocols);

  bool is_connected(const PeerId& peer) const;
  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  // Closes one connection; ConnectionClosed follows.
  void close_connection(ConnectionId id);

  // Remembers addresses of |peer| for dials that name no addresses.
  void add_peer_address(const PeerId& peer, const Multiaddr& addr);
  std::vector<Multiaddr> peer_addresses(const PeerId& peer) const;

  // Confirmed external addresses, which identify announces. add_external_address confirms an
  // address directly (the caller knows it is reachable); report_observed_address feeds a peer's
  // identify report into the candidate rule of ObservedAddrs. Both emit the events of
  // NewExternalAddrCandidate and ExternalAddrConfirmed as the state changes.
  asio::awaitable<void> add_external_address(Multiaddr addr);
  asio::awaitable<void> report_observed_address(PeerId observer, Multiaddr observer_addr,
                                                Multiaddr observed);
  std::vector<Multiaddr> external_addresses() const { return external_; }

  // Closes every listener and connection; later dials and listens fail. Idempotent.
  void shutdown();

 private:
  struct Connection;
  struct Listening;
  struct DialWait;

  asio::awaitable<void> emit(SwarmEvent e);
  Transport* transport_for(const Multiaddr& addr) const;

  static asio::awaitable<void> listener_loop(std::shared_ptr<Swarm> self, ListenerId id);
  static asio::awaitable<void> accept_incoming(std::shared_ptr<Swarm> self,
                                               ListenerEvent::Incoming in);
  static asio::awaitable<void> dial_task(std::shared_ptr<Swarm> self, DialOptions options);
  struct Attempt;
  // One connection attempt bounded by the connection time-out: a dial through |transport| when
  // the attempt holds no raw stream yet, then the upgrade of a raw stream.
  static asio::awaitable<Result<std::shared_ptr<MuxedConnection>>> run_attempt(
      std::shared_ptr<Swarm> self, std::shared_ptr<Attempt> a, Transport* transport,
      Multiaddr local, Multiaddr remote, bool dialer, std::optional<PeerId> expected);
  static asio::awaitable<void> attempt_task(std::shared_ptr<Swarm> self, std::shared_ptr<Attempt> a,
                                            Transport* transport, Multiaddr local, Multiaddr remote,
                                            bool dialer, std::optional<PeerId> expected);
  static asio::awaitable<Result<std::shared_ptr<MuxedConnection>>> upgrade(
      std::shared_ptr<Swarm> self, std::shared_ptr<Stream> raw, Multiaddr local, Multiaddr remote,
      bool dialer, std::optional<PeerId> expected);
  static asio::awaitable<void> connection_loop(std::shared_ptr<Swarm> self,
                                               std::shared_ptr<Connection> conn);
  static asio::awaitable<void> idle_loop(std::shared_ptr<Swarm> self,
                                         std::shared_ptr<Connection> conn);
  static asio::awaitable<void> serve_inbound(std::shared_ptr<Swarm> self,
                                             std::shared_ptr<Connection> conn,
                                             std::unique_ptr<Stream> stream);
  asio::awaitable<ConnectionId> add_connection(std::shared_ptr<MuxedConnection> muxed,
                                               ConnectionEndpoint endpoint);
  std::unique_ptr<Stream> track(const std::shared_ptr<Connection>& conn,
                                std::unique_ptr<Stream> stream);
  void finish_dial(const std::optional<PeerId>& peer, const Result<ConnectionId>& outcome);

  asio::any_io_executor io_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const NoiseIdentity> noise_;
  SwarmConfig config_;
  std::vector<std::shared_ptr<Transport>> transports_;
  EventSink<SwarmEvent> sink_;
  std::unordered_map<std::string, StreamHandler> handlers_;
  std::vector<ConnectionObserver> observers_;
  std::unordered_map<ListenerId, std::shared_ptr<Listening>> listeners_;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<DialWait>>> dialing_;
  std::unordered_map<PeerId, int> dial_count_;
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> address_book_;  // most recent last
  std::vector<Multiaddr> external_;
  ObservedAddrs observed_;
  ConnectionId next_connection_ = 1;
  ListenerId next_listener_ = 1;
  bool shut_down_ = false;
};

}  // namespace tarnbeck::p2p
