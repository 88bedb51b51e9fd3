// OVERVIEW: the interfaces between the swarm (core/p2p/swarm.h) and the transports it carries.
//
// A transport turns multiaddresses into connections. There are two kinds of connection, and a
// transport hands out one or the other:
//
//  * RawConnection: a plain, unauthenticated byte stream (TCP). The swarm upgrades it itself:
//    multistream-select "/noise", the Noise XX handshake that proves the remote peer id, then
//    multistream-select "/yamux/1.0.0" and a Yamux session.
//  * MuxedConnection: a connection that is already secured and multiplexed, with an
//    authenticated remote peer id (QUIC: TLS 1.3 with identity certificates, native streams).
//    The swarm uses it as it is.
//
// The swarm offers every listen and dial address to its transports in the order they were added
// (TCP first, then QUIC); the first whose handles() accepts the address gets it.
//
// Streams, connections and listeners are used from coroutines. Unless an implementation says
// otherwise, each object may be used by one reader and one writer at a time (a Stream: one
// read_some and one write may be pending together), and callers may call from any executor:
// implementations hop to their own strand internally. No operation throws; failures come back as
// Error values. The Errc codes used: kIo (the operating system or the peer broke the connection),
// kProtocol (the peer broke a protocol), kTimeout, kCancelled (closed locally), kInvalidInput (an
// address the transport cannot use).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::p2p {

namespace asio = boost::asio;

// A reliable, ordered, bidirectional byte stream: a TCP socket, a Yamux stream, a QUIC stream.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into |buf| (REQUIRES: !buf.empty()) and returns how many; 0 means the
  // remote side finished writing (end of stream). Errors: kIo (connection lost, stream reset by
  // the remote), kCancelled (reset or closed locally), kProtocol.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Writes all of |data|; returns once it is handed to the layer below (which may buffer it
  // subject to flow control). Errors as read_some; writing after close_write is kCancelled.
  virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) = 0;

  // Half-closes: this side writes no more and the remote reads end of stream once it has read
  // everything before it. Reading stays possible.
  virtual asio::awaitable<Result<void>> close_write() = 0;

  // Aborts both directions at once; pending and later operations fail with kCancelled. Safe to
  // call more than once and from the destructor.
  virtual void reset() = 0;

  // Reads nothing more and asks the remote to stop sending, with |code| where the transport
  // carries one (QUIC's STOP_SENDING); writing goes on. Transports without it ignore the call.
  virtual void stop_reading(std::uint64_t code) { (void)code; }
};

// Reads exactly |buf.size()| bytes. Errors: those of read_some, or kIo "unexpected end of stream".
asio::awaitable<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf);

// A connection that is secured and multiplexed, with an authenticated remote peer (QUIC, or a
// TCP connection after the swarm's Noise and Yamux upgrade).
class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;

  // The peer proven by the security handshake. Never changes.
  virtual const PeerId& remote_peer() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  // For a dialled connection the dialled address (without /p2p), for an accepted one the
  // address the remote connected from.
  virtual const Multiaddr& remote_addr() const = 0;

  // Opens a new outbound stream. Errors: kCancelled or kIo when the connection is closed,
  // kUnavailable when the stream limit is reached.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream() = 0;
  // Waits for the remote's next stream. Errors: kCancelled or kIo once the connection is closed
  // (by either side); after that error it never yields a stream again.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> accept_stream() = 0;

  // Closes the connection and every stream on it; pending operations fail. Idempotent.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Completes once the connection has closed (either side), with the reason: success for a local
  // close, else the error that ended it.
  virtual asio::awaitable<Result<void>> wait_closed() = 0;
};

// A plain byte stream that still needs security and multiplexing (TCP).
struct RawConnection {
  std::unique_ptr<Stream> stream;
  Multiaddr local_addr;
  Multiaddr remote_addr;
};

// What a transport yields for a dial or an accepted connection.
using TransportConnection = std::variant<RawConnection, std::shared_ptr<MuxedConnection>>;

// What a listener reports, in order. NewAddress comes once per address the listener can be
// reached at (with the port actually bound); Closed comes once and is the last event.
struct ListenerEvent {
  struct NewAddress {
    Multiaddr addr;
  };
  struct ExpiredAddress {
    Multiaddr addr;
  };
  struct Incoming {
    TransportConnection connection;
    Multiaddr local_addr;
    Multiaddr send_back_addr;
  };
  // An inbound attempt that failed before it became a connection (for QUIC, a failed handshake).
  struct IncomingError {
    Multiaddr local_addr;
    Multiaddr send_back_addr;
    Error error;
  };
  // A non-fatal error of the listener itself; the listener stays open.
  struct ListenerError {
    Error error;
  };
  struct Closed {
    std::optional<Error> reason;  // nothing for a close that was asked for
  };
  std::variant<NewAddress, ExpiredAddress, Incoming, IncomingError, ListenerError, Closed> event;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next event. After Closed has been returned, every further call returns Closed again.
  virtual asio::awaitable<ListenerEvent> next_event() = 0;
  // Stops listening; next_event then yields Closed with no reason. Idempotent.
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // A short name for logs ("tcp", "quic").
  virtual std::string_view name() const = 0;
  // Whether this transport takes the address (its shape, not whether it is reachable). The swarm
  // offers each address to its transports in order and uses the first that takes it.
  virtual bool handles(const Multiaddr& addr) const = 0;

  // Starts listening. Errors: kInvalidInput (address not taken), kIo (bind failed: port in use,
  // no such interface).
  virtual asio::awaitable<Result<std::unique_ptr<Listener>>> listen(const Multiaddr& addr) = 0;

  // Connects to |addr| (which may end in /p2p/<id>). A transport that authenticates the remote
  // itself (QUIC) fails with kProtocol when |expected| is given and the proven peer differs; for
  // a RawConnection the swarm makes that check after its Noise handshake. The swarm bounds the
  // whole attempt, upgrade included, by its connection time-out; a transport need not time out
  // on its own. Errors: kInvalidInput (address not taken), kIo (refused, unreachable), kProtocol.
  virtual asio::awaitable<Result<TransportConnection>> dial(const Multiaddr& addr,
                                                            std::optional<PeerId> expected) = 0;
};

}  // namespace tarnbeck::p2p
