// OVERVIEW: the sending side of a QUIC data channel: the sender's UDP sockets, the pool of QUIC
// connections of one transfer, and one writer per connection.
//
// prepare_sender_endpoints runs before the Initiate: it binds the sender's UDP sockets ("0.0.0.0",
// a port of the system's choice, buffers sized as "sender"), learns each socket's public address
// by STUN and builds a client QUIC endpoint on it. Layout "per-connection" (one socket per
// connection, 1 to 32) unless TARNBECK_QUIC_PER_CONNECTION_SOCKETS is "0"; a per-connection
// preparation that fails, or of which STUN mapped only some sockets, falls back to one shared
// socket. The addresses to advertise (every socket's interface addresses and its STUN mapping)
// go into the Initiate, so the receiver may punch towards them.
//
// connect_data_channel opens the pool: it picks the offered address that answers (probing them
// all at once from the first socket when there are several), opens the connections (the QUIC
// client presents this agent's identity certificate and accepts only the receiver's), one
// bidirectional stream each, and writes each stream's header with the number of connections
// that opened. A connection that fails after the first opened is logged and left out: the pool
// goes on with those that opened. The pool can open each of its connections again later (the
// same socket, address and header).
//
// spawn_quic_sender_tasks starts one writer per connection, fed by a bounded queue each, and a
// collector, with the same contract as spawn_tcp_sender_tasks (tcp_sender.h); its texts are
// "conn[{i}] ..." and the collector's "conn[{i}]: {}". A writer closes its connection with
// "done" after the reply (its statistics logged first: "[DataChannel] conn[{i}] stats: ..."),
// with "response-timeout" when no reply came, and plainly when the stream went or the writer
// was let go.
//
// SenderEndpoints is the owner of the sockets: the last holder closes them (the pool and every
// writer hold it).
//
// Threading: every endpoint runs on a strand of its own on the QUIC connection threads
// (quic::connection_pool_executor), so the connections of a pool do their packet work at once;
// the operations may be called from any executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/datachannel/connection_writer.h"
#include "core/datachannel/stun_client.h"
#include "core/peer/peer_id.h"
#include "core/peer/transport.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "quic-transport/quic_config.h"
#include "quic-transport/udp_driver.h"

namespace tarnbeck::datachannel {

inline constexpr std::chrono::seconds kPrepareDeadline{20};
inline constexpr std::chrono::seconds kConnectDeadline{20};
inline constexpr std::chrono::seconds kProbeDeadline{8};
inline constexpr std::uint32_t kMaxSenderSockets = 32;

enum class SocketLayout : std::uint8_t { kShared, kPerConnection };
std::string_view layout_name(SocketLayout layout);  // "shared", "per-connection"

struct SenderEndpoint {
  std::shared_ptr<quic::QuicEndpoint> endpoint;
  std::uint16_t local_port = 0;
  std::optional<boost::asio::ip::udp::endpoint> stun_addr;
  std::vector<boost::asio::ip::udp::endpoint> candidates;
};

// The sender's sockets; closes every endpoint when the last holder lets go.
class SenderEndpoints {
 public:
  SenderEndpoints(std::vector<SenderEndpoint> endpoints, SocketLayout layout)
      : endpoints_(std::move(endpoints)), layout_(layout) {}
  ~SenderEndpoints();
  SenderEndpoints(const SenderEndpoints&) = delete;
  SenderEndpoints& operator=(const SenderEndpoints&) = delete;

  const std::vector<SenderEndpoint>& endpoints() const { return endpoints_; }
  SocketLayout layout() const { return layout_; }
  // Hands the endpoints over without closing them.
  std::vector<SenderEndpoint> release();
  // Closes and forgets the endpoints from |keep| on.
  void truncate(std::size_t keep);

 private:
  std::vector<SenderEndpoint> endpoints_;
  SocketLayout layout_;
};

struct PreparedSenders {
  std::shared_ptr<SenderEndpoints> endpoints;
  // Every endpoint's candidates, repeats removed, in endpoint then candidate order.
  std::vector<boost::asio::ip::udp::endpoint> addrs;
};

// One socket, as the overview says. Errors: "bind: {}", "endpoint: {}".
boost::asio::awaitable<Result<SenderEndpoint>> create_sender_socket(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun);

// One preparation attempt. Errors: "per-connection sockets require 1..=32 connections", those
// of create_sender_socket.
boost::asio::awaitable<Result<PreparedSenders>> prepare_sender_sockets(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun,
    SocketLayout layout, std::uint32_t requested_count);

// The preparation with its layout fallback, each attempt bounded by kPrepareDeadline ("Data
// channel preparation timed out (including DNS/STUN)"). Logs "[DataChannel] Sender endpoints
// prepared: layout={} sockets(port, stun)={} addrs={}".
boost::asio::awaitable<Result<PreparedSenders>> prepare_sender_endpoints(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun,
    bool per_connection, std::uint32_t requested_count);

// One endpoint on a fresh socket in the shared layout, without STUN. Errors: "Client endpoint
// bind: {}", "Client endpoint: {}".
boost::asio::awaitable<Result<PreparedSenders>> fresh_sender_endpoint(
    std::shared_ptr<const quic::EndpointSettings> settings);

struct QuicChannelConnection {
  std::shared_ptr<quic::QuicConnection> connection;
  std::unique_ptr<p2p::Stream> stream;
};

struct QuicDataChannel {
  std::vector<QuicChannelConnection> connections;  // in connection-index order
  std::shared_ptr<SenderEndpoints> owner;
  // Opens a connection of the pool again (from its socket, to the selected address, the same
  // header); none for a channel that cannot.
  LinkOpener reopen;
};

// Opens min(requested_count, offered_count) connections to the first answering address of
// |addrs| for |transfer_id|, as the overview says, and writes their headers. Logs
// "[DataChannel] selected {} of {} candidate(s)", a warning "[DataChannel] connection {}/{}
// failed ({}), continuing with the others" for each connection left out, then
// "[DataChannel] Pool connected: {n} connections in {elapsed}" and "[DataChannelSockets]
// transfer_id={} layout={} connections={} socket_count={} local_ports={}".
// Errors: "data channel offer has zero connections", "data channel offer has no addresses",
// "not enough prepared data-channel sockets", "{addr}: timed out", "{addr}: {}", "no reachable
// data-channel address", the first connection's error ("connect[{i}]: {}", "connect[{i}]
// handshake: {}", "open_bi[{i}]: {}") when none opened, "write[{i}]: {}".
// Not bounded in time: callers bound it (kConnectDeadline).
boost::asio::awaitable<Result<QuicDataChannel>> connect_data_channel(
    std::vector<boost::asio::ip::udp::endpoint> addrs, std::shared_ptr<SenderEndpoints> owner,
    std::uint32_t requested_count, std::uint32_t offered_count, std::string transfer_id,
    p2p::PeerId receiver);

// Starts the writers over |channel| on |ex| (connection_writer.h): a connection whose stream goes
// is opened again through channel.reopen and sends its chunks once more through |refetch|.
transfer::DataChannelSenders spawn_quic_sender_tasks(const boost::asio::any_io_executor& ex,
                                                     QuicDataChannel channel,
                                                     std::optional<transfer::ChunkKey> key,
                                                     std::uint64_t queue_depth,
                                                     std::shared_ptr<BlockingPool> pool,
                                                     transfer::ChunkRefetch refetch = {},
                                                     ReopenPolicy policy = {});

}  // namespace tarnbeck::datachannel
