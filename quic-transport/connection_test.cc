// Two I/O-free connections talking through an in-memory link: handshake with mutual identity
// checks, streams both ways, refusal of a wrong peer, closing. Time is stepped by hand.
#include "quic-transport/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>

#include "quic-transport/peer_certificate.h"
#include "quic-transport/quic_config.h"

namespace tarnbeck::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

struct Node {
  p2p::Ed25519KeyPair key;
  std::shared_ptr<const EndpointSettings> settings;
  p2p::PeerId id;
};

Node make_node() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto config = QuicTransportConfig::create(*key);
  EXPECT_TRUE(config) << config.error().to_string();
  auto id = p2p::PeerId::from_public_key(key->public_key());
  auto settings = new_quic_config(std::move(*config));
  return Node{std::move(*key), settings, id};
}

const udp::endpoint kClientAddr(ip::make_address("127.0.0.1"), 40001);
const udp::endpoint kServerAddr(ip::make_address("127.0.0.1"), 40002);

// Moves datagrams between a client and a server connection until neither has anything to send.
struct Link {
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
  const Node* server_node = nullptr;
  Timestamp now = 1'000'000'000;
  std::size_t datagrams = 0;

  void pump(int rounds = 200) {
    std::vector<std::uint8_t> buf(kMaxDatagramSize);
    for (int r = 0; r < rounds; ++r) {
      bool moved = false;
      for (;;) {
        Path path;
        const auto n = client->next_datagram(buf, now, &path);
        if (n == 0) break;
        moved = true;
        ++datagrams;
        EXPECT_EQ(path.remote, kServerAddr);
        std::span<const std::uint8_t> d(buf.data(), n);
        if (!server) {
          auto accepted =
              Connection::accept(server_node->settings, Path{kServerAddr, kClientAddr}, d, now);
          ASSERT_TRUE(accepted) << accepted.error().to_string();
          server = std::move(*accepted);
        } else {
          server->on_datagram(Path{kServerAddr, kClientAddr}, d, now);
        }
      }
      if (server) {
        for (;;) {
          Path path;
          const auto n = server->next_datagram(buf, now, &path);
          if (n == 0) break;
          moved = true;
          ++datagrams;
          client->on_datagram(Path{kClientAddr, kServerAddr}, std::span(buf.data(), n), now);
        }
      }
      now += 1'000'000;  // 1 ms per round
      if (!moved) {
        // Let timers (delayed acknowledgements, loss detection) run.
        for (auto* c : {client.get(), server.get()}) {
          if (c && c->expiry() <= now) c->on_expiry(now);
        }
      }
    }
  }
};

Link connect(const Node& client, const Node& server, std::optional<p2p::PeerId> expected) {
  Link link;
  link.server_node = &server;
  auto c = Connection::connect(client.settings, Path{kClientAddr, kServerAddr}, expected,
                               kQuicVersion1, link.now);
  EXPECT_TRUE(c) << c.error().to_string();
  link.client = std::move(*c);
  link.pump(50);
  return link;
}

// Appends to |out| what |c| holds of |stream| now; *eof tells whether the peer has finished it
// and everything was read.
void read_available(Connection& c, std::int64_t stream, Bytes& out, bool* eof) {
  std::uint8_t buf[65536];
  for (;;) {
    auto n = c.stream_read(stream, buf, eof);
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) return;
    out.insert(out.end(), buf, buf + *n);
  }
}

bool has_event(std::vector<ConnectionEvent> events, ConnectionEvent::Kind kind) {
  for (const auto& e : events) {
    if (e.kind == kind) return true;
  }
  return false;
}

TEST(QuicConnectionTest, HandshakeProvesBothPeers) {
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, b.id);
  ASSERT_TRUE(link.server);
  EXPECT_TRUE(link.client->handshake_completed());
  EXPECT_TRUE(link.server->handshake_completed());
  ASSERT_TRUE(link.client->remote_peer());
  ASSERT_TRUE(link.server->remote_peer());
  EXPECT_EQ(*link.client->remote_peer(), b.id);
  EXPECT_EQ(*link.server->remote_peer(), a.id);
  EXPECT_TRUE(has_event(link.client->take_events(), ConnectionEvent::Kind::kHandshakeCompleted));
}

