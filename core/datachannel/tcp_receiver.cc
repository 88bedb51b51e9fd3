/*
 * Opens a TCP listener on a port the system picks, accepts connections in a loop and carries each
 * one from header to reply in a coroutine of its own. The accept loop gives every socket its own
 * strand and passes it on with the shared receiver, so a slow or failing stream does not hold up
 * accepting. Within a stream the order matters: the header names the transfer, admission decides
 * on it, and only then are frames read against the shared budget. Setup errors go back to the
 * caller, while stream errors end up in the log.
 */
#include "core/datachannel/tcp_receiver.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/datachannel/data_stream.h"
#include "core/datachannel/transport_settings.h"
#include "core/protocols/byte_stream.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTcpReceiverLogTarget = "tarnbeck::datachannel";
constexpr int kListenBacklog = 64;
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

// Prefixes the system's message with the failed step, as in "tcp data-channel bind: Address
// already in use", and keeps the code itself in the error.
Error socket_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(Errc::kIo, fmt::format("{}: {}", what, ec.message()), ec);
}

// Taking the result as a tuple keeps a cancelled wait from throwing. The timer is borrowed, so it
// must outlive this coroutine.
asio::awaitable<void> wait_timer_tcp_receiver(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

asio::awaitable<void> run_tcp_connection(tcp::socket socket,
                                         std::shared_ptr<DataChannelReceiver> receiver) {
  auto handled = co_await receive_tcp_data_stream(std::move(socket), std::move(receiver));
  if (!handled) {
    EP_LOG_WARN(kTcpReceiverLogTarget, "[TcpDataChannel] connection handler error: {}",
                handled.error().to_string());
  }
}

asio::awaitable<Result<void>> run_tcp_data_channel_listener(
    tcp::acceptor acceptor, std::shared_ptr<DataChannelReceiver> receiver) {
  for (;;) {
    // A strand for each connection serializes that connection's handlers, while different
    // connections may still run in parallel.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    // The listener's task was dropped (the agent is stopping): nothing to report.
    if (ec == asio::error::operation_aborted) co_return ok();
    if (ec) {
      EP_LOG_WARN(kTcpReceiverLogTarget, "[TcpDataChannel] accept error: {}", ec.message());
      // A lasting condition, such as running out of descriptors, would make accept fail again at
      // once; without the pause the loop would spin and flood the log.
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    // A failure here costs only latency, so the connection is served anyway.
    socket.set_option(tcp::no_delay(true), ignored);
    // Copied out first because the next call moves the socket away, and the order in which its
    // arguments are evaluated is not fixed.
    const auto ex = socket.get_executor();
    spawn_detached(ex, run_tcp_connection(std::move(socket), receiver),
                   "tcp data-channel connection");
  }
}

}  // namespace

Result<TcpDataChannelListener> start_tcp_data_channel_listener(
    const asio::any_io_executor& ex, std::shared_ptr<DataChannelReceiver> receiver) {
  const tcp::endpoint address(asio::ip::address_v4::any(), 0);
  auto tuned = tune_tcp_socket(ex, address);
  if (!tuned) return std::move(tuned).error().wrap("tcp data-channel socket");
  boost::system::error_code ec;
  // Ownership of the descriptor passes from the tuned socket to the acceptor, which closes it if a
  // later step fails.
  const auto native = tuned->release(ec);
  if (ec) return socket_error("tcp data-channel socket", ec);
  tcp::acceptor acceptor(ex);
  acceptor.assign(address.protocol(), native, ec);
  if (ec) return socket_error("tcp data-channel socket", ec);
  acceptor.bind(address, ec);
  if (ec) return socket_error("tcp data-channel bind", ec);
  acceptor.listen(kListenBacklog, ec);
  if (ec) return socket_error("tcp data-channel listen", ec);
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return socket_error("tcp local_addr", ec);
  EP_LOG_INFO(kTcpReceiverLogTarget, "[TcpDataChannel] Listener started on {}",
              fmt::format("{}:{}", bound.address().to_string(), bound.port()));
  TcpDataChannelListener listener{
      bound, spawn_task(ex, run_tcp_data_channel_listener(std::move(acceptor), std::move(receiver)),
                        "tcp data-channel listener")};
  // The handle covers the accept loop alone; connections already accepted run detached from it.
  listener.accept_task.set_abort_on_drop(true);
  return listener;
}

asio::awaitable<Result<void>> receive_tcp_data_stream(
    tcp::socket socket, std::shared_ptr<DataChannelReceiver> receiver) {
  protocols::AsioByteStream<tcp::socket> stream(socket);
  asio::steady_timer limit(socket.get_executor(), receiver->header_timeout);
  auto read = read_data_stream_header(stream);
  auto expired = wait_timer_tcp_receiver(&limit);
  auto first = co_await select(std::move(read), std::move(expired));
  // Index 1 is the timer, the second argument of the select; index 0 carries the header's result.
  if (first.index() == 1) co_return Error(Errc::kTimeout, "tcp handshake: header read timed out");
  auto header = std::move(std::get<0>(first));
  if (!header) co_return std::move(header).error().wrap("tcp handshake");
  const std::string& id = header->transfer_id;

  boost::system::error_code ec;
  // Admission needs the remote address, and the lookup fails if the peer has already disconnected.
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return socket_error("tcp handshake: remote address", ec);
  ReceiverTransfers& transfers = *receiver->transfers;
  const std::optional<OfferedTransfer> offered = co_await transfers.offered_transfer(id);
  // Closing the socket makes a pending read or write on it fail, which lets others end the stream.
  // The closure refers to this coroutine's own socket. Admission and the frame bounds get the same
  // stop.
  auto stop = std::make_shared<StreamStop>(socket.get_executor(), [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto admitted =
      receiver->admission.admit_tcp(id, offered, remote.address(), header->connection_index, stop);
  if (!admitted) co_return std::move(admitted).error().wrap("tcp stream refused");
  // Held while the stream runs: once it ends, however, the sender may open it again.
  const StreamSlot slot = std::move(*admitted);

  EP_LOG_INFO(kTcpReceiverLogTarget, "[TcpDataChannel] connection {}/{} for transfer {}",
              header->connection_index, header->connection_count, id);
  // Goes into the reader as its error prefix, which is why a failure below is returned without
  // another wrap.
  constexpr std::string_view kReadFrame = "tcp read frame";
  // Reading the offer's fields relies on admission having refused a stream whose transfer has no
  // offer.
  auto reply = co_await receive_data_frames(stream, *header, offered->offered_connections,
                                            receiver->transfers, receiver->frame_budget, kReadFrame,
                                            receiver->bounds_for(*offered, stop));
  if (!reply) co_return std::move(reply).error();

  auto written = co_await write_data_channel_reply(stream, *reply);
  if (!written) co_return std::move(written).error().wrap("tcp write response");
  // Lets a sender that reads until the end see that the reply is complete. The result is not
  // checked, as the reply has already been written.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  EP_LOG_INFO(kTcpReceiverLogTarget, "[TcpDataChannel] connection done: {} chunks for {}",
              reply->chunks_received, id);
  co_return ok();
}

}  // namespace tarnbeck::datachannel
