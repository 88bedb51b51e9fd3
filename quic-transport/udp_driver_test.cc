// QuicEndpoint on loopback against hostile senders: floods of Initials from one source and from
// many (spoofed: sockets bound to other 127.x.y.z addresses) stay under the half-open caps while
// a real client still connects, clients of many addresses and networks (IPv4, and IPv6 in a
// network namespace of the test's own) that answer their Retry and stall leave room for an
// honest client, and a flood of datagrams to a connection whose strand is busy keeps the queue
// of copies posted to it bounded. The serving endpoint runs as the data channel's does: its
// connections on strands of their own on the connection threads.
#include "quic-transport/udp_driver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "testing/private_mount.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

std::shared_ptr<EndpointSettings> make_settings(std::chrono::milliseconds handshake) {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto config = agent_quic_transport_config(*key);
  EXPECT_TRUE(config) << config.error().to_string();
  config->handshake_timeout = handshake;
  return std::make_shared<EndpointSettings>(*new_quic_config(std::move(*config)));
}

// Polls |done| until it holds; false only after a minute (a hung test, not a slow machine).
template <class F>
bool wait_for(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A serving endpoint on 127.0.0.1 (or |at|), everything of it on the connection threads. Keeps
// every inbound connection it is handed.
struct Server {
  Strand strand = asio::make_strand(connection_pool_executor());
  std::shared_ptr<QuicEndpoint> endpoint;
  udp::endpoint addr;
  std::mutex mu;
  std::vector<std::shared_ptr<ConnState>> inbound;

  explicit Server(std::shared_ptr<const EndpointSettings> settings,
                  const ip::address& at = ip::make_address("127.0.0.1")) {
    udp::socket socket(strand);
    socket.open(at.is_v4() ? udp::v4() : udp::v6());
    socket.bind(udp::endpoint(at, 0));
    auto parts = NatAwareUdpSocket::create(std::move(socket));
    EXPECT_TRUE(parts);
    endpoint = std::make_shared<QuicEndpoint>(strand, parts->socket, std::move(settings), true);
    addr = endpoint->local_endpoint();
    endpoint->drive_inbound_on(connection_pool_executor());
    asio::post(strand, [ep = endpoint] { ep->start(); });
    spawn_detached(strand, accept_loop(endpoint, this), "test accept loop");
  }

  ~Server() {
    query([this] {
      endpoint->close();
      return 0;
    });
    EXPECT_TRUE(wait_for([this] { return query([this] { return endpoint->closed(); }); }));
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<QuicEndpoint> endpoint, Server* self) {
    for (;;) {
      auto next = co_await endpoint->next_inbound();
      if (!next) break;
      std::lock_guard lock(self->mu);
      self->inbound.push_back(*next);
    }
  }

  // Runs |f| on the endpoint's strand and returns its value.
  template <class F>
  auto query(F f) -> decltype(f()) {
    std::promise<decltype(f())> result;
    asio::post(strand, [&] { result.set_value(f()); });
    return result.get_future().get();
  }

  QuicEndpoint::InitialCounts counts() {
    return query([this] { return endpoint->initial_counts(); });
  }
  std::size_t half_open() {
    return query([this] { return endpoint->half_open_count(); });
  }
  std::shared_ptr<ConnState> inbound_at(std::size_t i) {
    std::lock_guard lock(mu);
    return i < inbound.size() ? inbound[i] : nullptr;
  }
};

// A real client on its own endpoint and io_context, on 127.0.0.1 (or |from|): connects to
// |server| and completes the handshake, or says why not.
Result<void> connect_client(const std::shared_ptr<const EndpointSettings>& settings,
                            const udp::endpoint& server,
                            const ip::address& from = ip::make_address("127.0.0.1")) {
  asio::io_context io;
  Strand strand = asio::make_strand(io.get_executor());
  udp::socket socket(strand);
  socket.open(from.is_v4() ? udp::v4() : udp::v6());
  socket.bind(udp::endpoint(from, 0));
  auto parts = NatAwareUdpSocket::create(std::move(socket));
  if (!parts) return std::move(parts).error();
  auto endpoint = std::make_shared<QuicEndpoint>(strand, parts->socket, settings, false);
  auto op = [](std::shared_ptr<QuicEndpoint> ep,
               udp::endpoint to) -> asio::awaitable<Result<void>> {
    ep->start();
    auto state = ep->connect(to, std::nullopt, kQuicVersion1);
    if (!state) co_return std::move(state).error();
    auto done = co_await wait_handshake(*state, 30s);
    ep->close();
    co_return done;
  };
  auto done = testkit::run_on(io, on_strand(strand, op(endpoint, server)));
  // Let the close go out and the driver end.
  while (!testkit::run_on(
      io, on_strand(strand, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<bool> {
        co_return ep->closed();
      }(endpoint)))) {
    io.run_one_for(10ms);
  }
  return done;
}

// The first datagram of a fresh client (a real Initial with its ClientHello, as a hostile sender
// builds one) that claims to come from |from|.
Bytes client_initial(const std::shared_ptr<const EndpointSettings>& settings,
                     const udp::endpoint& from, const udp::endpoint& to) {
  auto c = Connection::connect(settings, Path{from, to}, std::nullopt, kQuicVersion1, now_ns());
  EXPECT_TRUE(c) << c.error().to_string();
  Bytes out(kMaxDatagramSize);
  const std::size_t n = (*c)->next_datagram(out, now_ns(), nullptr);
  EXPECT_GE(n, 1200u);
  out.resize(n);
  return out;
}

// Sockets bound to |count| loopback addresses other than 127.0.0.1 (|count| 1: one source).
struct Sources {
  asio::io_context io;
  std::vector<udp::socket> sockets;

  explicit Sources(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto a = ip::address_v4(0x7f010001u + static_cast<std::uint32_t>(i) +
                                    static_cast<std::uint32_t>(i / 250) * 6);  // skip .0, .255
      udp::socket s(io);
      s.open(udp::v4());
      s.bind(udp::endpoint(a, 0));
      sockets.push_back(std::move(s));
    }
  }
};

