// GenTransport on loopback: two nodes with mutual identity checks, several diallers streaming into
// one listener at once, a refused wrong peer, hole punching with its matching rules, and the
// multiaddress forms.
#include "quic-transport/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return testkit::run_on(io, std::move(op));
}

struct Node {
  p2p::Ed25519KeyPair key;
  p2p::PeerId id;
  std::shared_ptr<GenTransport> transport;
  std::unique_ptr<p2p::Listener> listener;
  p2p::Multiaddr listen_addr;
};

Node make_node(asio::io_context& io, std::chrono::milliseconds handshake = 5000ms) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto config = agent_quic_transport_config(*key);
  EXPECT_TRUE(config);
  config->handshake_timeout = handshake;
  NatSettings nat;
  nat.keepalive_interval = 0ms;
  auto created = GenTransport::create(io.get_executor(), std::move(*config), nat);
  auto id = p2p::PeerId::from_public_key(key->public_key());
  return Node{std::move(*key), id, created.transport, nullptr, {}};
}

asio::awaitable<Result<std::unique_ptr<p2p::Listener>>> listen_on(std::shared_ptr<GenTransport> t,
                                                                  std::string text) {
  auto addr = p2p::Multiaddr::parse(text);
  co_return co_await t->listen(*addr);
}

asio::awaitable<p2p::ListenerEvent> next_event(p2p::Listener* l) {
  co_return co_await l->next_event();
}

void start_listening(asio::io_context& io, Node& n,
                     const std::string& addr = "/ip4/127.0.0.1/udp/0/quic-v1") {
  auto l = run(io, listen_on(n.transport, addr));
  ASSERT_TRUE(l) << l.error().to_string();
  n.listener = std::move(*l);
  auto e = run(io, next_event(n.listener.get()));
  ASSERT_TRUE(std::holds_alternative<p2p::ListenerEvent::NewAddress>(e.event));
  n.listen_addr = std::get<p2p::ListenerEvent::NewAddress>(e.event).addr;
}

asio::awaitable<Result<p2p::TransportConnection>> dial(std::shared_ptr<GenTransport> t,
                                                       p2p::Multiaddr addr,
                                                       std::optional<p2p::PeerId> expected) {
  co_return co_await t->dial(addr, expected);
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial_with(std::shared_ptr<GenTransport> t,
                                                                   p2p::Multiaddr addr,
                                                                   DialOptions options) {
  co_return co_await t->dial_with(addr, std::nullopt, options);
}

// Echoes one stream of the connection: reads to end of stream and writes it back.
asio::awaitable<int> echo_one(std::shared_ptr<p2p::MuxedConnection> conn) {
  auto stream = co_await conn->accept_stream();
  if (!stream) co_return -1;
  Bytes all;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return -2;
    if (*n == 0) break;
    all.insert(all.end(), buf, buf + *n);
  }
  const std::span<const std::uint8_t> out(all);
  if (!co_await (*stream)->write(out)) co_return -3;
  if (!co_await (*stream)->close_write()) co_return -4;
  co_return static_cast<int>(all.size());
}

// echo_one for a detached start: a failure is logged as the task's failure.
asio::awaitable<Result<void>> echo_one_task(std::shared_ptr<p2p::MuxedConnection> conn) {
  const int n = co_await echo_one(std::move(conn));
  if (n < 0) co_return Error(Errc::kIo, "echo failed: " + std::to_string(n));
  co_return ok();
}

asio::awaitable<Result<Bytes>> round_trip(std::shared_ptr<p2p::MuxedConnection> conn, Bytes data) {
  auto stream = co_await conn->open_stream();
  if (!stream) co_return std::move(stream).error();
  const std::span<const std::uint8_t> in(data);
  auto wrote = co_await (*stream)->write(in);
  if (!wrote) co_return std::move(wrote).error();
  auto finished = co_await (*stream)->close_write();
  if (!finished) co_return std::move(finished).error();
  Bytes back;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  co_return back;
}