TEST(QuicConnectionTest, WrongExpectedPeerIsRefused) {
  Node a = make_node();
  Node b = make_node();
  Node c = make_node();
  Link link = connect(a, b, c.id);  // dials b's address but expects c
  EXPECT_FALSE(link.client->handshake_completed());
  EXPECT_TRUE(link.client->is_closed());
  ASSERT_TRUE(link.client->close_reason());
  EXPECT_EQ(link.client->close_reason()->code, Errc::kProtocol);
  EXPECT_NE(link.client->close_reason()->message.find("peer id mismatch"), std::string::npos)
      << link.client->close_reason()->message;
  ASSERT_TRUE(link.server);
  EXPECT_FALSE(link.server->handshake_completed());
  EXPECT_TRUE(link.server->is_closed());
}

// A peer that never answers: the library's own handshake limit ends the attempt with the text
// the transport gives a handshake that ran out, whichever of the two timers comes first.
TEST(QuicConnectionTest, HandshakeNobodyAnswersEndsWithTheHandshakeTimeOutText) {
  Node a = make_node();
  Node b = make_node();
  Timestamp now = 1'000'000'000;
  auto c =
      Connection::connect(a.settings, Path{kClientAddr, kServerAddr}, b.id, kQuicVersion1, now);
  ASSERT_TRUE(c) << c.error().to_string();
  std::vector<std::uint8_t> buf(kMaxDatagramSize);
  const Timestamp give_up = now + 30'000'000'000ULL;
  while (!(*c)->is_closed() && now < give_up) {
    Path path;
    while ((*c)->next_datagram(buf, now, &path) > 0) {
    }
    now = std::max(now + 1'000'000, std::min((*c)->expiry(), give_up));
    (*c)->on_expiry(now);
  }
  ASSERT_TRUE((*c)->is_closed());
  ASSERT_TRUE((*c)->close_reason());
  EXPECT_EQ((*c)->close_reason()->code, Errc::kTimeout);
  EXPECT_EQ((*c)->close_reason()->message, "Handshake with the remote timed out.");
}

TEST(QuicConnectionTest, StreamsCarryDataBothWaysWithEndOfStream) {
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, std::nullopt);
  ASSERT_TRUE(link.server && link.server->handshake_completed());
  link.server->take_events();

  auto id = link.client->open_stream();
  ASSERT_TRUE(id);
  Bytes payload(300'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto taken = link.client->stream_write(*id, payload);
  ASSERT_TRUE(taken);
  ASSERT_EQ(*taken, payload.size());
  ASSERT_TRUE(link.client->stream_finish(*id));

  Bytes got;
  bool eof = false;
  std::int64_t server_stream = -1;
  for (int i = 0; i < 400 && !eof; ++i) {
    link.pump(1);
    for (const auto& e : link.server->take_events()) {
      if (e.kind == ConnectionEvent::Kind::kStreamOpened) server_stream = e.stream;
    }
    if (server_stream < 0) continue;
    ASSERT_NO_FATAL_FAILURE(read_available(*link.server, server_stream, got, &eof));
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, payload);

  // And back on the same stream.
  const Bytes reply = {'o', 'k'};
  ASSERT_TRUE(link.server->stream_write(server_stream, reply));
  ASSERT_TRUE(link.server->stream_finish(server_stream));
  link.pump(20);
  std::uint8_t buf[16];
  auto n = link.client->stream_read(*id, buf, &eof);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf, buf + *n), reply);
}