// Sends |total| fresh Initials to |server|, spread over |sources| round robin, in rounds small
// enough for the socket buffers; after each round waits until the endpoint has decided on every
// one and checks that no more than |limit| handshakes are under way.
void flood_initials(Server& server, const std::shared_ptr<const EndpointSettings>& settings,
                    Sources& sources, std::size_t total, std::size_t limit) {
  constexpr std::size_t kRound = 16;
  const auto decided = [&] {
    const auto c = server.counts();
    return c.accepted + c.retried + c.dropped;
  };
  const std::uint64_t before = decided();
  std::size_t sent = 0;
  while (sent < total) {
    for (std::size_t i = 0; i < kRound && sent < total; ++i, ++sent) {
      auto& socket = sources.sockets[sent % sources.sockets.size()];
      const auto initial = client_initial(settings, socket.local_endpoint(), server.addr);
      socket.send_to(asio::buffer(initial), server.addr);
    }
    ASSERT_TRUE(wait_for([&] { return decided() - before >= sent; })) << "sent " << sent;
    ASSERT_LE(server.half_open(), limit) << "sent " << sent;
  }
}

TEST(QuicEndpointTest, InitialFloodsStayUnderTheHalfOpenCapsAndARealClientStillConnects) {
  struct Case {
    const char* name;
    std::size_t sources;
    std::size_t initials;
  };
  for (const Case& c : {Case{"one source", 1, 160}, Case{"many sources", 400, 400}}) {
    SCOPED_TRACE(c.name);
    auto settings = make_settings(5000ms);
    settings->max_half_open_per_source = 24;
    settings->retry_above_half_open = 48;
    settings->max_half_open = 96;
    Server server(settings);
    Sources sources(c.sources);
    // One source gets its own share; spoofed sources never bring a Retry token back, so under
    // load they add nothing.
    const std::size_t limit =
        c.sources == 1 ? settings->max_half_open_per_source : settings->retry_above_half_open;
    flood_initials(server, settings, sources, c.initials, limit);
    const auto flooded = server.counts();
    EXPECT_GT(c.sources == 1 ? flooded.dropped : flooded.retried, 0u);

    // During the flood (its handshakes under way unless the machine is slow), from another
    // address.
    auto during = connect_client(settings, server.addr);
    ASSERT_TRUE(during) << during.error().to_string();
    EXPECT_EQ(server.counts().accepted, flooded.accepted + 1);

    // Once the flood's handshakes time out, nothing of them is left.
    ASSERT_TRUE(wait_for([&] { return server.half_open() == 0; }));
    auto after = connect_client(settings, server.addr);
    ASSERT_TRUE(after) << after.error().to_string();
  }
}

