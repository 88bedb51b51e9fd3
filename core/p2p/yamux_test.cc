#include "core/p2p/yamux.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/async/spawn.h"
#include "core/p2p/noise.h"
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

asio::awaitable<Result<Bytes>> read_all(Stream& s, std::size_t read_size = 70000) {
  Bytes got;
  std::vector<std::uint8_t> buf(read_size);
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

// ---- over Noise: frames sealed straight from the writer's buffer, read into the reader's ----

struct YamuxNode {
  std::shared_ptr<const NoiseIdentity> noise = *NoiseIdentity::create(*Ed25519KeyPair::generate());
};

asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> noise_pair(
    std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) {
  YamuxNode x, y;
  auto [ra, rb] = co_await (noise_handshake(std::move(a), x.noise, true, std::nullopt) &&
                            noise_handshake(std::move(b), y.noise, false, std::nullopt));
  co_return std::make_pair(std::move(ra->stream), std::move(rb->stream));
}

// Reads each stream into a buffer of |read_size| and writes it back.
asio::awaitable<Result<void>> echo_each(MuxedConnection& conn, int streams, std::size_t read_size) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return std::move(s).error();
    auto data = co_await read_all(**s, read_size);
    if (!data) co_return std::move(data).error();
    auto w = co_await (*s)->write(*data);
    if (!w) co_return w;
    auto c = co_await (*s)->close_write();
    if (!c) co_return c;
  }
  co_return ok();
}

asio::awaitable<int> echo_over_noise(Sessions& s, std::size_t read_size) {
  int good = 0;
  for (int i = 0; i < 2; ++i) {
    Bytes data =
        pattern(300 * 1024 + 7 * static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    auto [e, got] =
        co_await (echo_each(*s.server, 1, read_size) && open_and_exchange(*s.client, data));
    if (e && got && *got == data) ++good;
  }
  s.client->close();
  s.server->close();
  co_return good;
}

TEST(YamuxTest, OverNoiseEveryReadSizeGetsTheBytesInOrder) {
  // Reads smaller than a frame, between frame and message, and larger than all that arrives.
  for (std::size_t read_size :
       {std::size_t{100}, std::size_t{5000}, std::size_t{70000}, std::size_t{1024 * 1024}}) {
    asio::io_context io;
    auto [a, b] = testing::tcp_pair(io);
    auto [na, nb] = testing::run(io, noise_pair(std::move(a), std::move(b)));
    ASSERT_TRUE(na && nb);
    Sessions s;
    s.client = start_yamux(std::move(na), true, some_peer(), {}, {}, asio::make_strand(io));
    s.server = start_yamux(std::move(nb), false, some_peer(), {}, {}, asio::make_strand(io));
    EXPECT_EQ(testing::run(io, echo_over_noise(s, read_size)), 2) << "reads of " << read_size;
  }
}

// Holds every write until opened: the session's writer stalls as on a full connection.
class GatedStream final : public Stream {
 public:
  GatedStream(std::unique_ptr<Stream> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), gate_(ex) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    ++writes_;
    if (!open_) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return co_await inner_->write(data);
  }
  asio::awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  void open() {
    open_ = true;
    gate_.cancel();
  }
  // Writes begun on the connection so far (one per message the session's writer sends).
  int writes() const { return writes_; }

 private:
  std::unique_ptr<Stream> inner_;
  asio::steady_timer gate_;
  bool open_ = false;
  int writes_ = 0;
};

// Runs what is ready on |io| until nothing more is.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

asio::awaitable<void> open_and_write(MuxedConnection* conn, std::unique_ptr<Stream>* stream,
                                     const Bytes* data, std::optional<Result<void>>* wrote) {
  auto s = co_await conn->open_stream();
  if (!s) {
    *wrote = std::move(s).error();
    co_return;
  }
  *stream = std::move(*s);
  *wrote = co_await (*stream)->write(*data);
}

// Reads raw frames until one of stream 1 carries |flag| (kYamuxRst or kYamuxFin); returns the
// data the data frames carried up to it, its own included.
asio::awaitable<Result<Bytes>> read_until_flag(Stream& raw, std::uint16_t flag) {
  Bytes got;
  for (;;) {
    std::uint8_t header[kYamuxHeaderSize];
    auto r = co_await read_exact(raw, header);
    if (!r) co_return std::move(r).error();
    auto h = decode_yamux_header(ByteView(header, kYamuxHeaderSize));
    if (!h) co_return std::move(h).error();
    if (h->type == YamuxType::kData) {
      const std::size_t at = got.size();
      got.resize(at + h->length);
      r = co_await read_exact(raw, std::span<std::uint8_t>(got.data() + at, h->length));
      if (!r) co_return std::move(r).error();
    }
    if (h->stream_id == 1 && (h->flags & flag)) co_return got;
  }
}

