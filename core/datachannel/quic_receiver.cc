#include "core/datachannel/quic_receiver.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/base/async/on_strand.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/datachannel/data_stream.h"
#include "core/datachannel/quic_stats.h"
#include "core/datachannel/stream_admission.h"
#include "core/peer/multiaddr.h"
#include "core/protocols/byte_stream.h"
#include "quic-transport/nat_udp_socket.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr std::string_view kQuicReceiverLogTarget = "tarnbeck::datachannel";

asio::awaitable<void> wait_peer_close(std::shared_ptr<quic::QuicConnection> conn) {
  (void)co_await conn->wait_closed();
}

asio::awaitable<void> wait_timer_quic_receiver(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// One connection's stream, as the overview says.
asio::awaitable<Result<void>> receive_quic_data_stream(
    std::shared_ptr<quic::QuicConnection> conn, std::shared_ptr<DataChannelReceiver> receiver) {
  auto accepted = co_await conn->accept_stream();
  if (!accepted) co_return std::move(accepted).error().wrap("accept_bi");
  std::unique_ptr<p2p::Stream> stream = std::move(*accepted);
  protocols::WholeWriteStreamAdapter<p2p::Stream> bytes(*stream);

  auto header = co_await read_data_stream_header(bytes);
  if (!header) co_return std::move(header).error().wrap("read handshake");
  const std::string& id = header->transfer_id;
  std::string wanted = id;
  const std::optional<OfferedTransfer> offered =
      co_await receiver->transfers->offered_transfer(std::move(wanted));
  p2p::Stream* raw = stream.get();
  const asio::any_io_executor stream_ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StreamStop>(stream_ex, [raw, conn] {
    raw->reset();
    conn->close();
  });
  auto bound = receiver->admission.admit_quic(id, offered, conn->remote_peer().to_base58(),
                                              header->connection_index, stop);
  if (!bound) {
    stream->reset();
    conn->close();
    co_return std::move(bound).error().wrap("stream refused");
  }
  // Held while the stream runs: once it ends, however, the sender may open it again.
  const StreamSlot slot = std::move(*bound);

  const udp::endpoint remote = conn->remote_endpoint();
  const std::string remote_text = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  EP_LOG_INFO(kQuicReceiverLogTarget, "[DataChannel] Connection {}/{} for transfer {}",
              header->connection_index, header->connection_count, id);
  EP_LOG_INFO(kQuicReceiverLogTarget,
              "[DataChannelPeerSocket] transfer_id={} conn={} remote_addr={}", id,
              header->connection_index, remote_text);
  constexpr std::string_view kReadFrame = "read frame";
  // A failed frame ends the reading: the sender is told to stop sending (code 1), and gets the
  // reply all the same.
  constexpr std::uint64_t kFrameFailedCode = 1;
  StreamBounds bounds = receiver->bounds_for(*offered, stop);
  bounds.stop_reading = [raw] { raw->stop_reading(kFrameFailedCode); };
  auto reply = co_await receive_data_frames(bytes, *header, offered->offered_connections,
                                            receiver->transfers, receiver->frame_budget, kReadFrame,
                                            std::move(bounds));
  if (!reply) {
    stream->reset();
    co_return std::move(reply).error();
  }
  auto written = co_await write_data_channel_reply(bytes, *reply);
  if (!written) co_return std::move(written).error().wrap("write response");
  (void)co_await stream->close_write();

  // The sender closes the connection once it has the reply; a sender that does not is let go
  // after a while.
  asio::steady_timer limit(co_await asio::this_coro::executor, kPeerCloseWait);
  auto closed = wait_peer_close(conn);
  auto expired = wait_timer_quic_receiver(&limit);
  (void)co_await select(std::move(closed), std::move(expired));
  const quic::QuicConnectionStats stats = co_await conn->stats();
  EP_LOG_INFO(kQuicReceiverLogTarget, "[DataChannel] conn {}/{} recv stats: {}",
              header->connection_index, header->connection_count,
              quic_stats_fields(stats, /*with_lost_bytes=*/false));
  conn->close();
  EP_LOG_INFO(kQuicReceiverLogTarget, "[DataChannel] Connection {}/{} done: {} chunks for {}",
              header->connection_index, header->connection_count, reply->chunks_received, id);
  co_return ok();
}

asio::awaitable<void> handle_data_channel_connection(
    std::shared_ptr<quic::ConnState> state, std::shared_ptr<quic::QuicEndpoint> endpoint,
    std::shared_ptr<DataChannelReceiver> receiver) {
  const auto timeout = endpoint->settings()->handshake_timeout;
  const quic::Strand strand = state->strand;
  auto op = quic::wait_handshake(state, timeout);
  auto done = co_await on_strand(strand, std::move(op));
  if (!done) {
    EP_LOG_DEBUG(kQuicReceiverLogTarget, "[DataChannel] Incoming connection failed: {}",
                 done.error().to_string());
    co_return;
  }
  auto conn = std::make_shared<quic::QuicConnection>(
      state, endpoint, p2p::quic_multiaddr_of(endpoint->local_endpoint()),
      p2p::quic_multiaddr_of(state->path.remote));
  if (receiver->gate) {
    if (auto refused = receiver->gate->check_peer(conn->remote_peer())) {
      EP_LOG_DEBUG(kQuicReceiverLogTarget, "[DataChannel] Connection from {} refused: {}",
                   conn->remote_peer().to_base58(), *refused);
      conn->close();
      co_return;
    }
  }
  auto handled = co_await receive_quic_data_stream(conn, std::move(receiver));
  if (!handled) {
    EP_LOG_WARN(kQuicReceiverLogTarget, "[DataChannel] Connection handler error: {}",
                handled.error().to_string());
    conn->close();
  }
}

asio::awaitable<void> run_data_channel_listener(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                                std::shared_ptr<DataChannelReceiver> receiver) {
  const quic::Strand strand = endpoint->strand();
  for (;;) {
    auto next = endpoint->next_inbound();
    auto inbound = co_await on_strand(strand, std::move(next));
    if (!inbound) break;
    // Each connection's frames are read on the connection's own strand, where its stream calls
    // need no hop between threads.
    auto own = (*inbound)->strand;
    spawn_detached(own, handle_data_channel_connection(*inbound, endpoint, receiver),
                   "data-channel connection");
  }
  EP_LOG_INFO(kQuicReceiverLogTarget, "[DataChannel] Listener stopped");
}

}  // namespace