TEST(QuicEndpointTest, UnderLoadAClientProvesItsAddressThroughRetry) {
  auto settings = make_settings(5000ms);
  settings->retry_above_half_open = 0;  // always under load
  Server server(settings);
  auto done = connect_client(settings, server.addr);
  ASSERT_TRUE(done) << done.error().to_string();
  const auto counts = server.counts();
  EXPECT_EQ(counts.retried, 1u);
  EXPECT_EQ(counts.accepted, 1u);
  EXPECT_EQ(counts.dropped, 0u);
  EXPECT_TRUE(wait_for([&] { return server.half_open() == 0; }));
}

// Settings under which a handshake that stalls is given up on only after two minutes (its
// time-out and the idle time-out), so every stalled one is still held while a test runs.
std::shared_ptr<EndpointSettings> stall_settings() {
  auto settings = make_settings(120'000ms);
  auto connection = std::make_shared<ConnectionSettings>(*settings->connection);
  connection->max_idle_timeout_ms = 120'000;
  settings->connection = std::move(connection);
  return settings;
}

// Whether |datagram| is a QUIC version 1 Retry (long header, packet type 3).
bool is_retry(std::span<const std::uint8_t> datagram) {
  return datagram.size() > 5 && (datagram[0] & 0x80) != 0 && (datagram[0] & 0x30) == 0x30;
}

// Hostile clients that do prove their addresses: each a real client connection on a socket of
// its own, which sends its Initial, answers the endpoint's Retry with the token (its second
// Initial) and then falls silent, so its handshake stays under way until the endpoint gives up
// on it. Spread over |addresses| loopback addresses (127.0.0.2 on), |per_address| each, or
// client i on address_of(i).
struct StallingClients {
  asio::io_context io;
  struct Client {
    udp::socket socket;
    std::unique_ptr<Connection> conn;
    bool settled = false;  // it answered the Retry, or the endpoint took it without one
  };
  std::vector<Client> clients;
  std::size_t initials = 0;  // sent to the endpoint, the answers to a Retry included

  // Runs the clients one round at a time; after each round waits until every client of it has
  // heard from the endpoint and the endpoint has decided on every Initial sent.
  void run(Server& server, const std::shared_ptr<const EndpointSettings>& settings,
           std::size_t addresses, std::size_t per_address) {
    run(
        server, settings,
        [addresses](std::size_t i) {
          return ip::address(ip::address_v4(0x7f000002u + i % addresses));
        },
        addresses * per_address);
  }

  void run(Server& server, const std::shared_ptr<const EndpointSettings>& settings,
           const std::function<ip::address(std::size_t)>& address_of, std::size_t total) {
    constexpr std::size_t kRound = 16;
    const auto decided = [&] {
      const auto c = server.counts();
      return c.accepted + c.retried + c.dropped;
    };
    const std::uint64_t before = decided();
    while (clients.size() < total) {
      const std::size_t first = clients.size();
      for (std::size_t i = 0; i < kRound && clients.size() < total; ++i) {
        const auto a = address_of(clients.size());
        udp::socket socket(io);
        socket.open(a.is_v4() ? udp::v4() : udp::v6());
        socket.bind(udp::endpoint(a, 0));
        socket.non_blocking(true);
        auto conn = Connection::connect(settings, Path{socket.local_endpoint(), server.addr},
                                        std::nullopt, kQuicVersion1, now_ns());
        ASSERT_TRUE(conn) << conn.error().to_string();
        clients.push_back(Client{std::move(socket), std::move(*conn)});
        send_next(clients.back(), server.addr);
      }
      ASSERT_TRUE(wait_for([&] {
        bool all = true;
        for (std::size_t i = first; i < clients.size(); ++i) {
          if (!answer_retry(clients[i], server.addr)) all = false;
        }
        return all;
      })) << "clients "
          << clients.size();
      ASSERT_TRUE(wait_for([&] { return decided() - before >= initials; }))
          << "initials " << initials;
    }
  }

  void send_next(Client& c, const udp::endpoint& server) {
    Bytes out(kMaxDatagramSize);
    const std::size_t n = c.conn->next_datagram(out, now_ns(), nullptr);
    ASSERT_GE(n, 1200u);
    c.socket.send_to(asio::buffer(out.data(), n), server);
    ++initials;
  }

  // Reads what the endpoint sent |c|: a Retry is answered with the token, anything else (the
  // endpoint took the first Initial) is left unanswered. True once |c| has heard from it.
  bool answer_retry(Client& c, const udp::endpoint& server) {
    Bytes in(65536);
    while (!c.settled) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = c.socket.receive_from(asio::buffer(in), from, 0, ec);
      if (ec) return false;
      const std::span<const std::uint8_t> datagram(in.data(), n);
      if (is_retry(datagram)) {
        c.conn->on_datagram(Path{c.socket.local_endpoint(), server}, datagram, now_ns());
        send_next(c, server);
      }
      c.settled = true;
    }
    return true;
  }
};

