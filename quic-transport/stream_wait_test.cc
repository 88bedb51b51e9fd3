// Stream writes and reads that wait on a QuicEndpoint's connection while that connection, the
// stream or the writer goes away: the wait ends with the connection's own error (or the stream's),
// nothing of the writer's buffer is touched after the writer has it back, and the endpoint goes on
// serving. Both endpoints run on loopback on the connection threads, as the data channel's do; the
// server reads nothing, so a write larger than the client's send window waits for room.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/peer/multiaddr.h"
#include "quic-transport/udp_driver.h"
#include "testing/run_sync.h"

namespace tarnbeck::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

constexpr std::size_t kSendWindow = 256 * 1024;
constexpr std::size_t kWrite = 4 * 1024 * 1024;  // far beyond the window and the peer's

std::shared_ptr<EndpointSettings> stream_settings() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto config = agent_quic_transport_config(*key);
  EXPECT_TRUE(config) << config.error().to_string();
  auto cs = std::make_shared<ConnectionSettings>(*agent_connection_settings());
  cs->send_window = kSendWindow;
  cs->stream_receive_window = 64 * 1024;
  cs->connection_receive_window = 128 * 1024;
  // A peer that goes silent is noticed within a keep-alive and the unanswered limit.
  cs->keep_alive = 500ms;
  cs->unanswered_limit = 1000ms;
  config->with_connection_settings(cs);
  config->handshake_timeout = 20'000ms;
  return std::make_shared<EndpointSettings>(*new_quic_config(std::move(*config)));
}

template <class F>
bool wait_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs |f| on |strand| and returns its value.
template <class F>
auto on(const Strand& strand, F f) -> decltype(f()) {
  std::promise<decltype(f())> result;
  asio::post(strand, [&] { result.set_value(f()); });
  return result.get_future().get();
}

std::shared_ptr<QuicEndpoint> bound_endpoint(const Strand& strand,
                                             std::shared_ptr<const EndpointSettings> settings,
                                             bool serve) {
  udp::socket socket(strand);
  socket.open(udp::v4());
  socket.bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto parts = NatAwareUdpSocket::create(std::move(socket));
  EXPECT_TRUE(parts);
  auto endpoint = std::make_shared<QuicEndpoint>(strand, parts->socket, std::move(settings), serve);
  if (serve) endpoint->drive_inbound_on(connection_pool_executor());
  asio::post(strand, [endpoint] { endpoint->start(); });
  return endpoint;
}

asio::awaitable<Result<std::shared_ptr<ConnState>>> dial(std::shared_ptr<QuicEndpoint> endpoint,
                                                         udp::endpoint to) {
  auto state = endpoint->connect(to, std::nullopt, kQuicVersion1);
  if (!state) co_return std::move(state).error();
  auto done = co_await wait_handshake(*state, 20s);
  if (!done) co_return std::move(done).error();
  co_return *state;
}

asio::awaitable<std::optional<std::shared_ptr<ConnState>>> next_inbound(
    std::shared_ptr<QuicEndpoint> endpoint) {
  co_return co_await endpoint->next_inbound();
}

asio::awaitable<Result<void>> handshake_of(std::shared_ptr<ConnState> state) {
  co_return co_await wait_handshake(state, 20s);
}

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> open_on(
    std::shared_ptr<QuicConnection> conn) {
  co_return co_await conn->open_stream();
}

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> accept_on(
    std::shared_ptr<QuicConnection> conn) {
  co_return co_await conn->accept_stream();
}

// What a writer saw: set once its write returned.
struct Outcome {
  std::mutex mu;
  std::optional<Result<void>> result;
  bool threw = false;

  bool done() {
    std::lock_guard lock(mu);
    return result.has_value() || threw;
  }
  Result<void> get() {
    std::lock_guard lock(mu);
    if (threw) return Error(Errc::kCancelled, "the write was cancelled");
    return *result;
  }
};

// Writes |kWrite| bytes from a buffer of its own frame, freed as soon as the write returns
// (however it ends), and records what the write gave.
asio::awaitable<void> write_once(p2p::Stream* stream, std::shared_ptr<Outcome> out) {
  auto buffer = std::make_unique<Bytes>(kWrite, 0x5a);
  const std::span<const std::uint8_t> bytes(*buffer);
  try {
    auto r = co_await stream->write(bytes);
    buffer.reset();  // the caller's memory goes at once
    std::lock_guard lock(out->mu);
    out->result = std::move(r);
  } catch (const boost::system::system_error&) {
    buffer.reset();
    std::lock_guard lock(out->mu);
    out->threw = true;
  }
}

