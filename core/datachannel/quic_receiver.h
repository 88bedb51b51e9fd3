// OVERVIEW: the QUIC listener of the data channel and the handling of one QUIC connection.
//
// start_quic_data_channel_listener builds a QUIC endpoint on the channel's UDP socket (bound,
// buffers sized, STUN done) and starts run_data_channel_listener on it: each incoming
// connection gets a task of its own running handle_data_channel_connection:
//   1. the handshake; a failure is logged at debug level "[DataChannel] Incoming connection
//      failed: {}" and ends the connection;
//   2. the peer id of the client certificate must be admitted by the peer gate, else the
//      connection is closed at once and nothing is read from it;
//   3. receive_quic_data_stream; its error text is logged at warning level as
//      "[DataChannel] Connection handler error: {}".
// A connection carries one bidirectional stream:
//   1. accept it ("accept_bi: {}");
//   2. its header ("read handshake: {}"; no reply);
//   3. the stream must be bound to its transfer's initiator: the certificate's peer id is the
//      initiator of the live, offered transfer (check_quic_stream), else the connection is
//      closed unanswered and nothing past the header is read ("stream refused: {}");
//   4. "[DataChannel] Connection {index}/{count} for transfer {id}" and "[DataChannelPeerSocket]
//      transfer_id={id} conn={index} remote_addr={addr}", then the frames (data_stream.h);
//      a frame read failure ends it unanswered: "read frame: {}";
//   5. a failed frame ends the reading: the stream's reading is stopped with application code 1
//      (the sender's writes fail at once);
//   6. the reply ("write response: {}"), the end of the sending direction, a wait of at most
//      10 seconds for the peer to close, "[DataChannel] Connection {index}/{count} done: {n}
//      chunks for {id}".
// When the endpoint stops accepting, the loop logs "[DataChannel] Listener stopped" and ends.
//
// Threading: the endpoint and the accepting task run on a strand of their own on the QUIC
// connection threads (quic::connection_pool_executor), not on the executor given; each
// connection, and its stream handling, runs on a strand of its own there, so the connections
// of a pool read, open and hand on their chunks at once; the receiver state is shared between
// them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/datachannel/tcp_receiver.h"
#include "quic-transport/quic_config.h"
#include "quic-transport/udp_driver.h"

namespace tarnbeck::datachannel {

inline constexpr std::chrono::seconds kPeerCloseWait{10};

// A running listener. Destroying it stops the listener: the endpoint closes its connections
// (application code 0, reason "shutdown") and then its socket (its receive loop ends with it),
// and the accept loop ends.
struct QuicDataChannelListener {
  QuicDataChannelListener(boost::asio::ip::udp::endpoint local,
                          std::shared_ptr<quic::QuicEndpoint> endpoint,
                          TaskHandle<void> accept_task);
  QuicDataChannelListener(QuicDataChannelListener&&) noexcept = default;
  QuicDataChannelListener& operator=(QuicDataChannelListener&&) = delete;
  ~QuicDataChannelListener();

  boost::asio::ip::udp::endpoint local;          // the bound address of the UDP socket
  std::shared_ptr<quic::QuicEndpoint> endpoint;  // accepts the incoming connections
  TaskHandle<void> accept_task;                  // dropping it stops the accept loop
};

// Builds the endpoint on |socket| with |settings| (new_data_channel_endpoint) and starts its
// accept loop (on the connection threads, as the overview says). Errors: "Failed to get local addr:
// {}", "Failed to create data channel endpoint: {}". REQUIRES: |socket| is open and bound; nothing
// else reads from it afterwards.
Result<QuicDataChannelListener> start_quic_data_channel_listener(
    boost::asio::ip::udp::socket socket, std::shared_ptr<const quic::EndpointSettings> settings,
    std::shared_ptr<DataChannelReceiver> receiver);

}  // namespace tarnbeck::datachannel
