/*
 * Tests peer ids together with the layers they are built from: varints, base58, protobuf records
 * and Ed25519 keys. Known vectors fix the exact encodings, and truncated or altered input checks
 * that each layer refuses what it cannot read in full.
 */
#include "core/peer/peer_id.h"

#include <gtest/gtest.h>

#include "core/peer/base58.h"
#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {
namespace {

// Reads two digits at a time and ignores an odd last digit. std::stoi throws if a pair does not
// start with a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

TEST(VarintTest, RoundTripAndRefusals) {
  // The values sit at the length steps: 127 is the last one-byte varint, 128 the first of two
  // bytes, 16384 the first of three, and 2^63 - 1 fills nine bytes.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b;
    put_uvarint(b, v);
    Reader r(b);
    auto got = r.uvarint();
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, v);
    EXPECT_TRUE(r.empty());
    for (std::size_t n = 0; n < b.size(); ++n) {
      // A cut varint must ask for more rather than fail, so that a caller reading from a stream
      // can tell "wait" from "refuse".
      EXPECT_EQ(decode_uvarint_prefix(ByteView(b).first(n)).status, VarintStatus::kNeedMore);
    }
  }
  // Non-minimal encodings and ten-byte varints are refused.
  EXPECT_EQ(decode_uvarint_prefix(Bytes{0x80, 0x00}).status, VarintStatus::kInvalid);
  Bytes ten(9, 0xff);
  ten.push_back(0x01);
  EXPECT_EQ(decode_uvarint_prefix(ten).status, VarintStatus::kInvalid);
  // The ninth byte still has its continuation bit set, so a tenth would be needed. That is refused
  // at once instead of being reported as kNeedMore.
  EXPECT_EQ(decode_uvarint_prefix(Bytes(9, 0xff)).status, VarintStatus::kInvalid);
}

TEST(Base58Test, KnownValuesAndRefusals) {
  EXPECT_EQ(base58_encode(to_bytes("hello world")), "StV1DL6CwTryKyV");
  // Each leading zero byte becomes a '1', the digit for zero, and the value 1 becomes '2'.
  EXPECT_EQ(base58_encode(Bytes{0, 0, 1}), "112");
  auto d = base58_decode("StV1DL6CwTryKyV");
  ASSERT_TRUE(d);
  EXPECT_EQ(as_chars(*d), "hello world");
  // These four characters are left out of the base58 alphabet because they look alike.
  EXPECT_FALSE(base58_decode("0OIl"));
  EXPECT_FALSE(base58_decode(""));
  // 'z' is a valid digit, so only the length can refuse this text.
  EXPECT_FALSE(base58_decode(std::string(300, 'z')));
}

TEST(ProtobufTest, ReadsWhatItWritesAndRefusesTruncation) {
  ProtoWriter w;
  w.add_varint(1, 300);
  w.add_string(2, "abc");
  Bytes msg = std::move(w).take();
  ProtoReader r(msg);
  auto f1 = r.next();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->number, 1u);
  EXPECT_EQ(f1->varint, 300u);
  auto f2 = r.next();
  ASSERT_TRUE(f2);
  EXPECT_EQ(as_chars(f2->bytes), "abc");
  EXPECT_TRUE(r.done());
  // Field 1 takes three bytes: the tag 08, then 300 as ac 02.
  const std::size_t first_field_end = 3;  // a prefix ending there is a valid shorter message
  for (std::size_t n = 1; n < msg.size(); ++n) {
    if (n == first_field_end) continue;
    ProtoReader pr(ByteView(msg).first(n));
    // A cut inside field 2 still lets field 1 be read, so the loop goes on until an error or the
    // end of the input.
    bool failed = false;
    while (!pr.done() && !failed) failed = !pr.next();
    EXPECT_TRUE(failed) << n;
  }
  // A length beyond the message, a group wire type and field number 0.
  EXPECT_FALSE(ProtoReader(Bytes{0x12, 0xff, 0xff, 0x03}).next());
  // 0x0b is field 1 shifted left by three bits plus wire type 3, the start of a group.
  EXPECT_FALSE(ProtoReader(Bytes{0x0b}).next());
  EXPECT_FALSE(ProtoReader(Bytes{0x00, 0x01}).next());
}

TEST(PeerIdTest, Ed25519KnownVector) {
  // A published Ed25519 vector: the protobuf public key and its peer id.
  Bytes encoded =
      from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  // The record starts with 08 01 (type 1, Ed25519) and 12 20 (32 bytes of key data follow).
  auto key = decode_public_key(encoded);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, KeyType::kEd25519);
  EXPECT_EQ(encode_public_key(*key), encoded);
  auto id = PeerId::from_public_key(*key);
  EXPECT_EQ(id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  auto parsed = PeerId::parse(id.to_base58());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  auto back = extract_ed25519_key(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);
}