TEST(QuicEndpointTest, ClientsThatAnswerRetryAndStallLeaveRoomForAnHonestClient) {
  // The endpoint's own caps.
  auto settings = stall_settings();
  ASSERT_EQ(settings->max_half_open, 256u);
  Server server(settings);
  StallingClients attack;
  attack.run(server, settings, 10, 40);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const auto held = server.counts();
  const std::size_t half_open = server.half_open();
  // The attack holds many places, the answers to Retry most of them; once its network held its
  // share, each further answer took the place of one of its own older handshakes.
  EXPECT_GT(held.retried, 0u);
  EXPECT_GT(half_open, settings->max_half_open / 2);
  EXPECT_GT(held.displaced, 0u);

  // From another address of the attack's network, while the stalled handshakes are under way:
  // the client answers the Retry and takes the place of the network's oldest one.
  auto during = connect_client(settings, server.addr);
  ASSERT_TRUE(during) << during.error().to_string();
  const auto after = server.counts();
  EXPECT_EQ(after.accepted, held.accepted + 1);
  EXPECT_GE(after.retried, held.retried + 1);
  EXPECT_GE(server.half_open() + 1, half_open);
}

// Many addresses that answer their Retry and stall, against the endpoint's own caps: an honest
// client that answers its Retry connects while every stalled handshake that still has a place
// is under way. Sources spread over few networks are held to a network's share once the pool
// is half full, so the pool never fills and another network finds a free place; spread over a
// network each they fill it, and the client takes the place of the oldest.
struct ManyAddressesCase {
  const char* name;
  std::function<ip::address(std::size_t)> attacker;
  std::size_t attackers;
  ip::address honest;
  bool pool_fills;
  bool honest_displaces;
};

void attack_from_many_addresses(const ip::address& server_at, const ManyAddressesCase& c) {
  SCOPED_TRACE(c.name);
  auto settings = stall_settings();
  ASSERT_EQ(settings->max_half_open, 256u);
  ASSERT_EQ(settings->max_half_open_per_source, 32u);
  ASSERT_EQ(settings->retry_above_half_open, 64u);
  Server server(settings, server_at);
  StallingClients attack;
  attack.run(server, settings, c.attacker, c.attackers);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const auto held = server.counts();
  const std::size_t half_open = server.half_open();
  EXPECT_EQ(held.accepted - held.displaced, half_open);
  // Both pools: the first clients before any Retry, then those that answered one.
  const std::size_t full = settings->retry_above_half_open + settings->max_half_open;
  if (c.pool_fills) {
    EXPECT_EQ(half_open, full);
  } else {
    EXPECT_LT(half_open, full);
    EXPECT_GE(half_open, settings->retry_above_half_open + settings->max_half_open / 2);
  }

  auto during = connect_client(settings, server.addr, c.honest);
  ASSERT_TRUE(during) << during.error().to_string();
  const auto after = server.counts();
  EXPECT_EQ(after.accepted, held.accepted + 1);
  EXPECT_EQ(after.displaced, held.displaced + (c.honest_displaces ? 1 : 0));
  // Once the endpoint has the client's last handshake flight, nothing but the place it took
  // has changed.
  const std::size_t left = half_open - (c.honest_displaces ? 1 : 0);
  EXPECT_TRUE(wait_for([&] { return server.half_open() == left; })) << server.half_open();
}

