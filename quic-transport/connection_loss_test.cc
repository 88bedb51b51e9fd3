// Two I/O-free connections over a link that loses, delays (past the loss timers) and duplicates
// datagrams, with streams written, finished, reset and let go at random on both sides. The library
// may copy stream data from a send buffer again until it reports the stream closed, also after
// the peer has stopped the stream, so no send chunk may go before then; every byte that arrives is
// checked for its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "quic-transport/connection.h"
#include "quic-transport/quic_config.h"

namespace tarnbeck::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

const udp::endpoint kLossyClient(ip::make_address("127.0.0.1"), 41001);
const udp::endpoint kLossyServer(ip::make_address("127.0.0.1"), 41002);

std::shared_ptr<const EndpointSettings> lossy_settings() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto config = QuicTransportConfig::create(*key);
  EXPECT_TRUE(config) << config.error().to_string();
  return new_quic_config(std::move(*config));
}

struct InFlight {
  Timestamp due;
  bool to_server;
  Bytes bytes;
};

// Stream |id| carries a pattern of a prime period, shifted by its id, so a reader can check
// every byte it gets for its place.
constexpr std::uint64_t kPeriod = 1021;
constexpr std::size_t kMaxWrite = 128 * 1024;

std::uint64_t phase(std::int64_t id, std::uint64_t offset) {
  return (offset + static_cast<std::uint64_t>(id) * 7) % kPeriod;
}

std::uint8_t byte_at(std::int64_t id, std::uint64_t offset) {
  return static_cast<std::uint8_t>(phase(id, offset) * 131 + phase(id, offset) / 7);
}

struct Progress {
  std::uint64_t written = 0;
  std::uint64_t read = 0;
};

struct LossySide {
  std::unique_ptr<Connection> conn;
  std::map<std::int64_t, Progress> streams;  // open here
};

struct Chaos {
  std::mt19937_64 rng;
  Timestamp now = 1'000'000'000;
  LossySide client;
  LossySide server;
  std::shared_ptr<const EndpointSettings> server_settings = lossy_settings();
  std::vector<InFlight> link;
  Bytes pattern;  // byte_at(0, k) for k up to a period past the longest write
  std::uint64_t corrupt = 0;
  std::uint64_t delivered = 0;