asio::awaitable<std::shared_ptr<p2p::MuxedConnection>> accept_incoming(p2p::Listener* l) {
  for (;;) {
    auto e = co_await l->next_event();
    if (auto* in = std::get_if<p2p::ListenerEvent::Incoming>(&e.event)) {
      co_return std::get<std::shared_ptr<p2p::MuxedConnection>>(in->connection);
    }
    if (std::holds_alternative<p2p::ListenerEvent::Closed>(e.event)) co_return nullptr;
  }
}

TEST(QuicTransportTest, TwoNodesConnectWithMutualIdentity) {
  asio::io_context io;
  Node a = make_node(io);
  Node b = make_node(io);
  start_listening(io, b);
  EXPECT_TRUE(b.transport->handles(b.listen_addr));
  std::shared_ptr<p2p::MuxedConnection> inbound;
  asio::co_spawn(io, accept_incoming(b.listener.get()),
                 [&](std::exception_ptr, std::shared_ptr<p2p::MuxedConnection> c) { inbound = c; });
  auto target = b.listen_addr.with_peer_id(b.id);
  auto dialled = run(io, dial(a.transport, target, std::nullopt));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  auto conn = std::get<std::shared_ptr<p2p::MuxedConnection>>(*dialled);
  EXPECT_EQ(conn->remote_peer(), b.id);
  EXPECT_EQ(conn->remote_addr(), b.listen_addr);
  while (!inbound) io.run_one();
  EXPECT_EQ(inbound->remote_peer(), a.id);

  // Streams both ways.
  int echoed = 0;
  asio::co_spawn(io, echo_one(inbound), [&](std::exception_ptr, int n) { echoed = n; });
  Bytes payload(200'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto back = run(io, round_trip(conn, payload));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, payload);
  spawn_detached(io.get_executor(), echo_one_task(conn), "echo one stream");
  auto back2 = run(io, round_trip(inbound, Bytes{1, 2, 3}));
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, (Bytes{1, 2, 3}));

  // A local close is success; the peer sees an error.
  conn->close();
  auto closed =
      run(io, [](std::shared_ptr<p2p::MuxedConnection> c) -> asio::awaitable<Result<void>> {
        co_return co_await c->wait_closed();
      }(conn));
  EXPECT_TRUE(closed);
  auto peer_closed =
      run(io, [](std::shared_ptr<p2p::MuxedConnection> c) -> asio::awaitable<Result<void>> {
        co_return co_await c->wait_closed();
      }(inbound));
  EXPECT_FALSE(peer_closed);
  b.listener->close();
}

TEST(QuicTransportTest, SeveralDiallersStreamIntoOneListenerAtOnceIntact) {
  // Each dialler has a socket of its own, so one receive on the listener's socket brings
  // datagrams of several connections, which are fed to their connections side by side.
  asio::io_context io;
  Node b = make_node(io);
  start_listening(io, b);
  constexpr int kDiallers = 4;
  std::vector<Node> diallers;
  for (int i = 0; i < kDiallers; ++i) diallers.push_back(make_node(io));
  std::vector<std::shared_ptr<p2p::MuxedConnection>> inbound;
  std::vector<std::shared_ptr<p2p::MuxedConnection>> outbound;
  for (auto& d : diallers) {
    asio::co_spawn(io, accept_incoming(b.listener.get()),
                   [&](std::exception_ptr, std::shared_ptr<p2p::MuxedConnection> c) {
                     inbound.push_back(c);
                     spawn_detached(io.get_executor(), echo_one_task(c), "echo one stream");
                   });
    auto dialled = run(io, dial(d.transport, b.listen_addr.with_peer_id(b.id), std::nullopt));
    ASSERT_TRUE(dialled) << dialled.error().to_string();
    outbound.push_back(std::get<std::shared_ptr<p2p::MuxedConnection>>(*dialled));
  }
  // Distinct bytes per connection: a datagram fed to the wrong connection cannot go unseen.
  std::vector<Bytes> payloads;
  for (int i = 0; i < kDiallers; ++i) {
    Bytes p(3'000'000);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(j * (i + 3) + i);
    payloads.push_back(std::move(p));
  }
  std::vector<std::optional<Result<Bytes>>> backs(kDiallers);
  for (int i = 0; i < kDiallers; ++i) {
    asio::co_spawn(io, round_trip(outbound[i], payloads[i]),
                   [&backs, i](std::exception_ptr, Result<Bytes> r) { backs[i] = std::move(r); });
  }
  const auto all_back = [&] {
    return std::all_of(backs.begin(), backs.end(), [](const auto& b) { return b.has_value(); });
  };
  while (!all_back()) io.run_one();
  for (int i = 0; i < kDiallers; ++i) {
    ASSERT_TRUE(*backs[i]) << i << ": " << backs[i]->error().to_string();
    EXPECT_TRUE(**backs[i] == payloads[i]) << "connection " << i;
  }
  for (auto& c : outbound) c->close();
  b.listener->close();
}