// Reads until end of stream or an error; records the outcome.
asio::awaitable<void> read_all(p2p::Stream* stream, std::shared_ptr<Outcome> out,
                               std::shared_ptr<std::atomic<std::size_t>> got) {
  auto buffer = std::make_unique<Bytes>(64 * 1024);
  Result<void> r = ok();
  for (;;) {
    auto n = co_await stream->read_some(*buffer);
    if (!n) {
      r = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    got->fetch_add(*n);
  }
  buffer.reset();
  std::lock_guard lock(out->mu);
  out->result = std::move(r);
}

// A client connection with one stream whose write waits for room at a server that reads nothing.
struct Pair {
  std::shared_ptr<const EndpointSettings> settings = stream_settings();
  Strand server_strand = asio::make_strand(connection_pool_executor());
  Strand client_strand = asio::make_strand(connection_pool_executor());
  // The writer's own executor: neither endpoint's strand, so every call hops.
  Strand writer_strand = asio::make_strand(connection_pool_executor());
  std::shared_ptr<QuicEndpoint> server = bound_endpoint(server_strand, settings, true);
  std::shared_ptr<QuicEndpoint> client = bound_endpoint(client_strand, settings, false);
  std::shared_ptr<ConnState> client_state;
  std::shared_ptr<ConnState> server_state;
  std::shared_ptr<QuicConnection> client_conn;
  std::shared_ptr<QuicConnection> server_conn;
  std::unique_ptr<p2p::Stream> client_stream;
  std::unique_ptr<p2p::Stream> server_stream;
  std::shared_ptr<Outcome> write = std::make_shared<Outcome>();
  std::optional<TaskHandle<void>> writer;

  template <class T>
  T run(const Strand& strand, asio::awaitable<T> op) {
    std::promise<T> result;
    asio::co_spawn(strand, std::move(op), [&](std::exception_ptr e, T value) {
      EXPECT_FALSE(e);
      result.set_value(std::move(value));
    });
    return result.get_future().get();
  }

  // Connects, opens the stream and starts the write; returns once the server has the stream.
  void start() {
    auto dialled = run(client_strand, dial(client, server->local_endpoint()));
    ASSERT_TRUE(dialled) << dialled.error().to_string();
    client_state = *dialled;
    auto inbound = run(server_strand, next_inbound(server));
    ASSERT_TRUE(inbound);
    server_state = *inbound;
    auto shook = run(server_state->strand, handshake_of(server_state));
    ASSERT_TRUE(shook) << shook.error().to_string();
    client_conn = std::make_shared<QuicConnection>(
        client_state, client, p2p::quic_multiaddr_of(client->local_endpoint()),
        p2p::quic_multiaddr_of(server->local_endpoint()));
    server_conn = std::make_shared<QuicConnection>(
        server_state, server, p2p::quic_multiaddr_of(server->local_endpoint()),
        p2p::quic_multiaddr_of(client_state->path.local));
    auto opened = run(writer_strand, open_on(client_conn));
    ASSERT_TRUE(opened) << opened.error().to_string();
    client_stream = std::move(*opened);
    writer.emplace(spawn_task(writer_strand, write_once(client_stream.get(), write), "writer"));
    auto accepted = run(writer_strand, accept_on(server_conn));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    server_stream = std::move(*accepted);
    // The server takes no more than its receive window and reads none of it: the write cannot
    // be done.
    ASSERT_FALSE(write->done());
  }

  // Closes both endpoints and waits until their sockets are closed.
  void stop() {
    on(server_strand, [this] {
      server->close();
      return 0;
    });
    on(client_strand, [this] {
      client->close();
      return 0;
    });
    EXPECT_TRUE(wait_until([this] {
      return on(server_strand, [this] { return server->closed(); }) &&
             on(client_strand, [this] { return client->closed(); });
    }));
  }
};

TEST(QuicStreamWaitTest, AWriteWaitingForRoomEndsWithTheConnectionsOwnErrorWhenItEnds) {
  struct Case {
    const char* name;
    void (*fault)(Pair&);
    Errc code;
    const char* message;  // part of the error's message
  };
  const Case cases[] = {
      {"the peer closes the connection", [](Pair& p) { p.server_conn->close(7, "going away"); },
       Errc::kIo, "connection closed by the peer (application code 7)"},
      {"the peer goes silent (its socket closes under it)",
       [](Pair& p) {
         on(p.server_strand, [&p] {
           p.server->socket()->close();
           return 0;
         });
       },
       Errc::kTimeout, ""},
      {"the connection is closed here", [](Pair& p) { p.client_conn->close(); }, Errc::kCancelled,
       "connection closed"},
      {"every handle of the connection is dropped",
       [](Pair& p) {
         p.client_stream.reset();
         p.client_conn.reset();
       },
       Errc::kCancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    c.fault(p);
    ASSERT_TRUE(wait_until([&] { return p.write->done(); })) << "the write never ended";
    const auto r = p.write->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().to_string();
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().to_string();
    p.stop();
  }
}

TEST(QuicStreamWaitTest, AWaitingWriteEndsWhenItsStreamIsDroppedOrResetAndTheConnectionGoesOn) {
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "the stream's handle is dropped by its owner"
                      : "the stream is reset by a time-out");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    if (drop) {
      p.client_stream.reset();
    } else {
      p.client_stream->reset();
    }
    ASSERT_TRUE(wait_until([&] { return p.write->done(); })) << "the write never ended";
    const auto r = p.write->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kCancelled) << r.error().to_string();
    // The connection itself stays open for other streams.
    auto opened = p.run(p.writer_strand, open_on(p.client_conn));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_FALSE(p.client_conn->is_closed());
    p.client_stream.reset();
    p.stop();
  }
}

