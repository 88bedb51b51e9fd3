// GenTransport plugged into the peer-to-peer swarm beside TCP: two swarms connect over
// "/ip4/127.0.0.1/udp/<port>/quic-v1", the QUIC connection is used as it is (no Noise or Yamux
// on top), and a negotiated stream carries data both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/p2p/swarm.h"
#include "core/p2p/tcp_transport.h"
#include "core/p2p/test_support.h"
#include "quic-transport/transport.h"

namespace tarnbeck::quic {
namespace {

using namespace std::chrono_literals;
using p2p::SwarmEvent;

// The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain, so this
// records the failure and leaves with co_return. It fits coroutines that return no value, and the
// awaiting coroutine carries on afterwards.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (false)

// One peer with both transports installed and its events collected in a queue. The sink is set in
// the constructor, before a test can listen or dial, so events from those calls find the queue in
// place. The key is declared first because the swarm and the QUIC configuration are built from it.
struct SwarmNode {
  explicit SwarmNode(asio::io_context& io) : key(*p2p::Ed25519KeyPair::generate()) {
    swarm = *p2p::Swarm::create(io.get_executor(), key);
    swarm->add_transport(std::make_shared<p2p::TcpTransport>(io.get_executor()));
    NatSettings nat;
    nat.keepalive_interval = 0ms;
    auto created =
        GenTransport::create(io.get_executor(), std::move(*agent_quic_transport_config(key)), nat);
    swarm->add_transport(created.transport);
    events = std::make_shared<p2p::EventQueue<SwarmEvent>>(swarm->executor());
    swarm->set_event_sink(events->sink());
  }
  p2p::PeerId id() const { return swarm->local_peer(); }

  p2p::Ed25519KeyPair key;
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::EventQueue<SwarmEvent>> events;
};

// Waits for the next event of type T and throws away the others it meets. Discarded events are
// gone, so callers must ask for events in the order in which they arrive. An empty result means
// that none came in time.
template <class T>
asio::awaitable<std::optional<T>> next_of(p2p::EventQueue<SwarmEvent>& q) {
  // One deadline covers the whole wait, so a stream of unrelated events cannot extend it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) co_return std::nullopt;
    auto e = co_await q.pop_for(left);
    if (!e) co_return std::nullopt;
    if (auto* t = std::get_if<T>(&e->event)) co_return std::move(*t);
  }
}

asio::awaitable<void> echo_handler(p2p::NegotiatedStream s) {
  std::uint8_t buf[4096];
  for (;;) {
    const std::span<std::uint8_t> into(buf);
    auto n = co_await s.stream->read_some(into);
    // Zero bytes mean that the peer has finished writing. A read error leaves the loop the same
    // way, and the write side is closed in both cases.
    if (!n || *n == 0) break;
    const std::span<const std::uint8_t> out(buf, *n);
    if (!co_await s.stream->write(out)) co_return;
  }
  (void)co_await s.stream->close_write();
}

asio::awaitable<void> connect_and_echo(SwarmNode& a, SwarmNode& b) {
  // Registered before listening, so the protocol is known by the time a peer can connect.
  a.swarm->set_stream_handler("/test/echo/1.0.0", echo_handler);
  // Port 0 lets the system pick a free port; the NewListenAddr event then supplies the real one
  // for dialing.
  const auto listen_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  auto listener = co_await a.swarm->listen(listen_addr);
  CO_ASSERT(listener);
  auto addr = co_await next_of<SwarmEvent::NewListenAddr>(*a.events);
  CO_ASSERT(addr);
  CO_ASSERT(b.swarm->dial({a.id(), {addr->addr.with_peer_id(a.id())}}));
  auto est = co_await next_of<SwarmEvent::ConnectionEstablished>(*b.events);
  CO_ASSERT(est);
  EXPECT_EQ(est->peer, a.id());
  EXPECT_TRUE(multiaddr_to_socketaddr(est->remote_addr, false).has_value())
      << est->remote_addr.to_string();
  auto est_a = co_await next_of<SwarmEvent::ConnectionEstablished>(*a.events);
  CO_ASSERT(est_a);
  EXPECT_EQ(est_a->peer, b.id());

  const p2p::PeerId target = a.id();
  std::vector<std::string> protocols = {"/test/echo/1.0.0"};
  auto opened = co_await b.swarm->open_stream(target, protocols);
  CO_ASSERT(opened.stream);
  const std::string text = "over quic through the swarm";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  CO_ASSERT(co_await opened.stream->stream->write(bytes));
  // Ends the echo handler's read loop. Without it the handler would keep waiting for data, and the
  // loop below for the end of the stream.
  CO_ASSERT(co_await opened.stream->stream->close_write());
  std::string back;
  std::uint8_t buf[256];
  // A stream keeps no message boundaries, so the text may come back in pieces and is collected
  // until a read returns zero.
  for (;;) {
    const std::span<std::uint8_t> into(buf);
    auto n = co_await opened.stream->stream->read_some(into);
    CO_ASSERT(n);
    if (*n == 0) break;
    back.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(back, text);
}

// Shuts both swarms down once op finishes, including when a CO_ASSERT ended it early, so that a
// failed check does not leave io.run() waiting on live swarms.
asio::awaitable<void> then_shutdown(asio::awaitable<void> op, SwarmNode* a, SwarmNode* b) {
  co_await std::move(op);
  a->swarm->shutdown();
  b->swarm->shutdown();
}

TEST(QuicSwarmTest, SwarmsConnectOverQuicBesideTcp) {
  // Declared before the nodes and so destroyed after them, as they hold executors that refer to
  // it.
  asio::io_context io;
  SwarmNode a(io);
  SwarmNode b(io);
  asio::co_spawn(a.swarm->executor(), then_shutdown(connect_and_echo(a, b), &a, &b),
                 [](std::exception_ptr e) {
                   // Rethrowing here carries an exception out of io.run() into the test body,
                   // where GoogleTest reports it as a failure.
                   if (e) std::rethrow_exception(e);
                 });
  io.run();  // ends once both swarms have shut down and every socket has closed
}

}  // namespace
}  // namespace tarnbeck::quic