TEST(PeerIdTest, OrderIsTheOrderOfTheBytes) {
  // SHA-256 ids whose digests differ in a first and a last byte; bytes compare unsigned.
  auto hashed = [](std::uint8_t first, std::uint8_t last) {
    // 0x12 and 0x20 announce a SHA-256 digest of 32 bytes, so b[2] is its first byte and b[33] its
    // last.
    Bytes b{0x12, 0x20};
    b.resize(34, 0);
    b[2] = first;
    b[33] = last;
    auto id = PeerId::from_bytes(b);
    EXPECT_TRUE(id);
    // An ASSERT cannot be used in a lambda that returns a value, so a refused id is reported above
    // and replaced by an empty one instead of being dereferenced.
    return id.value_or(PeerId());
  };
  auto inlined = PeerId::from_public_key(*decode_public_key(
      from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e")));
  struct Case {
    PeerId a, b;
    std::strong_ordering want;
  };
  // 0x7f against 0x80 would come out reversed if bytes were compared as signed. The second case
  // shows that an early difference outweighs a later one.
  const Case cases[] = {
      {hashed(0x7f, 0), hashed(0x80, 0), std::strong_ordering::less},
      {hashed(0x02, 0x00), hashed(0x01, 0xff), std::strong_ordering::greater},
      {hashed(0x05, 0x06), hashed(0x05, 0x07), std::strong_ordering::less},
      {hashed(0x05, 0x06), hashed(0x05, 0x06), std::strong_ordering::equal},
      {inlined, hashed(0, 0), std::strong_ordering::less},  // 0x00 before 0x12, though longer
      {PeerId(), inlined, std::strong_ordering::less},      // the empty id first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.want) << c.a.to_base58() << " " << c.b.to_base58();
    // Comparing 0 with an ordering reverses it, so this checks that swapping the operands turns
    // less into greater and keeps equal.
    EXPECT_EQ(c.b <=> c.a, 0 <=> (c.a <=> c.b)) << c.a.to_base58();
  }
}

TEST(PeerIdTest, GeneratedKeySignsAndVerifies) {
  auto kp = Ed25519KeyPair::generate();
  ASSERT_TRUE(kp);
  auto id = PeerId::from_public_key(kp->public_key());
  // Ed25519 ids share their length and first six bytes (00 24 08 01 12 20), which fixes the
  // leading base58 characters whatever the key. rfind from position 0 tests for a prefix.
  EXPECT_EQ(id.to_base58().rfind("12D3KooW", 0), 0u);
  auto sig = kp->sign(to_bytes("message"));
  EXPECT_TRUE(verify_signature(kp->public_key(), to_bytes("message"), sig));
  EXPECT_FALSE(verify_signature(kp->public_key(), to_bytes("messagf"), sig));
  auto again = Ed25519KeyPair::from_seed(kp->seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_bytes(), kp->public_bytes());
}

TEST(PeerIdTest, OtherKeyTypesParseButAreRefusedForUse) {
  // secp256k1: inlined like Ed25519, refused by name.
  auto secp = PeerId::parse("16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY");
  ASSERT_TRUE(secp) << secp.error().to_string();
  auto refused = extract_ed25519_key(*secp);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Secp256k1"), std::string::npos);
  // A SHA-256 (RSA-style) id: valid as an id, its key is not embedded.
  auto rsa = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(extract_ed25519_key(*rsa));
}

TEST(PeerIdTest, RefusesMalformedIds) {
  // In order: no text, a cut id, characters outside the alphabet, the CID form, and a long run of
  // '1', which decodes to zero bytes.
  const char* bad[] = {
      "", "12D3KooW", "not base58 0OIl",
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
      "1111111111111111111111111111111111111111111111111111111111111111111111111111111111111"};
  for (const char* text : bad) EXPECT_FALSE(PeerId::parse(text)) << text;
  // An unsupported hash code, a digest of the wrong length, trailing bytes.
  EXPECT_FALSE(PeerId::from_bytes(Bytes{0x13, 0x01, 0x00}));
  // The length matches the two bytes that follow, but a SHA-256 digest must have 32.
  EXPECT_FALSE(PeerId::from_bytes(Bytes{0x12, 0x02, 0x00, 0x00}));
  // The length 1 covers only 08, which leaves 01 over.
  EXPECT_FALSE(PeerId::from_bytes(Bytes{0x00, 0x01, 0x08, 0x01}));
  // Every truncation of a valid id is refused.
  auto kp = Ed25519KeyPair::generate();
  auto id = PeerId::from_public_key(kp->public_key());
  // Unlike a multiaddress, an id has no inner boundary at which a shorter prefix is valid, because
  // its length field covers all the remaining bytes.
  for (std::size_t n = 0; n < id.bytes().size(); ++n) {
    EXPECT_FALSE(PeerId::from_bytes(ByteView(id.bytes()).first(n))) << n;
  }
}

}  // namespace
}  // namespace tarnbeck::p2p