TEST(QuicTransportTest, CertificateOfAnotherPeerIsRefused) {
  asio::io_context io;
  Node a = make_node(io);
  Node b = make_node(io);
  Node c = make_node(io);
  start_listening(io, b);
  auto wrong = b.listen_addr.with_peer_id(c.id);  // b's address, c's id
  auto dialled = run(io, dial(a.transport, wrong, std::nullopt));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code, Errc::kProtocol);
  EXPECT_NE(dialled.error().to_string().find("peer id mismatch"), std::string::npos)
      << dialled.error().to_string();
  // The listener reports the failed attempt, not a connection.
  auto e = run(io, next_event(b.listener.get()));
  EXPECT_TRUE(std::holds_alternative<p2p::ListenerEvent::IncomingError>(e.event));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QuicTransportTest, HolePunchMatchesTheRemotesDialAndRefusesASecondPunch) {
  testkit::TempDir dir;
  ASSERT_TRUE(install_log_output(LogOutput{dir / "log.txt", LogColor::kNever, true}));
  ASSERT_TRUE(set_log_filter("tarnbeck::quic=debug"));
  asio::io_context io;
  Node a = make_node(io, 1500ms);
  Node b = make_node(io, 1500ms);
  start_listening(io, a);
  start_listening(io, b);
  const DialOptions punch{DialOptions::Role::kListener, DialOptions::PortUse::kNew};

  // a punches toward b's listener; a second punch to the same address is refused.
  std::optional<Result<std::shared_ptr<QuicConnection>>> punched;
  asio::co_spawn(io, dial_with(a.transport, b.listen_addr.with_peer_id(b.id), punch),
                 [&](std::exception_ptr, Result<std::shared_ptr<QuicConnection>> r) {
                   punched.emplace(std::move(r));
                 });
  asio::steady_timer t(io, 300ms);
  t.wait();  // the first punch is under way (sending packets) while this thread sleeps
  io.poll();
  auto second = run(io, dial_with(a.transport, b.listen_addr.with_peer_id(b.id), punch));
  ASSERT_FALSE(second);
  const std::string in_progress =
      "Already punching hole for 127.0.0.1:" +
      std::to_string(multiaddr_to_socketaddr(b.listen_addr, false)->socket.port());
  EXPECT_EQ(second.error().message, in_progress);

  // b dials a ordinarily from its listener's port: a's punch takes that connection, and a's
  // listener does not report it as an ordinary incoming connection.
  auto dialled = run(io, dial(b.transport, a.listen_addr.with_peer_id(a.id), std::nullopt));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  while (!punched) io.run_one();
  ASSERT_TRUE(*punched) << punched->error().to_string();
  EXPECT_EQ((**punched)->remote_peer(), b.id);
  EXPECT_EQ((**punched)->remote_endpoint(), multiaddr_to_socketaddr(b.listen_addr, false)->socket);

  const std::string log = read_file(dir / "log.txt");
  EXPECT_NE(
      log.find("Preparing for hole-punch from " + b.listen_addr.with_peer_id(b.id).to_string()),
      std::string::npos);
  EXPECT_NE(log.find(in_progress), std::string::npos) << log;

  // After the first punch ended, a new one to that address is accepted (and times out).
  auto later = run(io, dial_with(a.transport, b.listen_addr.with_peer_id(b.id), punch));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "Handshake with the remote timed out.");
  EXPECT_TRUE(set_log_filter("tarnbeck=info"));
  (void)install_log_output(LogOutput{});
}

