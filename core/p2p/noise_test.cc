/*
 * Runs both ends of the Noise handshake inside one io_context and checks the proven peer ids, the
 * data carried afterwards and the refusal of bad input. Most tests build Node identities, join two
 * raw streams with handshake(), then push bytes through the resulting encrypted streams and
 * compare what comes out. The payload checks need no connection and call the encode, decode and
 * verify functions directly. Failures travel as Result values, so a test can inspect each side
 * separately.
 */
#include "core/p2p/noise.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/p2p/test_support.h"
#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Members initialise in declaration order, and both noise and id are built from key, so key has to
// stay first.
struct Node {
  Ed25519KeyPair key = *Ed25519KeyPair::generate();
  std::shared_ptr<const NoiseIdentity> noise = *NoiseIdentity::create(key);
  PeerId id = PeerId::from_public_key(key.public_key());
};

using Pair = std::pair<Result<SecuredStream>, Result<SecuredStream>>;

asio::awaitable<Result<SecuredStream>> side(std::unique_ptr<Stream> s,
                                            std::shared_ptr<const NoiseIdentity> id, bool initiator,
                                            std::optional<PeerId> expected) {
  co_return co_await noise_handshake(std::move(s), std::move(id), initiator, std::move(expected));
}

// Both sides must run concurrently, because each waits for messages the other sends. A failed
// handshake is an ordinary Result rather than an exception, so && does not cancel the other side
// and both outcomes are returned. Only the initiator is given an expected id; the responder learns
// its peer from the handshake.
asio::awaitable<Pair> handshake(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b, const Node& x,
                                const Node& y, std::optional<PeerId> expected) {
  auto [r1, r2] = co_await (side(std::move(a), x.noise, true, expected) &&
                            side(std::move(b), y.noise, false, std::nullopt));
  co_return Pair(std::move(r1), std::move(r2));
}

// The write completes before the first read starts, so the connection must be able to buffer all
// of data; otherwise the write would wait for a reader that has not begun.
asio::awaitable<Result<Bytes>> send_and_receive(Stream& from, Stream& to, Bytes data) {
  auto w = co_await from.write(data);
  if (!w) co_return std::move(w).error();
  // Closing the write side is what lets the loop below end: the reader then gets a count of 0
  // instead of waiting for more.
  co_await from.close_write();
  Bytes got;
  // Smaller than a full transport message on purpose: 5000 bytes sent as one message take at least
  // five reads, so the stream must keep the unread plaintext between calls.
  std::vector<std::uint8_t> buf(1000);
  for (;;) {
    auto n = co_await to.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

TEST(NoiseTest, HandshakeProvesPeersAndCarriesData) {
  Node x, y;
  for (std::size_t trickle : {std::size_t{3}, std::size_t{1 << 20}}) {
    asio::io_context io;
    auto [a, b] = testing::tcp_pair(io);
    auto [ra, rb] = testing::run(
        io, handshake(std::make_unique<testing::TrickleStream>(std::move(a), trickle),
                      std::make_unique<testing::TrickleStream>(std::move(b), trickle), x, y, y.id));
    ASSERT_TRUE(ra) << ra.error().to_string();
    ASSERT_TRUE(rb) << rb.error().to_string();
    EXPECT_EQ(ra->remote_peer, y.id);
    EXPECT_EQ(rb->remote_peer, x.id);
    // 5000 bytes fit in one transport message, while 300000 need at least five, since four carry
    // only 262,076.
    Bytes data(trickle == 3 ? 5000 : 300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto got = testing::run(io, send_and_receive(*ra->stream, *rb->stream, data));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, data);
  }
}

TEST(NoiseTest, DialToExpectedPeerFailsWhenProvenIdDiffers) {
  Node x, y, other;
  asio::io_context io;
  auto [a, b] = testing::tcp_pair(io);
  // The responder really is y and its payload verifies, so the comparison with other.id is the
  // only check that can fail.
  auto [ra, rb] = testing::run(io, handshake(std::move(a), std::move(b), x, y, other.id));
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().code, Errc::kProtocol);
  EXPECT_NE(ra.error().message.find("peer id mismatch"), std::string::npos);
  EXPECT_FALSE(rb);  // the initiator gave up before its third message
}

asio::awaitable<Result<SecuredStream>> respond_to_raw(std::unique_ptr<Stream> responder,
                                                      Stream& raw_peer, Bytes junk,
                                                      std::shared_ptr<const NoiseIdentity> id) {
  // The junk is sent and the write side closed before the responder starts, so it meets end of
  // stream rather than waiting for bytes that never come.
  co_await raw_peer.write(junk);
  co_await raw_peer.close_write();
  co_return co_await noise_handshake(std::move(responder), std::move(id), false, std::nullopt);
}

TEST(NoiseTest, ResponderRefusesTruncatedAndGarbageMessages) {
  Node y;
  // A complete frame of 5 bytes, too short for the 32-byte ephemeral key that opens the first XX
  // message. The next one announces 32 bytes but delivers 3, and the empty one ends before any
  // length.
  Bytes short_first{0x00, 0x05, 1, 2, 3, 4, 5};
  Bytes truncated{0x00, 0x20, 1, 2, 3};
  Bytes empty;
  for (const Bytes& junk : {short_first, truncated, empty}) {
    asio::io_context io;
    auto [a, b] = testing::tcp_pair(io);
    auto r = testing::run(io, respond_to_raw(std::move(b), *a, junk, y.noise));
    EXPECT_FALSE(r);
  }
}

TEST(NoiseTest, PayloadVerification) {
  Node x;
  // A payload whose key is secp256k1 is refused by name.
  NoiseHandshakePayload p;
  Bytes secp_key(33, 0x02);
  p.identity_key = encode_public_key(PublicKey{KeyType::kSecp256k1, secp_key});
  p.identity_sig = Bytes(64, 0);
  auto r = verify_noise_payload(p, x.noise->static_public(), std::nullopt);
  ASSERT_FALSE(r);
  // The zero signature is invalid too, so the message text is what shows that the key type caused
  // the refusal.
  EXPECT_NE(r.error().message.find("unsupported key type Secp256k1"), std::string::npos);
  // The node's own payload verifies against its static key and no other.
  auto own = decode_noise_payload(x.noise->payload());
  ASSERT_TRUE(own);
  auto good = verify_noise_payload(*own, x.noise->static_public(), x.id);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, x.id);
  Bytes other_static(32, 9);
  // No expected id is passed, so the refusal comes from the signature, which covers the static
  // key.
  EXPECT_FALSE(verify_noise_payload(*own, other_static, std::nullopt));
  // Extensions are read; truncations and oversize input are refused.
  NoiseHandshakePayload with_ext = *own;
  with_ext.stream_muxers = {"/yamux/1.0.0"};
  Bytes enc = encode_noise_payload(with_ext);
  auto back = decode_noise_payload(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_muxers, with_ext.stream_muxers);
  // Cut inside the key or the signature, the payload no longer proves anything. (Cut right after
  // the signature it is the valid payload without extensions.)
  for (std::size_t n = 1; n < x.noise->payload().size(); ++n) {
    // A cut exactly between the two fields can still be well-formed protobuf holding a key and no
    // signature, so a successful decode is allowed and verification must refuse it.
    auto part = decode_noise_payload(ByteView(enc).first(n));
    if (part) {
      EXPECT_FALSE(verify_noise_payload(*part, x.noise->static_public(), std::nullopt)) << n;
    }
  }
  EXPECT_FALSE(decode_noise_payload(Bytes(kMaxNoisePayload + 1, 0)));
}