TEST(QuicStreamWaitTest, AWriterThatAbandonsItsWaitingWriteGetsItsBufferBackUntouched) {
  // The writer is cancelled while its write waits and frees its buffer at once; it then lets the
  // stream go, and the server drains what the stream took: nothing of the freed buffer is read
  // after the write returned, and the connection goes on.
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  p.writer->abort();
  ASSERT_TRUE(wait_until([&] { return p.write->done(); })) << "the cancelled write never ended";
  EXPECT_FALSE(p.write->get());
  p.client_stream.reset();
  auto read = std::make_shared<Outcome>();
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  spawn_detached(p.writer_strand, read_all(p.server_stream.get(), read, got), "reader");
  ASSERT_TRUE(wait_until([&] { return read->done(); }));
  EXPECT_FALSE(read->get());  // the stream was reset, not finished
  EXPECT_LE(got->load(), kWrite);
  auto opened = p.run(p.writer_strand, open_on(p.client_conn));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(p.client_conn->is_closed());
  p.stop();
}

TEST(QuicStreamWaitTest, AReadAndAWriteWaitingOnOneConnectionLeaveItIdle) {
  // The client runs on a context of the test's own, so the test sees every handler it runs. A
  // write waits for room and a read of the same stream for data; until the server answers
  // nothing changes, so the client's context runs dry: the two waits do not wake each other.
  asio::io_context io;
  auto settings = stream_settings();
  const Strand server_strand = asio::make_strand(connection_pool_executor());
  const Strand client_strand = asio::make_strand(io.get_executor());
  auto server = bound_endpoint(server_strand, settings, true);
  auto client = bound_endpoint(client_strand, settings, false);
  auto dialled =
      testkit::run_on(io, on_strand(client_strand, dial(client, server->local_endpoint())));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  auto inbound = testkit::run_on(io, on_strand(server_strand, next_inbound(server)));
  ASSERT_TRUE(inbound);
  auto server_state = *inbound;
  auto shook = testkit::run_on(io, on_strand(server_state->strand, handshake_of(server_state)));
  ASSERT_TRUE(shook) << shook.error().to_string();
  auto client_conn = std::make_shared<QuicConnection>(
      *dialled, client, p2p::quic_multiaddr_of(client->local_endpoint()),
      p2p::quic_multiaddr_of(server->local_endpoint()));
  auto server_conn = std::make_shared<QuicConnection>(
      server_state, server, p2p::quic_multiaddr_of(server->local_endpoint()),
      p2p::quic_multiaddr_of(client->local_endpoint()));
  auto opened = testkit::run_on(io, open_on(client_conn));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<p2p::Stream> stream = std::move(*opened);
  auto write = std::make_shared<Outcome>();
  auto read = std::make_shared<Outcome>();
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  spawn_detached(client_strand, write_once(stream.get(), write), "writer");
  spawn_detached(client_strand, read_all(stream.get(), read, got), "reader");
  auto accepted = testkit::run_on(io, accept_on(server_conn));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  ASSERT_FALSE(write->done());

  constexpr std::size_t kEnough = 20000;  // the packets still under way take a few; a busy loop
                                          // never ends
  std::size_t ran = 0;
  io.restart();
  while (ran <= kEnough && io.poll_one() > 0) ++ran;
  EXPECT_LE(ran, kEnough) << "the waiting read and write keep the connection's strand busy";
  EXPECT_FALSE(write->done());
  EXPECT_FALSE(read->done());

  // Both end once the stream is reset; then everything closes.
  stream->reset();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!(write->done() && read->done()) && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_TRUE(write->done() && read->done());
  stream.reset();
  (*accepted).reset();
  asio::post(client_strand, [client] { client->close(); });
  on(server_strand, [&server] {
    server->close();
    return 0;
  });
  while (!client->closed() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_TRUE(client->closed());
  EXPECT_TRUE(
      wait_until([&] { return on(server_strand, [&server] { return server->closed(); }); }));
}

}  // namespace
}  // namespace tarnbeck::quic