TEST(QuicTransportTest, HolePunchRefusals) {
  asio::io_context io;
  Node a = make_node(io, 500ms);
  Node b = make_node(io);
  const DialOptions punch{DialOptions::Role::kListener, DialOptions::PortUse::kNew};
  auto target = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4999/quic-v1")->with_peer_id(b.id);
  auto none = run(io, dial_with(a.transport, target, punch));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Tried to dial as listener without an active listener.");

  start_listening(io, a);
  auto no_peer = run(
      io, dial_with(a.transport, *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4999/quic-v1"), punch));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error().code, Errc::kInvalidInput);

  // Nobody dials back: the punch ends after the handshake time-out.
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = run(io, dial_with(a.transport, target, punch));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "Handshake with the remote timed out.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);

  // A punch packet the system refuses to send (broadcast from a socket not allowed to) ends
  // the punch with the system's error.
  Node c = make_node(io, 500ms);
  start_listening(io, c, "/ip4/0.0.0.0/udp/0/quic-v1");
  auto refused = run(
      io,
      dial_with(c.transport,
                p2p::Multiaddr::parse("/ip4/255.255.255.255/udp/4999/quic-v1")->with_peer_id(b.id),
                punch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kIo);
  EXPECT_EQ(refused.error().message, std::error_code(EACCES, std::system_category()).message());
}

// A dial nobody answers ends with the handshake time-out's own text; whoever dialled adds the
// address it tried (the swarm does), so the text names none.
TEST(QuicTransportTest, DialNobodyAnswersEndsWithTheHandshakeTimeOutText) {
  asio::io_context io;
  Node a = make_node(io, 500ms);
  Node b = make_node(io);
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto target = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/" +
                                      std::to_string(silent.local_endpoint().port()) + "/quic-v1")
                    ->with_peer_id(b.id);
  auto dialled = run(io, dial(a.transport, target, std::nullopt));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code, Errc::kTimeout);
  EXPECT_EQ(dialled.error().to_string(), "Handshake with the remote timed out.");
}

asio::awaitable<Result<void>> closed_outcome(std::shared_ptr<p2p::MuxedConnection> c) {
  co_return co_await c->wait_closed();
}

// A punch that names one peer but is answered from the punched address by another: the
// connection is closed before anything runs on it and the punch fails.
TEST(QuicTransportTest, HolePunchAnsweredByAnotherPeerFails) {
  asio::io_context io;
  Node a = make_node(io, 3000ms);
  Node b = make_node(io);
  Node c = make_node(io);
  start_listening(io, a);
  start_listening(io, b);
  const DialOptions punch{DialOptions::Role::kListener, DialOptions::PortUse::kNew};

  // a expects c at b's address; b is the one that dials back from there.
  std::optional<Result<std::shared_ptr<QuicConnection>>> punched;
  asio::co_spawn(io, dial_with(a.transport, b.listen_addr.with_peer_id(c.id), punch),
                 [&](std::exception_ptr, Result<std::shared_ptr<QuicConnection>> r) {
                   punched.emplace(std::move(r));
                 });
  auto dialled = run(io, dial(b.transport, a.listen_addr.with_peer_id(a.id), std::nullopt));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  while (!punched) io.run_one();
  ASSERT_FALSE(*punched);
  EXPECT_EQ(punched->error().code, Errc::kProtocol);
  EXPECT_NE(punched->error().message.find(b.id.to_base58()), std::string::npos)
      << punched->error().message;
  EXPECT_NE(punched->error().message.find(c.id.to_base58()), std::string::npos)
      << punched->error().message;

  // b's side sees the connection closed by a, and opens no stream on it.
  auto conn = std::get<std::shared_ptr<p2p::MuxedConnection>>(*dialled);
  auto closed = run(io, closed_outcome(conn));
  EXPECT_TRUE(conn->is_closed());
  EXPECT_FALSE(closed);
  auto stream = run(io,
                    [](std::shared_ptr<p2p::MuxedConnection> m)
                        -> asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> {
                      co_return co_await m->open_stream();
                    }(conn));
  EXPECT_FALSE(stream);
}

// A punch whose caller gives up while it waits frees its address at once: the next punch to it
// is not refused as already under way, and an inbound connection from it reaches the node.
TEST(QuicTransportTest, HolePunchGivenUpWhileWaitingFreesItsAddress) {
  asio::io_context io;
  Node a = make_node(io, 1000ms);
  Node b = make_node(io);
  start_listening(io, a);
  start_listening(io, b);
  const DialOptions punch{DialOptions::Role::kListener, DialOptions::PortUse::kNew};
  const auto target = b.listen_addr.with_peer_id(b.id);

  asio::cancellation_signal give_up;
  std::optional<Result<std::shared_ptr<QuicConnection>>> first;
  std::exception_ptr thrown;
  asio::co_spawn(io, dial_with(a.transport, target, punch),
                 asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr e, auto r) {
                   thrown = e;
                   first.emplace(std::move(r));
                 }));
  io.poll();  // the punch has started and holds its address
  ASSERT_FALSE(first);
  give_up.emit(asio::cancellation_type::terminal);
  while (!first) io.run_one();
  EXPECT_FALSE(thrown == nullptr && *first);

  // The address is free: a new punch is taken and ends by its own time limit.
  auto again = run(io, dial_with(a.transport, target, punch));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Handshake with the remote timed out.");

  // b dialling a from the address given up on is an ordinary incoming connection of a's.
  std::shared_ptr<p2p::MuxedConnection> incoming;
  asio::co_spawn(io, accept_incoming(a.listener.get()),
                 [&](std::exception_ptr, std::shared_ptr<p2p::MuxedConnection> c) {
                   incoming = std::move(c);
                 });
  auto dialled = run(io, dial(b.transport, a.listen_addr.with_peer_id(a.id), std::nullopt));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  while (!incoming) io.run_one();
  EXPECT_EQ(incoming->remote_peer(), b.id);
}

