// Test helpers for the peer-to-peer stack: running coroutines to completion and connected pairs
// of real loopback TCP streams.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "core/p2p/tcp_transport.h"

namespace tarnbeck::p2p::testing {

// Runs |op| on |io| until it and everything else on |io| has finished; returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> op) {
  asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
}

inline asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> tcp_pair_async(
    asio::any_io_executor ex) {
  TcpTransport tcp(ex);
  auto where = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto listener = co_await tcp.listen(where);
  auto first = co_await (*listener)->next_event();
  auto bound = std::get<ListenerEvent::NewAddress>(first.event).addr;
  auto dialled = co_await tcp.dial(bound, std::nullopt);
  auto accepted = co_await (*listener)->next_event();
  auto& in = std::get<ListenerEvent::Incoming>(accepted.event);
  auto a = std::move(std::get<RawConnection>(*dialled).stream);
  auto b = std::move(std::get<RawConnection>(in.connection).stream);
  co_return std::make_pair(std::move(a), std::move(b));
}

// A connected pair of TCP streams on loopback: first the dialler's end, then the acceptor's.
inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> tcp_pair(asio::io_context& io) {
  return run(io, tcp_pair_async(io.get_executor()));
}

// Hands out reads of at most |max| bytes, to show that readers cope with input in small pieces.
class TrickleStream final : public Stream {
 public:
  TrickleStream(std::unique_ptr<Stream> inner, std::size_t max)
      : inner_(std::move(inner)), max_(max) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf.first(std::min(buf.size(), max_)));
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::size_t max_;
};

}  // namespace tarnbeck::p2p::testing
