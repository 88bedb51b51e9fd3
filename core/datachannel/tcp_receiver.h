// OVERVIEW: the TCP listener of the data channel and the handling of one TCP stream.
//
// start_tcp_data_channel_listener binds "0.0.0.0:0" with the channel's TCP preset and starts the
// accept loop; each accepted connection (Nagle off) gets a task of its own running
// receive_tcp_data_stream, whose error text is logged at warning level as
// "[TcpDataChannel] connection handler error: {}". A stream:
//   1. header; a read failure ends it unanswered: "tcp handshake: {reader error}", and so does
//      a header not complete within the receiver's header time-out: "tcp handshake: header
//      read timed out";
//   2. admission (stream_admission.h): a stream that is not bound to the initiator of a live,
//      offered transfer ends unanswered and nothing past its header is read:
//      "tcp stream refused: {why}";
//   3. "[TcpDataChannel] connection {index}/{count} for transfer {id}", then the frames
//      (data_stream.h); a frame read failure ends it unanswered: "tcp read frame: {error}",
//      and so does a read that gets no byte for the receiver's idle time-out ("tcp read frame:
//      stream idle for {ms} ms") or the end of the transfer meanwhile;
//   4. the reply, the end of the sending direction, "[TcpDataChannel] connection done: {n}
//      chunks for {id}". A write failure: "tcp write response: {}".
// Accept failures are logged ("[TcpDataChannel] accept error: {}") and retried after 1 second.
//
// Threading: the accept loop and every connection run on strands of the given executor; the
// receiver state is shared between them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/datachannel/data_stream.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/stream_admission.h"
#include "core/node/peer_gate.h"

namespace tarnbeck::datachannel {

// A sender writes its header as soon as it has connected; a connection that has not delivered
// it by then holds a task and a socket for nothing and is closed.
inline constexpr std::chrono::milliseconds kHeaderReadTimeout{30000};

// What every listener and connection of the receiver shares.
struct DataChannelReceiver {
  explicit DataChannelReceiver(std::shared_ptr<ReceiverTransfers> t,
                               std::shared_ptr<p2p::PeerGate> g = nullptr)
      : transfers(std::move(t)),
        gate(std::move(g)),
        frame_budget(std::make_shared<FrameBudget>(transfers->inflight_budget())) {}
  std::shared_ptr<ReceiverTransfers> transfers;
  // The node's peer gate: a QUIC connection from a peer it does not admit is closed at once.
  std::shared_ptr<p2p::PeerGate> gate;
  // The payload memory all streams of every transfer hold at once: the in-flight budget, for
  // the whole process (the agent runs one receiver).
  std::shared_ptr<FrameBudget> frame_budget;
  StreamAdmission admission;
  // How long a TCP connection may take to deliver its whole header.
  std::chrono::milliseconds header_timeout = kHeaderReadTimeout;
  // How long a stream's read may wait for a byte once its header is in (TCP and QUIC alike).
  std::chrono::milliseconds idle_timeout = kStreamIdleTimeout;
  // The least rate the frames of a peer's streams together must come at, after the grace (TCP
  // and QUIC alike).
  std::uint64_t min_frame_rate = kMinFrameRate;
  std::chrono::milliseconds frame_rate_grace = kFrameRateGrace;

  // The bounds of an admitted stream of |offered|, stopped through |stop|.
  StreamBounds bounds_for(const OfferedTransfer& offered, std::shared_ptr<StreamStop> stop) const {
    StreamBounds bounds;
    bounds.peer = offered.initiator_peer_id;
    bounds.idle_timeout = idle_timeout;
    bounds.min_frame_rate = min_frame_rate;
    bounds.frame_rate_grace = frame_rate_grace;
    bounds.stop = std::move(stop);
    return bounds;
  }
};

struct TcpDataChannelListener {
  boost::asio::ip::tcp::endpoint address;  // the bound address (any IPv4 address, its port)
  TaskHandle<void> accept_task;            // dropping it stops the accept loop
};

// Binds the listener (4 MiB buffers, backlog 64) and starts its accept loop on |ex|; logs
// "[TcpDataChannel] Listener started on {}". Errors: "tcp data-channel socket: {}",
// "tcp data-channel bind: {}", "tcp data-channel listen: {}", "tcp local_addr: {}".
Result<TcpDataChannelListener> start_tcp_data_channel_listener(
    const boost::asio::any_io_executor& ex, std::shared_ptr<DataChannelReceiver> receiver);

// Handles one accepted connection: one stream, as the overview says.
boost::asio::awaitable<Result<void>> receive_tcp_data_stream(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<DataChannelReceiver> receiver);

}  // namespace tarnbeck::datachannel