TEST(QuicEndpointTest, ManyIpv4AddressesThatAnswerRetryAndStallLeaveRoomForAnHonestClient) {
  const auto v4 = [](std::uint32_t a) { return ip::address(ip::address_v4(a)); };
  const ManyAddressesCase cases[] = {
      // 127.0.0.2 to 127.0.1.65: most of the client's own /24 and the next one.
      {"320 addresses of two networks, the client's among them",
       [&](std::size_t i) { return v4(0x7f000002u + static_cast<std::uint32_t>(i)); }, 320,
       v4(0x7f000001u), false, true},
      // 127.1.0.2, 127.1.1.2, ...: a /24 each, beside the client's 127.0.0.0/24.
      {"330 addresses of a network each",
       [&](std::size_t i) { return v4(0x7f010002u + (static_cast<std::uint32_t>(i) << 8)); }, 330,
       v4(0x7f000001u), true, true},
  };
  for (const auto& c : cases) attack_from_many_addresses(ip::make_address("127.0.0.1"), c);
}

constexpr char kIpv6Child[] = "TARNBECK_QUIC_IPV6_ATTACK_CHILD";

// 2001:db8:0:<i + 1>::1, each of its own /64, all of 2001:db8::/48.
ip::address ipv6_attacker(std::size_t i) {
  ip::address_v6::bytes_type b{};
  b[0] = 0x20;
  b[1] = 0x01;
  b[2] = 0x0d;
  b[3] = 0xb8;
  b[6] = static_cast<std::uint8_t>((i + 1) >> 8);
  b[7] = static_cast<std::uint8_t>(i + 1);
  b[15] = 1;
  return ip::address_v6(b);
}

TEST(QuicEndpointTest, ManyIpv6NetworksThatAnswerRetryAndStallLeaveRoomForAnHonestClient) {
  if (std::getenv(kIpv6Child) == nullptr) {
    testkit::rerun_in_private_network_namespace(
        kIpv6Child,
        "QuicEndpointTest.ManyIpv6NetworksThatAnswerRetryAndStallLeaveRoomForAnHonestClient");
    return;
  }
  // The attackers' addresses on this namespace's loopback interface (one /56 and a part of the
  // next, as two homes of one provider hold).
  constexpr std::size_t kAttackers = 320;
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip tool here";
  testkit::TempDir dir;
  const auto batch = dir / "addresses";
  {
    std::ofstream out(batch);
    out << "link set lo up\n";
    for (std::size_t i = 0; i < kAttackers; ++i) {
      out << "address add " << ipv6_attacker(i).to_string() << "/128 dev lo nodad\n";
    }
  }
  const std::string command = "ip -batch '" + batch.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  attack_from_many_addresses(
      ip::make_address("::1"),
      {"320 /64s of one /48", ipv6_attacker, kAttackers, ip::make_address("::1"), false, false});
}

// Every place taken by spoofed sources that never answer (a Retry comes only once the places
// are full): a client that answers the Retry still gets one of its own.
TEST(QuicEndpointTest, PlacesHeldByUnvalidatedClientsDoNotKeepOutOneThatAnsweredRetry) {
  auto settings = stall_settings();
  settings->max_half_open = 48;
  settings->retry_above_half_open = 48;
  settings->max_half_open_per_source = 24;
  Server server(settings);
  Sources sources(100);
  flood_initials(server, settings, sources, 100, settings->max_half_open);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_EQ(server.half_open(), settings->max_half_open);
  const auto flooded = server.counts();
  auto during = connect_client(settings, server.addr);
  ASSERT_TRUE(during) << during.error().to_string();
  EXPECT_EQ(server.counts().accepted, flooded.accepted + 1);
  // Once the endpoint has the client's last handshake flight, the flood's places are all held
  // still.
  EXPECT_TRUE(wait_for([&] { return server.half_open() == settings->max_half_open; }));
}

