/*
 * Drives whole nodes (swarm, identify and an echo protocol) against each other over loopback TCP,
 * and checks the observed-address table and the identify codec on their own. A swarm test builds
 * its nodes on one io_context and hands a scenario coroutine to run_test, which runs it, shuts the
 * nodes down and returns once no work is left. Scenarios learn what happened from the nodes' event
 * queues through next_of. That helper drops events of other types, so waits on one queue must
 * follow the order in which its events arrive.
 */
#include "core/p2p/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async/spawn.h"
#include "core/p2p/bytes_codec.h"
#include "core/p2p/identify.h"
#include "core/p2p/request_response.h"
#include "core/p2p/tcp_transport.h"
#include "core/p2p/test_support.h"
#include "core/peer/protobuf.h"
#include "testing/log_capture.h"

namespace tarnbeck::p2p {
namespace {

using Echo = RequestResponse<BytesCodec>;

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (false)
using namespace std::chrono_literals;

// One complete peer with a fresh key, so two nodes never share an id. Each component gets a queue
// of its own, so waiting for an echo event cannot swallow a swarm or identify event. The sinks are
// set in the constructor, before a scenario can listen or dial, so no early event is missed.
struct TestNode {
  TestNode(asio::io_context& io, SwarmConfig cfg = {}, std::chrono::milliseconds rr_timeout = 20s)
      : key(*Ed25519KeyPair::generate()) {
    swarm = *Swarm::create(io.get_executor(), key, cfg);
    swarm->add_transport(std::make_shared<TcpTransport>(io.get_executor()));
    events = std::make_shared<EventQueue<SwarmEvent>>(swarm->executor());
    swarm->set_event_sink(events->sink());
    identify = Identify::create(swarm, key);
    id_events = std::make_shared<EventQueue<IdentifyEvent>>(swarm->executor());
    identify->set_event_sink(id_events->sink());
    echo = Echo::create(swarm, {"/test/echo/1.0.0", 100, rr_timeout});
    echo_events = std::make_shared<EventQueue<Echo::Event>>(swarm->executor());
    echo->set_event_sink(echo_events->sink());
  }
  PeerId id() const { return swarm->local_peer(); }

