#include "core/p2p/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/p2p/test_support.h"

namespace tarnbeck::p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

PeerId some_peer() {
  static const PeerId id = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  return id;
}

struct Sessions {
  std::shared_ptr<MuxedConnection> client, server;
};

Sessions make_sessions(asio::io_context& io, YamuxConfig client_cfg = {},
                       YamuxConfig server_cfg = {}) {
  auto [a, b] = testing::tcp_pair(io);
  Sessions s;
  s.client =
      start_yamux(std::move(a), true, some_peer(), {}, {}, asio::make_strand(io), client_cfg);
  s.server =
      start_yamux(std::move(b), false, some_peer(), {}, {}, asio::make_strand(io), server_cfg);
  return s;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

asio::awaitable<Result<Bytes>> read_all(Stream& s) {
  Bytes got;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Result<void>> write_and_close(Stream& s, Bytes data) {
  auto w = co_await s.write(data);
  if (!w) co_return w;
  co_return co_await s.close_write();
}

// Writes |data|, half-closes, and returns everything the other side sends back.
asio::awaitable<Result<Bytes>> exchange(Stream& s, Bytes data) {
  auto [w, r] = co_await (write_and_close(s, std::move(data)) && read_all(s));
  if (!w) co_return std::move(w).error();
  co_return r;
}

// Accepts one stream and echoes it back.
asio::awaitable<Result<void>> echo_one(MuxedConnection& conn) {
  auto s = co_await conn.accept_stream();
  if (!s) co_return std::move(s).error();
  auto data = co_await read_all(**s);
  if (!data) co_return std::move(data).error();
  auto w = co_await (*s)->write(*data);
  if (!w) co_return w;
  co_return co_await (*s)->close_write();
}

asio::awaitable<Result<Bytes>> open_and_exchange(MuxedConnection& conn, Bytes data) {
  auto s = co_await conn.open_stream();
  if (!s) co_return std::move(s).error();
  co_return co_await exchange(**s, std::move(data));
}

asio::awaitable<Result<Bytes>> echo_round(Sessions& s, Bytes data) {
  auto [echoed, got] =
      co_await (echo_one(*s.server) && open_and_exchange(*s.client, std::move(data)));
  if (!echoed) co_return std::move(echoed).error();
  s.client->close();
  s.server->close();
  co_return got;
}

TEST(YamuxTest, EchoesMoreThanTheInitialWindow) {
  asio::io_context io;
  auto s = make_sessions(io);
  Bytes data = pattern(5 * 1024 * 1024 + 17, 3);
  auto got = testing::run(io, echo_round(s, data));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, data);
}

TEST(YamuxTest, SmallWindowStillCarriesEverything) {
  asio::io_context io;
  YamuxConfig small;
  small.receive_window =
      kYamuxInitialWindow;  // no growth: every byte past 256 KiB needs credit back
  auto s = make_sessions(io, small, small);
  Bytes data = pattern(3 * 1024 * 1024, 9);
  auto got = testing::run(io, echo_round(s, data));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, data);
}

asio::awaitable<int> parallel_echo(Sessions& s, int count) {
  int good = 0;
  for (int i = 0; i < count; ++i) {
    Bytes data = pattern(100000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    auto [e, got] = co_await (echo_one(*s.server) && open_and_exchange(*s.client, data));
    if (e && got && *got == data) ++good;
  }
  s.client->close();
  s.server->close();
  co_return good;
}

TEST(YamuxTest, ManyStreamsOnOneConnection) {
  asio::io_context io;
  auto s = make_sessions(io);
  EXPECT_EQ(testing::run(io, parallel_echo(s, 20)), 20);
}

asio::awaitable<std::pair<Result<Bytes>, Result<Bytes>>> over_limit(Sessions& s) {
  // The server accepts at most one open stream; the first is never accepted, so it stays open.
  auto first = co_await s.client->open_stream();
  Bytes one{1};
  co_await (*first)->write(one);
  auto second = co_await s.client->open_stream();
  Bytes two{2};
  auto r2 = co_await exchange(**second, two);
  Result<Bytes> r1 = Bytes{};
  s.client->close();
  s.server->close();
  co_return std::make_pair(std::move(r1), std::move(r2));
}

TEST(YamuxTest, StreamsOverTheLimitAreReset) {
  asio::io_context io;
  YamuxConfig one;
  one.max_streams = 1;
  auto s = make_sessions(io, {}, one);
  auto [r1, r2] = testing::run(io, over_limit(s));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "stream reset by remote");
}

Bytes frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Bytes b(kYamuxHeaderSize);
  encode_yamux_header({type, flags, id, length}, b.data());
  return b;
}