TEST(QuicTransportTest, AddressForms) {
  auto id = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  struct Case {
    std::string text;
    bool draft29;
    bool ok;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/5000/quic-v1", false, true},
      {"/ip6/::1/udp/5000/quic-v1", false, true},
      {"/ip4/0.0.0.0/udp/0/quic", false, false},
      {"/ip4/0.0.0.0/udp/0/quic", true, true},
      {"/ip4/127.0.0.1/tcp/5000", false, false},
      {"/ip4/127.0.0.1/udp/5000", false, false},
      {"/ip4/127.0.0.1/udp/5000/quic-v1/p2p/" + id.to_base58(), false, true},
      {"/ip4/127.0.0.1/udp/5000/quic-v1/tcp/1", false, false},
  };
  for (const auto& c : cases) {
    auto addr = p2p::Multiaddr::parse(c.text);
    ASSERT_TRUE(addr) << c.text;
    auto got = multiaddr_to_socketaddr(*addr, c.draft29);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      auto back = socketaddr_to_multiaddr(got->socket, got->version);
      EXPECT_EQ(back, addr->without_peer_id()) << c.text;
    }
  }
  auto with_id = multiaddr_to_socketaddr(
      *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/5000/quic-v1/p2p/" + id.to_base58()), false);
  ASSERT_TRUE(with_id && with_id->peer);
  EXPECT_EQ(*with_id->peer, id);
}

}  // namespace
}  // namespace tarnbeck::quic