  Ed25519KeyPair key;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<EventQueue<SwarmEvent>> events;
  std::shared_ptr<Identify> identify;
  std::shared_ptr<EventQueue<IdentifyEvent>> id_events;
  std::shared_ptr<Echo> echo;
  std::shared_ptr<EventQueue<Echo::Event>> echo_events;
};

// Pops events until one of type T arrives (or |within| passes).
template <class T, class E>
asio::awaitable<std::optional<T>> next_of(EventQueue<E>& q, std::chrono::milliseconds within = 5s) {
  // The deadline is fixed once, so skipped events use up the same allowance: with 5s, an unrelated
  // event after 3s leaves 2s for the next pop.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) co_return std::nullopt;
    auto e = co_await q.pop_for(left);
    if (!e) co_return std::nullopt;
    // An event of another type is lost here; a later next_of on the same queue will not see it.
    if (auto* t = std::get_if<T>(&e->event)) co_return std::move(*t);
  }
}

// Listens on port 0, which lets the system pick a free port, so tests do not collide. The real
// port is known only from the NewListenAddr event. Without that event the result is an empty
// Multiaddr, as a failed EXPECT does not stop the coroutine.
asio::awaitable<Multiaddr> listen_local(TestNode& n) {
  auto id = co_await n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(id);
  auto addr = co_await next_of<SwarmEvent::NewListenAddr>(*n.events);
  co_return addr ? addr->addr : Multiaddr();
}

// Runs |op| and then shuts the nodes down, so that the io_context runs out of work.
asio::awaitable<void> then_shutdown(asio::awaitable<void> op, std::vector<TestNode*> nodes) {
  // A failed CO_ASSERT only ends |op|, so the shutdown below still runs and the test cannot hang
  // on live connections. An exception skips it and leaves through io.run().
  co_await std::move(op);
  for (auto* n : nodes) n->swarm->shutdown();
}

// Returns when the io_context is out of work, so scenarios may hold references to nodes that live
// in the TEST body. In this namespace |testing| names the helpers of test_support.h, not gtest's
// ::testing.
void run_test(asio::io_context& io, asio::awaitable<void> op, std::vector<TestNode*> nodes) {
  testing::run(io, then_shutdown(std::move(op), std::move(nodes)));
}

// Answers every echo request with its own bytes.
asio::awaitable<void> echo_server(std::shared_ptr<Echo> echo,
                                  std::shared_ptr<EventQueue<Echo::Event>> q, int count) {
  // The fixed count lets the coroutine end; a server that waited for ever would keep the
  // io_context busy after the scenario is over.
  for (int i = 0; i < count; ++i) {
    auto req = co_await next_of<Echo::Event::InboundRequest>(*q, 10s);
    if (!req) co_return;
    Bytes copy = req->request;
    echo->send_response(std::move(req->channel), std::move(copy));
  }
}

// Takes one pair of nodes through a whole connection: dial, mutual identify, a large echo, then a
// second parallel connection that is closed again. The steps build on each other, since the later
// dials need the first connection to be up.
asio::awaitable<void> connect_identify_and_echo(TestNode& a, TestNode& b) {
  auto addr = co_await listen_local(a);
  CO_ASSERT(!(addr.empty()));
  CO_ASSERT(b.swarm->dial({a.id(), {addr.with_peer_id(a.id())}}));
  auto est_b = co_await next_of<SwarmEvent::ConnectionEstablished>(*b.events);
  auto est_a = co_await next_of<SwarmEvent::ConnectionEstablished>(*a.events);
  CO_ASSERT(est_a && est_b);
  EXPECT_EQ(est_b->peer, a.id());
  EXPECT_EQ(est_a->peer, b.id());
  EXPECT_EQ(est_b->endpoint, ConnectionEndpoint::kDialer);
  // The address was dialled with a's peer id appended, but TcpTransport::dial stores it without
  // that suffix, so it equals the plain listen address.
  EXPECT_EQ(est_b->remote_addr, addr);
  // The count includes the connection being reported: 1 here, 2 for the second connection below,
  // and |remaining| is back at 1 after that one closes.
  EXPECT_EQ(est_b->established, 1u);

  // Both sides identify each other.
  for (TestNode* n : {&a, &b}) {
    auto got = co_await next_of<IdentifyEvent::Received>(*n->id_events);
    CO_ASSERT(got);
    EXPECT_EQ(got->info.protocol_version, "/tarnbeck/id/1.0.0");
    // The prefix has 15 characters, so the whole agent string must have 27.
    CO_ASSERT((got->info.agent_version.size()) == (std::string("tarnbeck-agent/").size() + 12));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(got->info.agent_version.rfind("tarnbeck-agent/", 0), 0u);
    CO_ASSERT(got->info.public_key);
    // Each side must have received the other's key, so the id derived from it is b's on node a and
    // a's on node b.
    EXPECT_EQ(PeerId::from_public_key(*got->info.public_key), n == &a ? b.id() : a.id());
    EXPECT_TRUE(std::find(got->info.protocols.begin(), got->info.protocols.end(),
                          "/test/echo/1.0.0") != got->info.protocols.end());
  }
  // b learned a's listen address from identify.
  EXPECT_FALSE(b.swarm->peer_addresses(a.id()).empty());

  // 3145733 bytes, well above the 1 MiB of pending output at which yamux writers start to wait, so
  // the echo also exercises flow control.
  Bytes data(3 * 1024 * 1024 + 5);
  // A period of 251 does not divide the usual power-of-two block sizes: bytes 64 KiB apart differ,
  // as 65536 % 251 is 25. A swapped or repeated block therefore fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  // Runs beside this coroutine, which goes on to wait for the response; awaiting the server in
  // place would block before the request is sent.
  spawn_detached(a.swarm->executor(), echo_server(a.echo, a.echo_events, 1), "echo server");
  auto rid = b.echo->send_request(a.id(), data);
  auto resp = co_await next_of<Echo::Event::InboundResponse>(*b.echo_events, 20s);
  CO_ASSERT(resp);
  EXPECT_EQ(resp->id, rid);
  EXPECT_EQ(resp->response, data);
  // With a count of 1 the echo server has finished with this queue by now, so it cannot take the
  // ResponseSent event away.
  auto sent = co_await next_of<Echo::Event::ResponseSent>(*a.echo_events);
  EXPECT_TRUE(sent);

  // With the connection up, a default-condition dial is refused and an unconditional one makes a
  // second connection.
  auto refused = b.swarm->dial({a.id(), {addr}});
  CO_ASSERT(!(refused));
  EXPECT_EQ(refused.error().code, Errc::kUnavailable);
  CO_ASSERT(b.swarm->dial({a.id(), {addr}, DialCondition::kAlways}));
  auto second = co_await next_of<SwarmEvent::ConnectionEstablished>(*b.events);
  CO_ASSERT(second);
  EXPECT_EQ(second->established, 2u);
  // Closes by connection id, so the first connection to the same peer stays up.
  b.swarm->close_connection(second->connection);
  auto closed = co_await next_of<SwarmEvent::ConnectionClosed>(*b.events);
  CO_ASSERT(closed);
  EXPECT_EQ(closed->remaining, 1u);
  // A close asked for on this side is not an error, so no cause is attached.
  EXPECT_FALSE(closed->cause);
}

// |io| is declared before the nodes and so outlives them; their sockets and timers depend on it.
// The other tests keep the same order.
TEST(SwarmTest, ConnectsIdentifiesAndEchoes) {
  asio::io_context io;
  TestNode a(io), b(io);
  run_test(io, connect_identify_and_echo(a, b), {&a, &b});
}

// Dials a's address while expecting c's id. Node c never listens; it lends a real id that a cannot
// prove.
asio::awaitable<void> wrong_peer(TestNode& a, TestNode& b, TestNode& c) {
  auto addr = co_await listen_local(a);
  CO_ASSERT(b.swarm->dial({c.id(), {addr}}));
  // dial() itself succeeded, because the mismatch shows only after the remote has proven its key;
  // the failure arrives as an event.
  auto err = co_await next_of<SwarmEvent::OutgoingConnectionError>(*b.events);
  CO_ASSERT(err);
  EXPECT_EQ(err->peer, c.id());
  EXPECT_NE(err->error.to_string().find("peer id mismatch"), std::string::npos)
      << err->error.to_string();
  // The connection must not be kept under either id, neither the proven one nor the expected one.
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
  EXPECT_FALSE(b.swarm->is_connected(c.id()));
  // An address no transport takes fails the dial the same way.
  CO_ASSERT(b.swarm->dial({a.id(), {*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")}}));
  // This dial was accepted too, and its failure is again an event. The earlier error was already
  // popped, so this one belongs to the second dial.
  auto err2 = co_await next_of<SwarmEvent::OutgoingConnectionError>(*b.events);
  CO_ASSERT(err2);
  EXPECT_NE(err2->error.message.find("no transport takes this address"), std::string::npos);
  // No address at all is refused at once.
  EXPECT_FALSE(b.swarm->dial({c.id(), {}}));
}

TEST(SwarmTest, DialToExpectedPeerFailsWhenProvenIdDiffers) {
  asio::io_context io;
  TestNode a(io), b(io), c(io);
  run_test(io, wrong_peer(a, b, c), {&a, &b, &c});
}

asio::awaitable<void> silent_listener(TestNode& b, asio::any_io_executor ex) {
  // A TCP listener that accepts and never speaks: the upgrade must time out.
  TcpTransport tcp(ex);
  auto l = co_await tcp.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  // A TcpListener's first event is its bound address, given without waiting for a connection, so
  // the std::get below finds NewAddress.
  auto bound = co_await (*l)->next_event();
  auto addr = std::get<ListenerEvent::NewAddress>(bound.event).addr;
  CO_ASSERT(b.swarm->dial({std::nullopt, {addr}}));
  // Dropping |accepted| sooner would destroy its TcpStream and close the socket, and the dial
  // would then end with a connection error instead of kTimeout.
  auto accepted = co_await (*l)->next_event();  // keep the socket open while the dial waits
  auto err = co_await next_of<SwarmEvent::OutgoingConnectionError>(*b.events);
  CO_ASSERT(err);
  // The dial named no peer and none was proven, so the error carries no id.
  EXPECT_FALSE(err->peer);
  EXPECT_EQ(err->error.code, Errc::kTimeout) << err->error.to_string();
}

TEST(SwarmTest, ConnectionAttemptTimesOut) {
  asio::io_context io;
  SwarmConfig cfg;
  // Far below the 5s that next_of waits by default, so the error event comes well before the
  // scenario gives up.
  cfg.connection_timeout = 300ms;
  TestNode b(io, cfg);
  run_test(io, silent_listener(b, io.get_executor()), {&b});
}

// Uses one connection for an unanswered request and an unsupported protocol, then leaves it alone
// until it closes as idle. The last step needs that close, as it checks sending without a
// connection.
asio::awaitable<void> idle_and_timeouts(TestNode& a, TestNode& b) {
  auto addr = co_await listen_local(a);
  b.swarm->add_peer_address(a.id(), addr);
  // The address list is empty, so the dial relies on the address added just above.
  CO_ASSERT(b.swarm->dial({a.id(), {}}));
  CO_ASSERT(co_await next_of<SwarmEvent::ConnectionEstablished>(*b.events));
  // A request the server never answers times out on both sides.
  auto rid = b.echo->send_request(a.id(), Bytes{1, 2, 3});
  // Popping the request without answering it lets both timeouts run out; |held| keeps the response
  // channel for the late answer below.
  auto held = co_await next_of<Echo::Event::InboundRequest>(*a.echo_events);
  CO_ASSERT(held);
  auto failed = co_await next_of<Echo::Event::OutboundFailure>(*b.echo_events);
  CO_ASSERT(failed);
  EXPECT_EQ(failed->id, rid);
  EXPECT_EQ(stream_failure_text(failed->kind, failed->error), "Timeout");
  auto inbound_failed = co_await next_of<Echo::Event::InboundFailure>(*a.echo_events);
  CO_ASSERT(inbound_failed);
  EXPECT_EQ(inbound_failed->kind, StreamFailure::kTimeout);
  // The late answer comes back to the caller.
  Bytes late{9};
  EXPECT_TRUE(a.echo->send_response(std::move(held->channel), late).has_value());

  // A protocol the peer does not serve.
  auto other = Echo::create(b.swarm, {"/test/other/1.0.0", 10, 2s});
  auto other_events = std::make_shared<EventQueue<Echo::Event>>(b.swarm->executor());
  other->set_event_sink(other_events->sink());
  other->send_request(a.id(), Bytes{1});
  // Only b created this protocol. The connection itself is fine, so the failure concerns this one
  // request.
  auto unsupported = co_await next_of<Echo::Event::OutboundFailure>(*other_events);
  CO_ASSERT(unsupported);
  EXPECT_EQ(stream_failure_text(unsupported->kind, unsupported->error), "UnsupportedProtocols");

  // With nothing open, the connection closes once idle.
  auto closed = co_await next_of<SwarmEvent::ConnectionClosed>(*b.events, 10s);
  CO_ASSERT(closed);
  EXPECT_EQ(closed->remaining, 0u);
  EXPECT_FALSE(b.swarm->is_connected(a.id()));

  // A request to a peer with no known address is a dial failure.
  auto nowhere = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  // No dial comes first: the request has to start one itself, and the key was made on the spot, so
  // no address is known for it.
  b.echo->send_request(nowhere, Bytes{1});
  auto dial_failed = co_await next_of<Echo::Event::OutboundFailure>(*b.echo_events);
  CO_ASSERT(dial_failed);
  EXPECT_EQ(stream_failure_text(dial_failed->kind, dial_failed->error), "DialFailure");
}

TEST(SwarmTest, ExchangeTimeoutsUnsupportedProtocolsAndIdleClose) {
  asio::io_context io;
  SwarmConfig cfg;
  // The idle limit of 1.5s and the exchange timeout of 1s both end well inside the 5s and 10s
  // waits of the scenario.
  cfg.idle_timeout = 1500ms;
  TestNode a(io, cfg, 1s), b(io, cfg, 1s);
  run_test(io, idle_and_timeouts(a, b), {&a, &b});
}

TEST(ObservedAddrsTest, OnePeersWordIsOnlyACandidate) {
  ObservedAddrs obs([](const Multiaddr&) { return true; });
  auto p1 = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto p2 = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto p3 = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto seen = *Multiaddr::parse("/ip4/203.0.113.9/tcp/4001");
  auto from1 = *Multiaddr::parse("/ip4/198.51.100.1/tcp/5000");
  auto from1b = *Multiaddr::parse("/ip4/198.51.100.1/tcp/5001");
  auto from2 = *Multiaddr::parse("/ip4/198.51.100.2/tcp/5000");
  using O = ObservedAddrs::Outcome;
  EXPECT_EQ(obs.record(p1, from1, seen), O::kNewCandidate);
  EXPECT_EQ(obs.record(p1, from1, seen), O::kStillCandidate);   // the same peer again
  EXPECT_EQ(obs.record(p2, from1b, seen), O::kStillCandidate);  // another id from the same host
  EXPECT_TRUE(obs.confirmed().empty());
  EXPECT_EQ(obs.record(p3, from2, seen), O::kConfirmed);
  EXPECT_TRUE(obs.is_confirmed(seen));
  EXPECT_EQ(obs.record(p1, from1, seen), O::kAlreadyConfirmed);
  // Addresses nobody can dial are ignored.
  EXPECT_EQ(obs.record(p1, from1, *Multiaddr::parse("/ip4/0.0.0.0/tcp/4001")), O::kIgnored);
  EXPECT_EQ(obs.record(p1, from1, *Multiaddr::parse("/ip4/203.0.113.9/tcp/0")), O::kIgnored);
  // The predicate decides which addresses are worth recording; with this one a QUIC address is
  // ignored before it becomes a candidate.
  ObservedAddrs tcp_only([](const Multiaddr& a) { return tcp_endpoint_of(a).has_value(); });
  EXPECT_EQ(tcp_only.record(p1, from1, *Multiaddr::parse("/ip4/203.0.113.9/udp/1/quic-v1")),
            O::kIgnored);
  // A flood of distinct reports keeps the table bounded and the confirmed address.
  for (int i = 1; i < 200; ++i) {
    // Adds 199 addresses, ports 1 to 199, all reported by p1 from one host, so none of them can be
    // confirmed.
    obs.record(p1, from1, *Multiaddr::parse("/ip4/203.0.113.10/tcp/" + std::to_string(i)));
  }
  EXPECT_TRUE(obs.is_confirmed(seen));
}

// Two peers on different hosts report the same address: the second report adopts it, and only
// then is the adoption logged, once.
asio::awaitable<void> report_twice(TestNode& a, const testkit::LogCapture& log) {
  auto p1 = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto p2 = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto seen = *Multiaddr::parse("/ip4/203.0.113.9/tcp/4001");
  auto from1 = *Multiaddr::parse("/ip4/198.51.100.1/tcp/5000");
  auto from2 = *Multiaddr::parse("/ip4/198.51.100.2/tcp/5000");
  const std::string line =
      "[Identify] Adding observed address as external: /ip4/203.0.113.9/tcp/4001";
  co_await a.swarm->report_observed_address(p1, from1, seen);
  EXPECT_TRUE(log.matching(line).empty());
  co_await a.swarm->report_observed_address(p2, from2, seen);
  // A third report of an address already adopted; it must not log a second line, which the count
  // of 1 below checks.
  co_await a.swarm->report_observed_address(p1, from1, seen);
  const auto lines = log.matching(line);
  CO_ASSERT(lines.size() == 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
  const auto& external = a.swarm->external_addresses();
  EXPECT_NE(std::find(external.begin(), external.end(), seen), external.end());
}

TEST(SwarmTest, AdoptedObservedAddressIsLogged) {
  // Declared before the node, so it captures from the node's creation until after its destruction.
  testkit::LogCapture log("tarnbeck=info");
  asio::io_context io;
  TestNode a(io);
  run_test(io, report_twice(a, log), {&a});
}

// Checks that encoding and decoding agree, then which faults are tolerated: an unreadable listen
// address costs only that address, while a bad key or a broken limit refuses the whole message.
TEST(IdentifyCodecTest, RoundTripAndRefusals) {
  IdentifyInfo info;
  info.public_key = Ed25519KeyPair::generate()->public_key();
  info.listen_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"),
                       *Multiaddr::parse("/ip6/::1/udp/2/quic-v1")};
  info.protocols = {"/ipfs/id/1.0.0", "/tarnbeck/browse/1.0.0"};
  info.observed_addr = *Multiaddr::parse("/ip4/192.0.2.1/tcp/3");
  info.protocol_version = "/tarnbeck/id/1.0.0";
  info.agent_version = build_agent_version();
  Bytes enc = encode_identify(info);
  auto back = decode_identify(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
  EXPECT_EQ(back->agent_version, info.agent_version);
  // A listen address we cannot parse (here dns4) is left out; the rest stays.
  ProtoWriter w;
  w.add_bytes(2, Bytes{54, 1, 'x', 6, 0, 1});
  w.add_bytes(2, info.listen_addrs[0].to_bytes());
  auto mixed = decode_identify(std::move(w).take());
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->listen_addrs.size(), 1u);
  // Too many addresses, a bad key, oversized input.
  ProtoWriter many;
  // The <= writes one address more than the limit, the smallest number that must be refused.
  for (std::size_t i = 0; i <= kMaxIdentifyListenAddrs; ++i)
    many.add_bytes(2, info.listen_addrs[0].to_bytes());
  EXPECT_FALSE(decode_identify(std::move(many).take()));
  ProtoWriter badkey;
  badkey.add_bytes(1, Bytes{0x08, 0x01});
  EXPECT_FALSE(decode_identify(std::move(badkey).take()));
  EXPECT_FALSE(decode_identify(Bytes(kMaxIdentifyMessage + 1, 0)));
}

}  // namespace
}  // namespace tarnbeck::p2p