QuicDataChannelListener::QuicDataChannelListener(udp::endpoint l,
                                                 std::shared_ptr<quic::QuicEndpoint> e,
                                                 TaskHandle<void> task)
    : local(l), endpoint(std::move(e)), accept_task(std::move(task)) {}

QuicDataChannelListener::~QuicDataChannelListener() {
  if (!endpoint) return;  // moved from
  // The endpoint is driven on its own strand; its receive loop holds it (and the socket) until
  // it is closed there.
  const quic::Strand strand = endpoint->strand();
  asio::post(strand, [ep = std::move(endpoint)] { ep->close(0, "shutdown"); });
}

Result<QuicDataChannelListener> start_quic_data_channel_listener(
    udp::socket socket, std::shared_ptr<const quic::EndpointSettings> settings,
    std::shared_ptr<DataChannelReceiver> receiver) {
  boost::system::error_code ec;
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return Error(Errc::kIo, fmt::format("Failed to get local addr: {}", ec.message()), ec);
  // The endpoint owns its socket on its own strand of the connection threads, where its
  // connections run too (each on a strand of its own), so nothing of it depends on the
  // caller's executor living on.
  const asio::any_io_executor threads = quic::connection_pool_executor();
  quic::Strand strand = asio::make_strand(threads);
  const auto native = socket.release(ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to create data channel endpoint: {}", ec.message()),
                 ec);
  }
  udp::socket on_strand_socket(strand);
  on_strand_socket.assign(local.protocol(), native, ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to create data channel endpoint: {}", ec.message()),
                 ec);
  }
  auto parts = quic::NatAwareUdpSocket::create(std::move(on_strand_socket));
  if (!parts) return std::move(parts).error().wrap("Failed to create data channel endpoint");
  auto endpoint = std::make_shared<quic::QuicEndpoint>(strand, parts->socket, std::move(settings),
                                                       /*serve=*/true);
  // The pool's connections share this one socket: each runs on a strand of its own, so their
  // packet work does not queue behind one another's.
  endpoint->drive_inbound_on(threads);
  asio::post(strand, [endpoint] { endpoint->start(); });
  QuicDataChannelListener listener(
      local, endpoint,
      spawn_task(threads, run_data_channel_listener(endpoint, std::move(receiver)),
                 "data-channel listener"));
  listener.accept_task.set_abort_on_drop(true);
  return listener;
}

}  // namespace tarnbeck::datachannel
