/*
 * Opens, accepts and connects TCP sockets and hands each one on as a TcpStream inside a
 * RawConnection, ready to be upgraded. listen() binds an acceptor and gives it to a TcpListener,
 * whose next_event() first reports the bound address and then one event per call; dial() yields
 * the same kind of connection from the other side. Socket failures come back as values, not
 * exceptions. Closing a socket or acceptor ends the operation pending on it, which then reports a
 * local cancellation or a closed listener.
 */
#include "core/p2p/tcp_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnbeck::p2p {
namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so each caller
// has to unpack and check it.
constexpr auto kTcpTransportUseTuple = asio::as_tuple(asio::use_awaitable);

// Separates our own closing from network trouble: an operation cut short by cancel or close gives
// operation_aborted, one started on a closed socket gives bad_descriptor, and both become
// kCancelled.
Error socket_error(std::string_view what, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(Errc::kCancelled, std::string(what) + ": closed locally", ec);
  }
  return io_error(what, ec);
}

// Owns the acceptor until close() or destruction. The flags are plain bools, so close() and
// next_event() must not run on two threads at once.
class TcpListener final : public Listener {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, Multiaddr bound)
      : acceptor_(std::move(acceptor)), bound_(std::move(bound)) {}
  ~TcpListener() override { close(); }

  asio::awaitable<ListenerEvent> next_event() override {
    if (!announced_) {
      announced_ = true;
      co_return ListenerEvent{ListenerEvent::NewAddress{bound_}};
    }
    for (;;) {
      if (closed_ || !acceptor_.is_open()) co_return ListenerEvent{ListenerEvent::Closed{}};
      // The strand belongs to this one socket, so connections accepted by the same listener can
      // proceed independently of each other.
      asio::ip::tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
      auto [ec] = co_await acceptor_.async_accept(socket, kTcpTransportUseTuple);
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted)
          co_return ListenerEvent{ListenerEvent::Closed{}};
        // Out of descriptors or a connection aborted before accept: report it and keep
        // listening, after a short pause so that a persistent failure cannot spin.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
        // A lasting failure thus yields at most about 20 errors a second. If close() is called
        // during the pause, this error is still returned and the next call reports Closed.
        co_await pause.async_wait(kTcpTransportUseTuple);
        co_return ListenerEvent{ListenerEvent::ListenerError{io_error("accept", ec)}};
      }
      boost::system::error_code ignored;
      // Failure here is tolerated: remote_endpoint() overwrites |ignored|, so the checks below see
      // only the endpoint errors.
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto remote = socket.remote_endpoint(ignored);
      if (ignored) continue;  // the peer went away between accept and now
      auto local = socket.local_endpoint(ignored);
      if (ignored) continue;
      RawConnection raw{std::make_unique<TcpStream>(std::move(socket)), multiaddr_of(local),
                        multiaddr_of(remote)};
      // Copied first because the braces below are evaluated left to right, and moving |raw| would
      // empty its addresses before they are read.
      Multiaddr local_addr = raw.local_addr;
      Multiaddr send_back = raw.remote_addr;
      co_return ListenerEvent{ListenerEvent::Incoming{TransportConnection(std::move(raw)),
                                                      std::move(local_addr), std::move(send_back)}};
    }
  }

  // Ends a pending accept, which next_event() then reports as Closed. Calling it again, as the
  // destructor does, is harmless.
  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  Multiaddr bound_;
  bool announced_ = false;
  bool closed_ = false;
};

}  // namespace

// A result of 0 means the remote finished sending, so |buf| must not be empty: an empty read also
// gives 0 and would look like the end.
asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (reset_) co_return Error(Errc::kCancelled, "stream reset");
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTcpTransportUseTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return socket_error("read", ec);
  co_return n;
}

// Completes when all of |data| is written, so the bytes must stay valid until then. After an
// error, part of them may already have been sent.
asio::awaitable<Result<void>> TcpStream::write(std::span<const std::uint8_t> data) {
  if (reset_) co_return Error(Errc::kCancelled, "stream reset");
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            kTcpTransportUseTuple);
  if (ec) co_return socket_error("write", ec);
  co_return ok();
}

// Ends only our sending side; reads go on. After reset() the closed socket makes shutdown fail,
// which comes back as kCancelled.
asio::awaitable<Result<void>> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return socket_error("shutdown", ec);
  co_return ok();
}

void TcpStream::reset() {
  if (reset_) return;
  // Set before the socket closes, so later reads and writes are refused without touching it.
  reset_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

bool TcpTransport::handles(const Multiaddr& addr) const {
  return tcp_endpoint_of(addr).has_value();
}

asio::awaitable<Result<std::unique_ptr<Listener>>> TcpTransport::listen(const Multiaddr& addr) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep) co_return Error(Errc::kInvalidInput, "not a TCP address: " + addr.to_string());
  asio::ip::tcp::acceptor acceptor(executor_);
  boost::system::error_code ec;
  // Each step runs only if the previous ones succeeded, so |ec| keeps the first failure. The
  // options come before bind, where they take effect.
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) co_return io_error("listen on " + addr.to_string(), ec);
  // Read back because port 0 is replaced by a real port in bind.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return io_error("listen on " + addr.to_string(), ec);
  co_return std::unique_ptr<Listener>(
      std::make_unique<TcpListener>(std::move(acceptor), multiaddr_of(bound)));
}

// The expected peer id is unnamed and unused, as a bare TCP connect proves no identity.
asio::awaitable<Result<TransportConnection>> TcpTransport::dial(const Multiaddr& addr,
                                                                std::optional<PeerId>) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep) co_return Error(Errc::kInvalidInput, "not a TCP address: " + addr.to_string());
  if (ep->port() == 0 || ep->address().is_unspecified()) {
    co_return Error(Errc::kInvalidInput,
                    "cannot dial an unspecified address or port 0: " + addr.to_string());
  }
  asio::ip::tcp::socket socket(asio::make_strand(executor_));
  auto [ec] = co_await socket.async_connect(*ep, kTcpTransportUseTuple);
  if (ec) co_return socket_error("connect to " + addr.to_string(), ec);
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto local = socket.local_endpoint(ignored);
  // The remote address drops a trailing /p2p/<id>, leaving just the socket address that was
  // dialled.
  RawConnection raw{std::make_unique<TcpStream>(std::move(socket)), multiaddr_of(local),
                    addr.without_peer_id()};
  co_return TransportConnection(std::move(raw));
}

}  // namespace tarnbeck::p2p
