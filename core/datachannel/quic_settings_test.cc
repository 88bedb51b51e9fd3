// Two data-channel QUIC endpoints talking through an in-memory link (time stepped by hand): the
// stream limit the settings impose on the peer, and the client's check of the server identity.
#include <gtest/gtest.h>

#include "core/datachannel/transport_settings.h"
#include "core/peer/peer_id.h"
#include "quic-transport/connection.h"

namespace tarnbeck::datachannel {
namespace {

using quic::Connection;
using quic::Path;
namespace ip = boost::asio::ip;
using udp = ip::udp;

// Both fields come from one key pair, so |id| is the identity a connecting side has to expect when
// it talks to |settings|.
struct Endpoint {
  std::shared_ptr<const quic::EndpointSettings> settings;
  p2p::PeerId id;
};

Endpoint make_endpoint() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  config::TransferTuning tuning;
  tuning.recv_window = 8'388'608;
  tuning.send_window = 8'388'608;
  auto settings = new_data_channel_endpoint(*key, tuning);
  EXPECT_TRUE(settings) << settings.error().to_string();
  return Endpoint{*settings, p2p::PeerId::from_public_key(key->public_key())};
}

// No socket is opened on these; they only label the two paths, each side naming its own address
// first.
const udp::endpoint kClientAddr(ip::make_address("127.0.0.1"), 41001);
const udp::endpoint kServerAddr(ip::make_address("127.0.0.1"), 41002);

// Connects |client| to |server| and moves datagrams until neither side has any to send.
struct Link {
  std::unique_ptr<Connection> client;
  // Null until the client's first datagram has been accepted.
  std::unique_ptr<Connection> server;
  quic::Timestamp now = 1'000'000'000;

  Link(const Endpoint& c, const Endpoint& s, std::optional<p2p::PeerId> expected) {
    auto conn = Connection::connect(c.settings, Path{kClientAddr, kServerAddr}, expected,
                                    quic::kQuicVersion1, now);
    EXPECT_TRUE(conn) << conn.error().to_string();
    client = std::move(*conn);
    pump(s);
  }

  void pump(const Endpoint& s, int rounds = 100) {
    // One buffer serves both directions, so each datagram is handed over before the next is
    // written into it.
    std::vector<std::uint8_t> buf(quic::kMaxDatagramSize);
    for (int r = 0; r < rounds; ++r) {
      bool moved = false;
      for (std::size_t n; (n = client->next_datagram(buf, now, nullptr)) != 0;) {
        moved = true;
        std::span<const std::uint8_t> d(buf.data(), n);
        // The first datagram creates the server through accept(); only later ones go to
        // on_datagram().
        if (!server) {
          auto accepted = Connection::accept(s.settings, Path{kServerAddr, kClientAddr}, d, now);
          // A failure here leaves pump() alone and the constructor still returns, which is why the
          // tests check |server| before using it.
          ASSERT_TRUE(accepted) << accepted.error().to_string();
          server = std::move(*accepted);
        } else {
          server->on_datagram(Path{kServerAddr, kClientAddr}, d, now);
        }
      }
      if (server) {
        for (std::size_t n; (n = server->next_datagram(buf, now, nullptr)) != 0;) {
          moved = true;
          client->on_datagram(Path{kClientAddr, kServerAddr}, std::span(buf.data(), n), now);
        }
      }
      now += 1'000'000;
      // Timers are run only in a round that moved nothing, after the clock has stepped. The loop
      // goes on afterwards, so whatever a timer queues is carried by the next round.
      if (!moved) {
        for (auto* c : {client.get(), server.get()}) {
          if (c && c->expiry() <= now) c->on_expiry(now);
        }
      }
    }
  }
};

TEST(DataChannelQuicTest, PeerMayOpenFourStreams) {
  Endpoint sender = make_endpoint();
  Endpoint receiver = make_endpoint();
  Link link(sender, receiver, receiver.id);
  // The limit under test is the receiver's and reaches the client in the handshake, so that has to
  // be complete before streams are opened.
  ASSERT_TRUE(link.server && link.client->handshake_completed());
  // Streams 0 to 3 succeed and none is closed, so all four still count when the fifth is tried.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(link.client->open_stream()) << "stream " << i;
  auto fifth = link.client->open_stream();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().code, Errc::kUnavailable);
}

TEST(DataChannelQuicTest, ClientChecksTheServerIdentityOnlyWhenAsked) {
  Endpoint sender = make_endpoint();
  Endpoint receiver = make_endpoint();
  Endpoint other = make_endpoint();
  struct Case {
    const char* name;
    std::optional<p2p::PeerId> expected;
    bool connects;
  };
  for (const auto& c : std::vector<Case>{{"expected receiver", receiver.id, true},
                                         {"no expectation", std::nullopt, true},
                                         {"another peer expected", other.id, false}}) {
    // Each case gets a new connection between the same two identities; only the expected id
    // differs.
    Link link(sender, receiver, c.expected);
    EXPECT_EQ(link.client->handshake_completed(), c.connects) << c.name;
    if (c.connects) {
      ASSERT_TRUE(link.server) << c.name;
      // The server learns who the client is even when the client expected nobody in particular.
      // After a refused handshake its state is left unchecked.
      ASSERT_TRUE(link.server->remote_peer()) << c.name;
      EXPECT_EQ(*link.server->remote_peer(), sender.id) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
