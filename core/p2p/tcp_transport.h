// OVERVIEW: the TCP transport: plain sockets that the swarm upgrades with Noise and Yamux.
//
// Takes "/ip4|ip6/<addr>/tcp/<port>" (optionally ending in /p2p/<id>). Sockets have no-delay on;
// listeners use a backlog of 1024 and, for IPv6, v6-only so that an IPv4 listener can share the
// port. Each accepted or dialled socket gets a strand of its own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <deque>

#include "core/peer/transport.h"

namespace tarnbeck::p2p {

// A Stream over a connected TCP socket. One read_some and one write may be pending at once; call
// from one thread at a time (the owning connection's strand).
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override { reset(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> close_write() override;
  void reset() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  bool reset_ = false;
};

class TcpTransport final : public Transport {
 public:
  static constexpr int kListenBacklog = 1024;

  explicit TcpTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::string_view name() const override { return "tcp"; }
  bool handles(const Multiaddr& addr) const override;
  asio::awaitable<Result<std::unique_ptr<Listener>>> listen(const Multiaddr& addr) override;
  // Errors: kInvalidInput also for port 0 or an unspecified address.
  asio::awaitable<Result<TransportConnection>> dial(const Multiaddr& addr,
                                                    std::optional<PeerId> expected) override;

 private:
  asio::any_io_executor executor_;
};

}  // namespace tarnbeck::p2p