// The buffers behind parts must stay alive until seal() returns. The flush has to finish before
// send_and_receive() writes after, or that write would fall between the two.
asio::awaitable<Result<Bytes>> seal_and_receive(SealingStream& from, Stream& to,
                                                std::vector<ByteView> parts, Bytes after) {
  auto sealed = from.seal(parts);
  if (!sealed) co_return std::move(sealed).error();
  auto flushed = co_await from.flush();
  if (!flushed) co_return std::move(flushed).error();
  co_return co_await send_and_receive(from, to, std::move(after));
}

TEST(NoiseTest, SealedPartsArriveAsTheirConcatenation) {
  // Parts smaller than, straddling and larger than one message, and empty ones; a plain write
  // after the flush follows them in order.
  const std::vector<std::vector<std::size_t>> layouts = {
      {12, 16384, 12, 16384},
      {1, kNoiseMaxPlaintext, 0, 1},
      {kNoiseMaxPlaintext - 5, 10, 200000, 3},
      {0},
  };
  Node x, y;
  // The totals matter against the 65,519-byte limit: the first layout is 32,792 bytes and fits one
  // message, the second is 65,521 and exceeds it by two. In the third the limit falls 5 bytes into
  // the 10-byte part. The last seals no data, so only after arrives.
  for (const auto& sizes : layouts) {
    asio::io_context io;
    auto [a, b] = testing::tcp_pair(io);
    auto [ra, rb] = testing::run(io, handshake(std::move(a), std::move(b), x, y, y.id));
    ASSERT_TRUE(ra && rb);
    auto* sealer = dynamic_cast<SealingStream*>(ra->stream.get());
    ASSERT_NE(sealer, nullptr);
    std::vector<Bytes> owned;
    std::vector<ByteView> parts;
    Bytes expected;
    for (std::size_t n : sizes) {
      owned.emplace_back(n);
      // Adding n shifts the pattern by part size, so swapping a 12-byte part with a 16384-byte one
      // would show in the comparison.
      for (std::size_t i = 0; i < n; ++i) owned.back()[i] = static_cast<std::uint8_t>(i * 13 + n);
      expected.insert(expected.end(), owned.back().begin(), owned.back().end());
    }
    for (const Bytes& o : owned) parts.emplace_back(o);
    Bytes after{7, 8, 9};
    expected.insert(expected.end(), after.begin(), after.end());
    auto got = testing::run(io, seal_and_receive(*sealer, *rb->stream, parts, after));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected) << sizes.size() << " parts";
  }
}

}  // namespace
}  // namespace tarnbeck::p2p
