#include "quic-transport/connection_receive_buffer.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quic-transport/connection.h"

namespace tarnbeck::quic {
namespace {

std::vector<std::uint8_t> receive_pattern(std::size_t n, std::size_t from) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 131 + 7);
  return out;
}

TEST(StreamReceiveBufferTest, BytesComeOutInOrderWhateverTheWriteAndReadSizes) {
  const std::size_t b = 4096;  // small blocks: the same boundaries in fewer steps
  const std::vector<std::size_t> sizes = {1, 7, b - 1, b, b + 1, 3 * b + 5};
  const std::size_t total = 3 * b + 3;
  const auto source = receive_pattern(total, 0);
  for (const std::size_t write : sizes) {
    for (const std::size_t read : sizes) {
      SCOPED_TRACE(testing::Message() << "write " << write << ", read " << read);
      ReceiveBlockPool pool;
      StreamReceiveBuffer buf(b);
      std::size_t in = 0, out = 0;
      std::vector<std::uint8_t> got(read);
      // Writes run ahead of the reads by up to three writes, then the reader catches up.
      while (out < total) {
        for (int k = 0; k < 3 && in < total; ++k) {
          const std::size_t n = std::min(write, total - in);
          buf.append(std::span(source).subspan(in, n), pool);
          in += n;
        }
        ASSERT_EQ(buf.size(), in - out);
        const std::size_t n = buf.read(got, pool);
        ASSERT_EQ(n, std::min(read, in - out));
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                               source.begin() + static_cast<long>(out)));
        out += n;
        // Only what waits unread holds blocks (plus the one being filled).
        ASSERT_LE(buf.held_bytes(), (buf.size() / b + 2) * b);
      }
      EXPECT_TRUE(buf.empty());
      EXPECT_EQ(buf.read(got, pool), 0u);
    }
  }
}

TEST(StreamReceiveBufferTest, ALaggingReaderReusesTheBlocksOfTheLastBacklog) {
  const std::size_t b = 4096;
  ReceiveBlockPool pool;
  StreamReceiveBuffer buf(b);
  std::vector<std::uint8_t> sink(b * 5 / 8);
  std::size_t at = 0;
  std::size_t blocks_after_first = 0;
  for (int round = 0; round < 4; ++round) {
    // A backlog of 32 blocks builds up, then is read in reads that do not match the blocks.
    for (int i = 0; i < 32; ++i) {
      const auto piece = receive_pattern(b, at);
      buf.append(piece, pool);
      at += piece.size();
    }
    while (buf.read(sink, pool) > 0) {
    }
    const std::size_t blocks = pool.size() + buf.held_bytes() / b;
    if (round == 0) blocks_after_first = blocks;
    EXPECT_EQ(blocks, blocks_after_first) << "round " << round;
  }
  EXPECT_LE(blocks_after_first, 33u);
  // Clearing gives everything back, unread bytes included.
  buf.append(receive_pattern(10, 0), pool);
  buf.clear(pool);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.held_bytes(), 0u);
  EXPECT_EQ(pool.size(), blocks_after_first);
}

// A long-header packet of |version| with the destination id |dcid|, padded to the size a
// client's first datagram has.
std::vector<std::uint8_t> long_header_packet(std::uint32_t version,
                                             const std::vector<std::uint8_t>& dcid) {
  std::vector<std::uint8_t> p = {
      0xc0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
      static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(8);  // source id
  for (int i = 0; i < 8; ++i) p.push_back(0x55);
  p.resize(1200, 0);
  return p;
}

TEST(ConnectionIdRoutingTest, IdsOfEveryAcceptedLengthRouteToTheirOwnConnection) {
  // Ids of every length from none to the longest, some the prefix of a longer one: each finds
  // its own entry and no other.
  std::unordered_map<ConnectionId, int> table;
  std::vector<ConnectionId> ids;
  for (std::size_t len = 0; len <= ConnectionId::kMaxBytes; ++len) {
    const auto bytes = receive_pattern(len, 0);
    ids.emplace_back(bytes.data(), bytes.size());
    table[ids.back()] = static_cast<int>(len);
  }
  ASSERT_EQ(table.size(), ConnectionId::kMaxBytes + 1);
  for (std::size_t len = 0; len <= ConnectionId::kMaxBytes; ++len) {
    SCOPED_TRACE(testing::Message() << "length " << len);
    const auto packet = long_header_packet(NGTCP2_PROTO_VER_V1, receive_pattern(len, 0));
    bool long_header = false;
    const auto got =
        Connection::destination_id(packet, Connection::kConnectionIdLength, &long_header);
    ASSERT_TRUE(got);
    EXPECT_TRUE(long_header);
    EXPECT_EQ(*got, ids[len]);
    EXPECT_EQ(got->size(), len);
    const auto it = table.find(*got);
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, static_cast<int>(len));
  }

  // A short header carries this side's own id length.
  std::vector<std::uint8_t> short_packet = {0x40};
  const auto own = receive_pattern(Connection::kConnectionIdLength, 3);
  short_packet.insert(short_packet.end(), own.begin(), own.end());
  short_packet.resize(60, 0xaa);
  bool long_header = true;
  const auto got =
      Connection::destination_id(short_packet, Connection::kConnectionIdLength, &long_header);
  ASSERT_TRUE(got);
  EXPECT_FALSE(long_header);
  EXPECT_EQ(*got, ConnectionId(own.data(), own.size()));

  // A version this side does not know may carry a longer id: it routes nowhere, and is not
  // taken for a shorter id that is its prefix.
  for (const std::size_t len : {ConnectionId::kMaxBytes + 1, std::size_t{255}}) {
    const auto packet = long_header_packet(0x1a2a3a4a, receive_pattern(len, 0));
    EXPECT_FALSE(Connection::destination_id(packet, Connection::kConnectionIdLength, nullptr))
        << "length " << len;
  }
  EXPECT_FALSE(Connection::destination_id({}, Connection::kConnectionIdLength, nullptr));
}

}  // namespace
}  // namespace tarnbeck::quic