TEST(QuicConnectionTest, CloseIsLocalSuccessAndPeerSeesItsCodeAndReason) {
  struct Case {
    std::uint64_t code;
    std::string reason;
    std::string peer_sees;
  };
  const std::vector<Case> cases = {
      {0, "", "connection closed by the peer (application code 0)"},
      {0, "done", "connection closed by the peer (application code 0): done"},
      // What the peer says ends up in logs: control bytes do not pass.
      {7, "a\nb\x01", "connection closed by the peer (application code 7): a?b?"},
  };
  Node a = make_node();
  Node b = make_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_sees);
    Link link = connect(a, b, b.id);
    ASSERT_TRUE(link.server);
    link.client->close(c.code, link.now, c.reason);
    EXPECT_TRUE(link.client->is_closed());
    EXPECT_FALSE(link.client->close_reason());  // a local close is success
    link.pump(5);
    EXPECT_TRUE(link.server->is_closed());
    ASSERT_TRUE(link.server->close_reason());
    EXPECT_EQ(link.server->close_reason()->code, Errc::kIo);
    EXPECT_EQ(link.server->close_reason()->message, c.peer_sees);
  }
}

// The link moves datagrams without delay, so the round-trip time here is zero.
TEST(QuicConnectionTest, StatsReportTheCongestionState) {
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, b.id);
  ASSERT_TRUE(link.client->handshake_completed());
  const ConnectionStats s = link.client->stats();
  EXPECT_GT(s.cwnd, 0u);
  EXPECT_GE(s.max_udp_payload, 1200u);
  // Nothing was lost on the link: no loss and no congestion event, the packets counted.
  EXPECT_EQ(s.lost_packets, 0u);
  EXPECT_EQ(s.congestion_events, 0u);
  ASSERT_TRUE(s.sent_packets);
  EXPECT_GT(*s.sent_packets, 0u);
  EXPECT_FALSE(s.lost_bytes);  // not known
}

// A writer far ahead of what the path carries is held to a bounded unsent backlog, is told to
// write again as sending catches up, and every byte arrives in order (send chunks are recycled
// as they are acknowledged).
TEST(QuicConnectionTest, LargeWriteIsPacedBySendingAndArrivesIntact) {
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, std::nullopt);
  ASSERT_TRUE(link.server && link.server->handshake_completed());
  link.server->take_events();
  link.client->take_events();

  auto id = link.client->open_stream();
  ASSERT_TRUE(id);
  Bytes payload(6u << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 13));
  }
  std::size_t written = 0;
  auto taken = link.client->stream_write(*id, payload);
  ASSERT_TRUE(taken);
  written = *taken;
  EXPECT_LT(written, payload.size());  // held back well before the 16 MiB send window

  Bytes got;
  bool eof = false;
  std::int64_t server_stream = -1;
  std::size_t most_spare = 0;
  for (int round = 0; round < 20000 && !eof; ++round) {
    link.pump(1);
    most_spare = std::max(most_spare, link.client->spare_send_bytes());
    for (const auto& e : link.client->take_events()) {
      if (e.kind != ConnectionEvent::Kind::kStreamWritable || written == payload.size()) continue;
      auto more = link.client->stream_write(*id, std::span(payload).subspan(written));
      ASSERT_TRUE(more) << more.error().to_string();
      written += *more;
      if (written == payload.size()) {
        ASSERT_TRUE(link.client->stream_finish(*id));
      }
    }
    for (const auto& e : link.server->take_events()) {
      if (e.kind == ConnectionEvent::Kind::kStreamOpened) server_stream = e.stream;
    }
    if (server_stream < 0) continue;
    ASSERT_NO_FATAL_FAILURE(read_available(*link.server, server_stream, got, &eof));
  }
  EXPECT_EQ(written, payload.size());
  EXPECT_TRUE(eof);
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size() << " bytes";
  EXPECT_GT(most_spare, 0u);  // a busy stream reuses its acknowledged chunks
  // Once everything is acknowledged the connection holds no send memory, though it stays open.
  link.pump(50);
  EXPECT_FALSE(link.client->is_closed());
  EXPECT_EQ(link.client->spare_send_bytes(), 0u);
}