TEST(YamuxTest, ProtocolViolationsCloseTheSession) {
  Bytes beyond_window = frame(YamuxType::kData, kYamuxSyn, 1, kYamuxInitialWindow * 64 + 1);
  Bytes bad_version = frame(YamuxType::kData, 0, 1, 0);
  bad_version[0] = 1;
  Bytes bad_type = frame(YamuxType::kData, 0, 1, 0);
  bad_type[1] = 9;
  Bytes wrong_parity = frame(YamuxType::kWindowUpdate, kYamuxSyn, 2, 0);
  Bytes window_overflow = frame(YamuxType::kWindowUpdate, kYamuxSyn, 1, 0xffffffffu);
  Bytes ping_on_stream = frame(YamuxType::kPing, kYamuxSyn, 5, 1);
  Bytes truncated = frame(YamuxType::kData, kYamuxSyn, 1, 100);
  truncated.resize(kYamuxHeaderSize + 10);
  const std::vector<Bytes> cases{beyond_window,   bad_version,    bad_type, wrong_parity,
                                 window_overflow, ping_on_stream, truncated};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes& junk = cases[i];
    asio::io_context io;
    auto [a, b] = testing::tcp_pair(io);
    auto server = start_yamux(std::move(b), false, some_peer(), {}, {}, asio::make_strand(io));
    if (i + 1 == cases.size()) {
      // Half a frame and then the end of the connection.
      auto r = testing::run(
          io,
          [](std::shared_ptr<MuxedConnection> c, std::unique_ptr<Stream> raw,
             Bytes j) -> asio::awaitable<Result<std::unique_ptr<Stream>>> {
            co_await raw->write(j);
            co_await raw->close_write();
            auto first = co_await c->accept_stream();  // the stream opens, its data never completes
            if (!first) co_return first;
            auto data = co_await read_all(**first);
            if (!data) co_return std::move(data).error();
            co_return Error(Errc::kInternal, "truncated frame was accepted");
          }(server, std::move(a), junk));
      EXPECT_FALSE(r);
      continue;
    }
    auto r = testing::run(io,
                          [](std::shared_ptr<MuxedConnection> c, std::unique_ptr<Stream> raw,
                             Bytes j) -> asio::awaitable<Result<std::unique_ptr<Stream>>> {
                            co_await raw->write(j);
                            for (;;) {
                              auto s = co_await c->accept_stream();
                              if (!s) {
                                c->close();
                                co_return s;
                              }
                            }
                          }(server, std::move(a), junk));
    EXPECT_FALSE(r);
    EXPECT_TRUE(server->is_closed());
  }
}

TEST(YamuxTest, HeaderDecoderRefusesTruncation) {
  Bytes h = frame(YamuxType::kGoAway, 0, 0, 2);
  for (std::size_t n = 0; n < h.size(); ++n)
    EXPECT_FALSE(decode_yamux_header(ByteView(h).first(n)));
  auto d = decode_yamux_header(h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, YamuxType::kGoAway);
  EXPECT_EQ(d->length, 2u);
}

asio::awaitable<std::pair<Result<void>, bool>> keep_alive_round(asio::any_io_executor ex,
                                                                Sessions s) {
  asio::steady_timer t(ex, std::chrono::milliseconds(1000));
  co_await t.async_wait(asio::use_awaitable);
  const bool alive = !s.client->is_closed() && !s.server->is_closed();
  s.client->close();
  auto closed = co_await s.server->wait_closed();
  co_return std::make_pair(std::move(closed), alive);
}

TEST(YamuxTest, KeepAlivePingsAreAnsweredAndGoAwayEndsTheRemote) {
  asio::io_context io;
  YamuxConfig fast;
  fast.keep_alive_interval = std::chrono::milliseconds(300);  // three rounds in the second waited
  auto s = make_sessions(io, fast, fast);
  auto [closed, alive] = testing::run(io, keep_alive_round(io.get_executor(), s));
  EXPECT_TRUE(alive);
  ASSERT_FALSE(closed);  // the server saw the client's go-away
  EXPECT_NE(closed.error().message.find("go-away"), std::string::npos)
      << closed.error().to_string();
}

TEST(YamuxTest, UnansweredPingClosesTheConnection) {
  asio::io_context io;
  auto [a, b] = testing::tcp_pair(io);
  YamuxConfig fast;
  fast.keep_alive_interval = std::chrono::milliseconds(30);
  auto client = start_yamux(std::move(a), true, some_peer(), {}, {}, asio::make_strand(io), fast);
  // |b| is a raw socket that reads nothing and answers nothing.
  auto r = testing::run(io, client->wait_closed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kTimeout);
}

}  // namespace
}  // namespace tarnbeck::p2p