asio::awaitable<Result<Bytes>> data_until_reset(Stream& raw, MuxedConnection& conn) {
  auto got = co_await read_until_flag(raw, kYamuxRst);
  conn.close();
  co_return got;
}

// A client session whose connection takes no bytes until |gate| opens; |raw_peer| is the other
// end of the connection, read frame by frame by the test.
struct StalledClient {
  std::unique_ptr<Stream> raw_peer;
  GatedStream* gate;
  std::shared_ptr<MuxedConnection> client;
};

StalledClient start_stalled_client(asio::io_context& io) {
  auto [a, raw_peer] = testing::tcp_pair(io);
  auto gated = std::make_unique<GatedStream>(std::move(a), io.get_executor());
  GatedStream* gate = gated.get();
  YamuxConfig cfg;
  cfg.keep_alive_interval = std::chrono::milliseconds(0);
  auto client =
      start_yamux(std::move(gated), true, some_peer(), {}, {}, asio::make_strand(io), cfg);
  return {std::move(raw_peer), gate, std::move(client)};
}

TEST(YamuxTest, WriteEndingBeforeItsFramesWentOutStillSendsItsBytes) {
  // The writer is stalled, so the frames of a write wait in the queue pointing into the
  // caller's buffer; the stream is then reset and the write returns. The buffer is freed: the
  // frames that go out later must carry the bytes it held.
  asio::io_context io;
  auto [raw_peer, gate, client] = start_stalled_client(io);
  const Bytes expected = pattern(300 * 1024, 5);
  auto data = std::make_unique<Bytes>(expected);
  std::unique_ptr<Stream> stream;
  std::optional<Result<void>> wrote;
  spawn_detached(io.get_executor(), open_and_write(client.get(), &stream, data.get(), &wrote),
                 "open and write");
  settle(io);
  ASSERT_FALSE(wrote.has_value()) << "the write waits for window beyond the first 256 KiB";
  stream->reset();
  settle(io);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  data.reset();
  gate->open();
  auto got = testing::run(io, data_until_reset(*raw_peer, *client));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), kYamuxInitialWindow);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), expected.begin()));
}

asio::awaitable<void> read_once(Stream* stream, std::optional<Result<std::size_t>>* got) {
  std::array<std::uint8_t, 64> buf{};
  *got = co_await stream->read_some(buf);
}

TEST(YamuxTest, AReadAndAWriteWaitingOnOneStreamLeaveTheSessionIdle) {
  // The write waits for the peer's window and a read of the same stream for its data. Nothing
  // changes until the peer answers, so the session has nothing to run meanwhile: the two waits
  // must not wake each other.
  asio::io_context io;
  auto [raw_peer, gate, client] = start_stalled_client(io);
  auto data = std::make_unique<Bytes>(pattern(300 * 1024, 9));
  std::unique_ptr<Stream> stream;
  std::optional<Result<void>> wrote;
  spawn_detached(io.get_executor(), open_and_write(client.get(), &stream, data.get(), &wrote),
                 "open and write");
  settle(io);
  ASSERT_FALSE(wrote.has_value()) << "the write waits for window beyond the first 256 KiB";
  ASSERT_TRUE(stream);
  std::optional<Result<std::size_t>> read;
  spawn_detached(io.get_executor(), read_once(stream.get(), &read), "read once");
  constexpr std::size_t kEnough = 10000;  // a few handlers start the read; a busy loop never ends
  std::size_t ran = 0;
  io.restart();
  while (ran <= kEnough && io.poll_one() > 0) ++ran;
  EXPECT_LE(ran, kEnough) << "the waiting read and write keep the session busy";
  EXPECT_FALSE(wrote.has_value());
  EXPECT_FALSE(read.has_value());
  // Both end once the stream is reset.
  stream->reset();
  settle(io);
  EXPECT_TRUE(wrote.has_value());
  EXPECT_TRUE(read.has_value());
  client->close();
  settle(io);
}