// Keeps a connection's strand busy until released (or the test ends).
struct Busy {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  bool done = false;

  explicit Busy(const Strand& strand) {
    auto running = started.get_future();
    asio::post(strand, [f = released, this] {
      started.set_value();
      f.wait();
    });
    running.wait();
  }
  void end() {
    if (!done) release.set_value();
    done = true;
  }
  ~Busy() { end(); }
};

// What |state| has received, read on its strand.
std::uint64_t rx_datagrams(ConnState& state) {
  std::promise<std::uint64_t> result;
  asio::post(state.strand, [&] { result.set_value(state.udp_rx_datagrams); });
  return result.get_future().get();
}

TEST(QuicEndpointTest, DatagramFloodToBusyConnectionsKeepsThePostedCopiesBounded) {
  struct Case {
    const char* name;
    std::size_t connections;
    std::size_t per_connection;
    std::size_t total;
  };
  for (const Case& c : {Case{"per connection", 1, 64, 100'000}, Case{"endpoint", 2, 64, 96}}) {
    SCOPED_TRACE(c.name);
    auto settings = make_settings(30'000ms);
    settings->max_posted_datagrams = c.per_connection;
    settings->max_posted_datagrams_total = c.total;
    Server server(settings);
    asio::io_context io;
    udp::socket sender(io);
    sender.open(udp::v4());
    sender.bind(udp::endpoint(ip::make_address("127.0.0.1"), 0));

    // Each target is a connection this sender opened; its Initial, sent again and again, is
    // routed to it by the destination id the sender chose.
    std::vector<Bytes> initials;
    std::vector<std::shared_ptr<ConnState>> targets;
    std::vector<std::unique_ptr<Busy>> busy;
    for (std::size_t i = 0; i < c.connections; ++i) {
      initials.push_back(client_initial(settings, sender.local_endpoint(), server.addr));
      sender.send_to(asio::buffer(initials.back()), server.addr);
      ASSERT_TRUE(wait_for([&] { return server.inbound_at(i) != nullptr; }));
      targets.push_back(server.inbound_at(i));
      busy.push_back(std::make_unique<Busy>(targets.back()->strand));
    }

    const std::size_t rounds = 4 * c.per_connection / 8;
    std::size_t sent = 0;  // to each target
    for (std::size_t r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < 8; ++k) {
        for (const auto& initial : initials) sender.send_to(asio::buffer(initial), server.addr);
      }
      sent += 8;
      ASSERT_TRUE(wait_for([&] {
        return std::all_of(targets.begin(), targets.end(), [&](const auto& t) {
          return t->posted_datagrams.load() + t->dropped_datagrams.load() >= sent;
        });
      }));
      std::size_t queued = 0;
      for (const auto& t : targets) {
        EXPECT_LE(t->posted_datagrams.load(), c.per_connection);
        queued += t->posted_datagrams.load();
      }
      EXPECT_LE(server.endpoint->posted_datagrams(), c.total);
      ASSERT_EQ(server.endpoint->posted_datagrams(), queued);
    }
    std::uint64_t dropped = 0;
    for (const auto& t : targets) dropped += t->dropped_datagrams.load();
    EXPECT_GE(dropped, c.connections * sent - std::min(c.total, c.connections * c.per_connection));

    // Once the connections catch up, the queue empties and they take datagrams again.
    for (auto& b : busy) b->end();
    ASSERT_TRUE(wait_for([&] { return server.endpoint->posted_datagrams() == 0; }));
    const auto received = rx_datagrams(*targets[0]);
    const auto dropped_before = targets[0]->dropped_datagrams.load();
    sender.send_to(asio::buffer(initials[0]), server.addr);
    ASSERT_TRUE(wait_for([&] { return rx_datagrams(*targets[0]) > received; }));
    EXPECT_EQ(targets[0]->dropped_datagrams.load(), dropped_before);
  }
}

}  // namespace
}  // namespace tarnbeck::quic