TEST(QuicConnectionTest, AQuietReceiveBufferGivesBackWhatItGrewToWhileTheReaderLagged) {
  // The reader lags behind a bulk write, then catches up while the stream stays open for the
  // next one: once the stream is quiet the backlog's memory goes back, and the stream still
  // carries what follows.
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, std::nullopt);
  ASSERT_TRUE(link.server && link.server->handshake_completed());
  link.server->take_events();
  link.client->take_events();
  auto id = link.client->open_stream();
  ASSERT_TRUE(id);
  Bytes payload(6u << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t written = 0;
  std::int64_t server_stream = -1;
  auto write_more = [&] {
    auto more = link.client->stream_write(*id, std::span(payload).subspan(written));
    ASSERT_TRUE(more) << more.error().to_string();
    written += *more;
  };
  write_more();
  for (int round = 0; round < 20000 && written < payload.size(); ++round) {
    link.pump(1);
    for (const auto& e : link.client->take_events()) {
      if (e.kind == ConnectionEvent::Kind::kStreamWritable) write_more();
    }
    for (const auto& e : link.server->take_events()) {
      if (e.kind == ConnectionEvent::Kind::kStreamOpened) server_stream = e.stream;
    }
  }
  link.pump(50);
  ASSERT_EQ(written, payload.size());
  ASSERT_GE(server_stream, 0);
  EXPECT_GT(link.server->receive_buffer_bytes(), payload.size() - 1);  // all of it waits unread

  Bytes got;
  bool eof = false;
  ASSERT_NO_FATAL_FAILURE(read_available(*link.server, server_stream, got, &eof));
  EXPECT_TRUE(got == payload);
  EXPECT_FALSE(eof);
  // Quiet past the trim delay (the pump steps 1 ms per round and runs due timers).
  link.pump(static_cast<int>(Connection::kReceiveTrimDelay / 1'000'000) + 50);
  EXPECT_FALSE(link.server->is_closed());
  EXPECT_LE(link.server->receive_buffer_bytes(), Connection::kKeptReceiveBytes);

  // The next write on the same stream arrives whole.
  const Bytes tail{9, 8, 7, 6, 5};
  auto taken = link.client->stream_write(*id, tail);
  ASSERT_TRUE(taken && *taken == tail.size());
  ASSERT_TRUE(link.client->stream_finish(*id));
  link.pump(50);
  Bytes rest;
  ASSERT_NO_FATAL_FAILURE(read_available(*link.server, server_stream, rest, &eof));
  EXPECT_EQ(rest, tail);
  EXPECT_TRUE(eof);
}

TEST(QuicConnectionTest, ABurstOfAcknowledgementsAloneLeavesNothingDueSoon) {
  Node a = make_node();
  Node b = make_node();
  Link link = connect(a, b, std::nullopt);
  ASSERT_TRUE(link.server && link.server->handshake_completed());
  link.pump(50);  // everything of the handshake acknowledged: nothing in flight either way
  auto id = link.client->open_stream();
  ASSERT_TRUE(id);
  const Bytes payload(200'000, 7);
  ASSERT_TRUE(link.client->stream_write(*id, payload));

  std::vector<std::uint8_t> buf(kMaxDatagramSize);
  const Timestamp now = link.now;
  constexpr Timestamp kMs = 1'000'000;
  std::size_t data = 0;
  for (; data < 10; ++data) {
    const auto n = link.client->next_datagram(buf, now, nullptr);
    if (n == 0) break;
    link.server->on_datagram(Path{kServerAddr, kClientAddr}, std::span(buf.data(), n), now);
  }
  ASSERT_GE(data, 2u);
  link.client->on_burst_sent(now);

  std::size_t acks = 0;
  for (;;) {
    const auto n = link.server->next_datagram(buf, now, nullptr);
    if (n == 0) break;
    ++acks;
    link.client->on_datagram(Path{kClientAddr, kServerAddr}, std::span(buf.data(), n), now);
  }
  ASSERT_GE(acks, 1u);
  link.server->on_burst_sent(now);
  // The server sent acknowledgements alone and has nothing more to send: nothing is due soon.
  EXPECT_GT(link.server->expiry(), now + 5 * kMs);

  // The rest still arrives whole, with the timers run as they come due.
  link.pump(400);
  Bytes got(payload.size() + 1);
  bool eof = false;
  std::size_t read = 0;
  for (;;) {
    auto n = link.server->stream_read(0, std::span(got).subspan(read), &eof);
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) break;
    read += *n;
  }
  EXPECT_EQ(read, payload.size());
}