// Writes |pieces| one after the other through one buffer that is overwritten after each write,
// then half-closes; |done| is set once all of that returned.
asio::awaitable<void> write_pieces_and_close(MuxedConnection* conn, std::unique_ptr<Stream>* stream,
                                             std::vector<Bytes> pieces,
                                             std::optional<Result<void>>* done) {
  auto s = co_await conn->open_stream();
  if (!s) {
    *done = std::move(s).error();
    co_return;
  }
  *stream = std::move(*s);
  Bytes buffer;
  for (const Bytes& piece : pieces) {
    buffer = piece;
    auto w = co_await (*stream)->write(buffer);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xee});
    if (!w) {
      *done = std::move(w);
      co_return;
    }
  }
  *done = co_await (*stream)->close_write();
}

// Reads raw frames until stream 1 ends; returns its data. |writes| is set to the gate's count
// of writes then, before the session is closed.
asio::awaitable<Result<Bytes>> data_until_fin(Stream& raw, MuxedConnection& conn,
                                              const GatedStream& gate, int* writes) {
  auto got = co_await read_until_flag(raw, kYamuxFin);
  *writes = gate.writes();
  conn.close();
  co_return got;
}

TEST(YamuxTest, SmallWritesReturnAtOnceAndLeaveTogetherWithTheirEnd) {
  // The connection takes nothing yet (a stalled writer). The pieces of a request and its end of
  // stream still return at once, each copied as it was when written, and go out together in
  // the writer's next message, not one message and one wake-up of the peer each.
  asio::io_context io;
  auto [raw_peer, gate, client] = start_stalled_client(io);
  // A flag byte, a head, a payload longer than one frame: the pieces of a transfer request.
  const std::vector<Bytes> pieces = {pattern(1, 1), pattern(700, 2), pattern(40 * 1024, 3)};
  std::unique_ptr<Stream> stream;
  std::optional<Result<void>> done;
  spawn_detached(io.get_executor(), write_pieces_and_close(client.get(), &stream, pieces, &done),
                 "write pieces");
  settle(io);
  ASSERT_TRUE(done.has_value()) << "the writes waited for the connection";
  ASSERT_TRUE(*done) << done->error().to_string();
  const int before = gate->writes();
  gate->open();
  int writes = 0;
  auto got = testing::run(io, data_until_fin(*raw_peer, *client, *gate, &writes));
  ASSERT_TRUE(got) << got.error().to_string();
  Bytes expected;
  for (const Bytes& piece : pieces) expected.insert(expected.end(), piece.begin(), piece.end());
  EXPECT_EQ(*got, expected);
  EXPECT_LE(writes - before, 1) << "the pieces and their end went out in one message";
}

Bytes frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Bytes b(kYamuxHeaderSize);
  encode_yamux_header({type, flags, id, length}, b.data());
  return b;
}

asio::awaitable<std::pair<Result<Bytes>, std::string>> read_data_then_reset(MuxedConnection& conn,
                                                                            Stream& raw) {
  auto s = co_await conn.open_stream();
  if (!s) co_return std::make_pair(Result<Bytes>(std::move(s).error()), std::string());
  // The peer answers and resets the stream at once: both frames in one message.
  Bytes wire = frame(YamuxType::kData, kYamuxAck, 1, 2);
  wire.push_back('n');
  wire.push_back('a');
  const Bytes rst = frame(YamuxType::kWindowUpdate, kYamuxRst, 1, 0);
  wire.insert(wire.end(), rst.begin(), rst.end());
  auto w = co_await raw.write(wire);
  if (!w) co_return std::make_pair(Result<Bytes>(std::move(w).error()), std::string());
  std::array<std::uint8_t, 16> buf{};
  auto first = co_await (*s)->read_some(buf);
  Result<Bytes> got = Bytes{};
  if (first) {
    got = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first));
  } else {
    got = std::move(first).error();
  }
  auto second = co_await (*s)->read_some(buf);
  std::string after = second ? "read " + std::to_string(*second) : second.error().message;
  conn.close();
  co_return std::make_pair(std::move(got), std::move(after));
}

TEST(YamuxTest, DataBeforeARemoteResetIsReadFirst) {
  asio::io_context io;
  auto [a, raw_peer] = testing::tcp_pair(io);
  YamuxConfig cfg;
  cfg.keep_alive_interval = std::chrono::milliseconds(0);
  auto client = start_yamux(std::move(a), true, some_peer(), {}, {}, asio::make_strand(io), cfg);
  auto [got, after] = testing::run(io, read_data_then_reset(*client, *raw_peer));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (Bytes{'n', 'a'}));
  EXPECT_EQ(after, "stream reset by remote");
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