  explicit Chaos(std::uint64_t seed) : rng(seed) {
    for (std::uint64_t k = 0; k < kMaxWrite + kPeriod; ++k) pattern.push_back(byte_at(0, k));
    auto c = Connection::connect(lossy_settings(), Path{kLossyClient, kLossyServer}, std::nullopt,
                                 kQuicVersion1, now);
    EXPECT_TRUE(c) << c.error().to_string();
    client.conn = std::move(*c);
  }

  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }

  // Sends what |side| has; each datagram is lost, delayed (up to 300 ms, far past the loss
  // timers, so it arrives after its data was sent again) or duplicated.
  void drain(LossySide& side, bool to_server) {
    if (!side.conn) return;
    Bytes buf(kMaxDatagramSize);
    for (int i = 0; i < 64; ++i) {
      Path path;
      const auto n = side.conn->next_datagram(buf, now, &path);
      if (n == 0) break;
      const auto roll = pick(100);
      if (roll < 15) continue;  // lost
      Timestamp delay = 1'000'000 + pick(5) * 1'000'000;
      if (roll < 30) delay = 50'000'000 + pick(250) * 1'000'000;
      link.push_back({now + delay, to_server, Bytes(buf.begin(), buf.begin() + n)});
      if (roll >= 97) link.push_back({now + delay + 3'000'000, to_server, link.back().bytes});
    }
  }

  void deliver() {
    std::stable_sort(link.begin(), link.end(),
                     [](const InFlight& a, const InFlight& b) { return a.due < b.due; });
    std::size_t n = 0;
    while (n < link.size() && link[n].due <= now) ++n;
    std::vector<InFlight> due(std::make_move_iterator(link.begin()),
                              std::make_move_iterator(link.begin() + n));
    link.erase(link.begin(), link.begin() + n);
    for (auto& d : due) {
      if (d.to_server) {
        if (!server.conn) {
          auto accepted =
              Connection::accept(server_settings, Path{kLossyServer, kLossyClient}, d.bytes, now);
          if (accepted) server.conn = std::move(*accepted);
        } else {
          server.conn->on_datagram(Path{kLossyServer, kLossyClient}, d.bytes, now);
        }
      } else {
        client.conn->on_datagram(Path{kLossyClient, kLossyServer}, d.bytes, now);
      }
    }
  }

  // One random step of the application on |side|.
  void act(LossySide& side) {
    if (!side.conn || !side.conn->handshake_completed() || side.conn->is_closed()) return;
    for (const auto& e : side.conn->take_events()) {
      if (e.kind == ConnectionEvent::Kind::kStreamOpened)
        side.streams.emplace(e.stream, Progress{});
    }
    if (side.streams.size() < 6 && pick(10) == 0) {
      if (auto id = side.conn->open_stream()) side.streams.emplace(*id, Progress{});
    }
    std::uint8_t sink[16 * 1024];
    for (auto it = side.streams.begin(); it != side.streams.end();) {
      const auto id = it->first;
      auto& progress = it->second;
      bool eof = false;
      for (int r = 0; r < 4; ++r) {
        auto got = side.conn->stream_read(id, sink, &eof);
        if (!got || *got == 0) break;
        for (std::size_t i = 0; i < *got; ++i) {
          if (sink[i] != byte_at(id, progress.read + i)) ++corrupt;
        }
        progress.read += *got;
        delivered += *got;
      }
      const auto roll = pick(1000);
      if (roll < 8) {
        side.conn->stream_reset(id, 1);
      } else if (roll < 14) {
        (void)side.conn->stream_finish(id);
      } else if (roll < 24) {
        side.conn->stream_release(id);
        it = side.streams.erase(it);
        continue;
      } else {
        const auto bytes =
            std::span(pattern).subspan(phase(id, progress.written), 1 + pick(kMaxWrite));
        auto n = side.conn->stream_write(id, bytes);
        if (n) progress.written += *n;
      }
      ++it;
    }
  }

  void expire() {
    for (auto* c : {client.conn.get(), server.conn.get()}) {
      if (c && c->expiry() <= now) c->on_expiry(now);
    }
  }

  void run(int steps) {
    for (int s = 0; s < steps; ++s) {
      act(client);
      act(server);
      drain(client, true);
      drain(server, false);
      now += 1'000'000;
      deliver();
      expire();
      if (client.conn->is_closed()) break;
    }
  }
};

TEST(QuicConnectionLossTest, LossDelayAndResetsNeverTouchFreedSendBuffers) {
  std::uint64_t sent = 0, lost = 0, congestion = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    Chaos chaos(seed);
    chaos.run(3000);
    // What the link did shows in the connections' totals (kept also for streams let go).
    for (auto* side : {&chaos.client, &chaos.server}) {
      if (!side->conn) continue;
      const ConnectionStats s = side->conn->stats();
      ASSERT_TRUE(s.sent_packets && s.lost_packets && s.congestion_events);
      EXPECT_LE(*s.lost_packets, *s.sent_packets);
      sent += *s.sent_packets;
      lost += *s.lost_packets;
      congestion += *s.congestion_events;
    }
    // Both let everything go while data may still be in flight, then the link drains.
    for (auto* side : {&chaos.client, &chaos.server}) {
      if (!side->conn) continue;
      for (const auto& [id, progress] : side->streams) side->conn->stream_release(id);
      side->streams.clear();
    }
    chaos.run(2000);
    EXPECT_EQ(chaos.corrupt, 0u);
    EXPECT_GT(chaos.delivered, 256u << 10) << "the link carried too little to test anything";
  }
  EXPECT_GT(sent, 0u);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(congestion, 0u);
}

}  // namespace
}  // namespace tarnbeck::quic