TEST(QuicConnectionTest, StreamLimitAndSendWindow) {
  Node a = make_node();
  auto key = p2p::Ed25519KeyPair::generate();
  auto config = QuicTransportConfig::create(*key);
  ASSERT_TRUE(config);
  auto small = std::make_shared<ConnectionSettings>();
  small->max_bidi_streams = 2;
  small->send_window = 1000;
  config->with_connection_settings(small);
  Node b{std::move(*key), new_quic_config(std::move(*config)), p2p::PeerId()};
  Link link = connect(b, b, std::nullopt);  // both sides with the small settings
  ASSERT_TRUE(link.server && link.client->handshake_completed());
  ASSERT_TRUE(link.client->open_stream());
  auto second = link.client->open_stream();
  ASSERT_TRUE(second);
  auto third = link.client->open_stream();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Errc::kUnavailable);
  Bytes big(5000, 1);
  auto taken = link.client->stream_write(*second, big);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1000u);
}

// With the agent's settings (15 s keep-alive, 300 s idle time-out): a peer that is gone (killed,
// or its path cut) is noticed within the unanswered limit once something waits for its answer,
// whether that is stream data or the idle connection's keep-alive ping; a peer that answers
// keeps the connection however long it stays quiet.
TEST(QuicConnectionTest, PeerThatStopsAnsweringEndsTheConnectionLongBeforeTheIdleTimeOut) {
  auto agent_node = [] {
    auto key = p2p::Ed25519KeyPair::generate();
    EXPECT_TRUE(key);
    auto config = agent_quic_transport_config(*key);
    EXPECT_TRUE(config) << config.error().to_string();
    auto id = p2p::PeerId::from_public_key(key->public_key());
    return Node{std::move(*key), new_quic_config(std::move(*config)), id};
  };
  const Node a = agent_node();
  const Node b = agent_node();
  const Timestamp limit_ns = 6'000'000'000;
  ASSERT_EQ(a.settings->connection->unanswered_limit, std::chrono::milliseconds(6000));
  ASSERT_EQ(a.settings->connection->max_idle_timeout_ms, 300'000u);

  // Steps the client alone (the server gets nothing) until it closes or |horizon| passes.
  auto run_alone = [](Link& link, Timestamp horizon) {
    std::vector<std::uint8_t> buf(kMaxDatagramSize);
    while (!link.client->is_closed() && link.now < horizon) {
      Path path;
      while (link.client->next_datagram(buf, link.now, &path) > 0) {
      }
      const Timestamp next = std::min(link.client->expiry(), horizon);
      link.now = std::max(link.now + 1'000'000, next);
      if (link.client->expiry() <= link.now) link.client->on_expiry(link.now);
    }
  };

  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle: the keep-alive ping goes unanswered" : "data goes unanswered");
    Link link = connect(a, b, b.id);
    ASSERT_TRUE(link.server && link.client->handshake_completed());
    (void)link.client->take_events();
    const Timestamp start = link.now;
    if (!idle) {
      auto stream = link.client->open_stream();
      ASSERT_TRUE(stream);
      Bytes data(64 * 1024, 7);
      ASSERT_TRUE(link.client->stream_write(*stream, data));
    }
    run_alone(link, start + 400'000'000'000);
    ASSERT_TRUE(link.client->is_closed());
    ASSERT_TRUE(link.client->close_reason());
    EXPECT_EQ(link.client->close_reason()->code, Errc::kTimeout);
    EXPECT_EQ(link.client->close_reason()->message, "QUIC peer stopped answering");
    EXPECT_TRUE(has_event(link.client->take_events(), ConnectionEvent::Kind::kClosed));
    // The limit after the first unanswered datagram (an idle connection's ping goes out after
    // the 15 s keep-alive interval), not the 300 s idle time-out.
    const Timestamp expected = idle ? 15'000'000'000 + limit_ns : limit_ns;
    EXPECT_GE(link.now - start, expected - 1'000'000'000);
    EXPECT_LE(link.now - start, expected + 2'000'000'000);
  }

  // Both peers there: two minutes of quiet with keep-alive pings answered, then data, and the
  // connection stays.
  Link link = connect(a, b, b.id);
  ASSERT_TRUE(link.server && link.client->handshake_completed());
  const Timestamp until = link.now + 120'000'000'000;
  while (link.now < until) {
    link.pump(1);
    const Timestamp next = std::min({link.client->expiry(), link.server->expiry(), until});
    if (next > link.now) link.now = next;
    for (auto* c : {link.client.get(), link.server.get()}) {
      if (c->expiry() <= link.now) c->on_expiry(link.now);
    }
  }
  auto stream = link.client->open_stream();
  ASSERT_TRUE(stream);
  Bytes data(64 * 1024, 9);
  ASSERT_TRUE(link.client->stream_write(*stream, data));
  link.pump(400);
  EXPECT_FALSE(link.client->is_closed());
  EXPECT_FALSE(link.server->is_closed());
}

// A client's Initial after it met a Retry written with |secret| at |now|, with its first Initial
// (the one the Retry answered).
struct Retried {
  std::unique_ptr<Connection> client;
  Bytes first;
  Bytes second;
};

Retried meet_retry(const Node& client, const Node& server, std::span<const std::uint8_t> secret,
                   Timestamp now) {
  Retried r;
  auto c = Connection::connect(client.settings, Path{kClientAddr, kServerAddr}, server.id,
                               kQuicVersion1, now);
  EXPECT_TRUE(c) << c.error().to_string();
  r.client = std::move(*c);
  Bytes buf(kMaxDatagramSize);
  r.first.assign(buf.begin(), buf.begin() + r.client->next_datagram(buf, now, nullptr));
  const auto n = Connection::write_retry(buf, secret, r.first, kClientAddr, now);
  EXPECT_GT(n, 0u);
  r.client->on_datagram(Path{kClientAddr, kServerAddr}, std::span(buf.data(), n), now);
  r.second.assign(buf.begin(), buf.begin() + r.client->next_datagram(buf, now, nullptr));
  return r;
}

TEST(QuicConnectionTest, RetryTokenProvesTheClientsAddressAndNothingElse) {
  const Node a = make_node();
  const Node b = make_node();
  const std::array<std::uint8_t, 32> secret{1, 2, 3};
  const std::array<std::uint8_t, 32> other_secret{3, 2, 1};
  const Timestamp now = 1'000'000'000;
  Retried r = meet_retry(a, b, secret, now);
  ASSERT_FALSE(r.first.empty());
  ASSERT_FALSE(r.second.empty());
  EXPECT_EQ(Connection::classify_initial(*b.settings, r.first), Connection::InitialKind::kPlain);
  EXPECT_EQ(Connection::classify_initial(*b.settings, r.second),
            Connection::InitialKind::kRetryToken);
  EXPECT_EQ(Connection::classify_initial(*b.settings, std::span(r.first).first(100)),
            Connection::InitialKind::kUnacceptable);
  // The destination id of the client's first Initial (long header: flags, version, length).
  const ConnectionId original(r.first.data() + 6, r.first[5]);

  struct Case {
    const char* name;
    std::span<const std::uint8_t> secret;
    udp::endpoint remote;
    Timestamp at;
    bool valid;
  };
  const Case cases[] = {
      {"the client itself", secret, kClientAddr, now + 1'000'000'000, true},
      {"another address", secret, udp::endpoint(ip::make_address("127.0.0.9"), 40001), now, false},
      {"another port", secret, udp::endpoint(ip::make_address("127.0.0.1"), 40009), now, false},
      {"another endpoint's key", other_secret, kClientAddr, now, false},
      {"too old", secret, kClientAddr, now + Connection::kRetryTokenLifetime + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proved = Connection::retry_token_original_id(c.secret, r.second, c.remote, c.at);
    EXPECT_EQ(proved.has_value(), c.valid);
    if (proved) {
      EXPECT_EQ(*proved, original);
    }
  }
  EXPECT_FALSE(Connection::retry_token_original_id(secret, r.first, kClientAddr, now));

  // The server that accepts it with the proved id completes the handshake: the client checks
  // that the server names both the Retry and its first destination id.
  auto proved = Connection::retry_token_original_id(secret, r.second, kClientAddr, now);
  ASSERT_TRUE(proved);
  auto server =
      Connection::accept(b.settings, Path{kServerAddr, kClientAddr}, r.second, now, *proved);
  ASSERT_TRUE(server) << server.error().to_string();
  Link link;
  link.client = std::move(r.client);
  link.server = std::move(*server);
  link.now = now;
  link.pump(50);
  EXPECT_TRUE(link.client->handshake_completed());
  EXPECT_TRUE(link.server->handshake_completed());
}

TEST(PeerCertificateTest, RefusesForgedAndMalformedCertificates) {
  auto identity = p2p::Ed25519KeyPair::generate();
  auto other = p2p::Ed25519KeyPair::generate();
  gnutls_x509_privkey_t key;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  const std::time_t now = std::time(nullptr);
  auto good = build_peer_certificate(key, *identity, *identity, now);
  ASSERT_TRUE(good) << good.error().to_string();
  gnutls_datum_t d{good->data(), static_cast<unsigned>(good->size())};
  auto id = verify_peer_certificate(std::span(&d, 1), now);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, p2p::PeerId::from_public_key(identity->public_key()));

  // Claims |identity| but the extension is signed by another key.
  auto forged = build_peer_certificate(key, *identity, *other, now);
  gnutls_datum_t f{forged->data(), static_cast<unsigned>(forged->size())};
  auto refused = verify_peer_certificate(std::span(&f, 1), now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kProtocol);

  // Two certificates, none, expired, garbage, and every strict prefix.
  gnutls_datum_t two[2] = {d, d};
  EXPECT_FALSE(verify_peer_certificate(std::span(two, 2), now));
  EXPECT_FALSE(verify_peer_certificate({}, now));
  EXPECT_FALSE(verify_peer_certificate(std::span(&d, 1), now + std::time_t{200} * 365 * 86400));
  for (std::size_t n = 0; n < good->size(); n += 7) {
    gnutls_datum_t p{good->data(), static_cast<unsigned>(n)};
    EXPECT_FALSE(verify_peer_certificate(std::span(&p, 1), now)) << n;
  }
  gnutls_x509_privkey_deinit(key);
}

TEST(QuicConfigTest, DefaultsOverrideAndResetKey) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto config = QuicTransportConfig::create(*key);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(config->max_idle_timeout, 10'000u);
  EXPECT_EQ(config->keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(config->max_concurrent_stream_limit, 256u);
  EXPECT_EQ(config->max_stream_data, 10'000'000u);
  EXPECT_EQ(config->max_connection_data, 15'000'000u);
  EXPECT_FALSE(config->support_draft_29);
  ASSERT_TRUE(config->mtu_discovery);
  EXPECT_EQ(config->mtu_discovery->upper_bound, 1452);
  EXPECT_FALSE(config->connection_settings_override);

  config->mtu_upper_bound(65535);
  EXPECT_EQ(config->mtu_discovery->upper_bound, 65527);
  config->mtu_discovery.reset();
  config->mtu_upper_bound(1400);
  EXPECT_EQ(config->mtu_discovery->upper_bound, 1400);

  auto agent = agent_quic_transport_config(*key);
  ASSERT_TRUE(agent);
  auto settings = new_quic_config(std::move(*agent));
  EXPECT_EQ(settings->connection->max_idle_timeout_ms, 300'000u);
  EXPECT_EQ(settings->connection->keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(settings->connection->max_uni_streams, 0u);
  EXPECT_EQ(settings->versions, std::vector<std::uint32_t>{kQuicVersion1});

  auto again = p2p::Ed25519KeyPair::from_seed(key->seed());
  auto other = p2p::Ed25519KeyPair::generate();
  EXPECT_EQ(stateless_reset_key(key->seed()), stateless_reset_key(again->seed()));
  EXPECT_NE(stateless_reset_key(key->seed()), stateless_reset_key(other->seed()));
}

}  // namespace
}  // namespace tarnbeck::quic
