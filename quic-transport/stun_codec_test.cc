/*
 * Checks the STUN codec against published sample messages and against small messages assembled by
 * hand. The samples are first verified through their own checksum, so a parse failure points to
 * the codec and not to a typing error. The builders produce attributes with correct padding and
 * headers whose length field can be made to lie, which lets a test aim at one particular check.
 * Many cases depend on the order of the parser's checks: their input satisfies the earlier ones so
 * that the expected error can come from just one place.
 */
#include "quic-transport/stun_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tarnbeck::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = StunError::Kind;
namespace ip = boost::asio::ip;

// RFC 5769 sample messages.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// The 11-byte attribute ahead of the address is padded with 0x20 rather than zero, so parsing this
// sample also shows that padding is skipped without being inspected. The declared length 0x3c is
// 60, which with the header makes the 80 bytes here.
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// The declared length 0x48 is 72, for 92 bytes in total. Its 20-byte address value is masked with
// the cookie and the transaction id together.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};
// The id in bytes 8 to 19 of the three samples; the responses parse only when this is the expected
// id.
const StunTransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                     0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Builds a message: header with |type|, |id| and a length covering |attrs| (or |length|).
Bytes message(std::uint16_t type, const StunTransactionId& id, const Bytes& attrs,
              int length = -1) {
  // A negative length means the true size of the attributes. An explicit one goes into the header
  // unchanged, so the header can claim more or less than what follows.
  const std::size_t len = length < 0 ? attrs.size() : static_cast<std::size_t>(length);
  Bytes m = {static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(len >> 8),
             static_cast<std::uint8_t>(len),
             0x21,
             0x12,
             0xa4,
             0x42};
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// The length is written before padding is added and so counts the value alone: three value bytes
// give a length field of 3 and eight bytes in total.
Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMapped1 = {0x00, 0x01, 0x1f, 0x90, 10, 0, 0, 1};               // 10.0.0.1:8080
const Bytes kMapped2 = {0x00, 0x01, 0x1f, 0x91, 10, 0, 0, 2};               // 10.0.0.2:8081
const Bytes kXorSample = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};  // 192.0.2.1:32853

ip::udp::endpoint v4(const char* a, unsigned short port) { return {ip::make_address_v4(a), port}; }

// The vectors' FINGERPRINT proves the bytes above are transcribed right.
void expect_fingerprint_ok(const Bytes& m) {
  // The fingerprint must be the last attribute, four bytes of header and four of value, and the
  // message must hold at least those eight bytes or the subtraction wraps.
  const std::size_t fp = m.size() - 8;
  // The checksum covers everything before the fingerprint attribute, including the message header,
  // whose length field already counts the fingerprint.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, m.data(), static_cast<uInt>(fp)));
  // STUN defines the stored value as the CRC-32 XORed with this constant.
  crc ^= 0x5354554e;
  const std::uint32_t stored = (m[fp + 4] << 24) | (m[fp + 5] << 16) | (m[fp + 6] << 8) | m[fp + 7];
  EXPECT_EQ(crc, stored);
}

TEST(StunCodecTest, Rfc5769SampleResponses) {
  expect_fingerprint_ok(kSampleIpv4Response);
  expect_fingerprint_ok(kSampleIpv6Response);
  expect_fingerprint_ok(kSampleRequest);

  auto a4 = parse_binding_response(kSampleIpv4Response, kSampleId);
  ASSERT_TRUE(a4) << a4.error().text();
  EXPECT_EQ(*a4, v4("192.0.2.1", 32853));

  auto a6 = parse_binding_response(kSampleIpv6Response, kSampleId);
  ASSERT_TRUE(a6) << a6.error().text();
  EXPECT_EQ(a6->address(), ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"));
  EXPECT_EQ(a6->port(), 32853);
  // The wire format carries no scope, so a decoded IPv6 endpoint must have scope zero to compare
  // equal to one built from the plain address.
  EXPECT_EQ(a6->address().to_v6().scope_id(), 0u);
}

TEST(StunCodecTest, Rfc5769SampleRequestIsStunButNoResponse) {
  EXPECT_TRUE(is_stun_message(kSampleRequest));
  auto id = stun_transaction_of(kSampleRequest);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kSampleId);
  // Cookie and id both match here, so the message type is the sole reason for refusal.
  auto r = parse_binding_response(kSampleRequest, kSampleId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StunError(K::kUnexpectedMessageType, 0x0001));
  EXPECT_EQ(r.error().text(), "unexpected STUN message type 0x0001");
}

TEST(StunCodecTest, EncodersRoundTripThroughReaders) {
  const StunTransactionId id = new_stun_transaction_id();
  // Two draws of 96 random bits coincide with a chance of 1 in 2^96, so equality would mean that
  // the generator repeats itself.
  EXPECT_NE(id, new_stun_transaction_id());
  const auto req = encode_binding_request(id);
  // Type 0x0001, a length of zero because there are no attributes, then the cookie; the id that
  // follows is checked through the reader below.
  const Bytes expect_head = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_TRUE(std::equal(expect_head.begin(), expect_head.end(), req.begin()));
  EXPECT_TRUE(is_stun_message(req));
  EXPECT_EQ(*stun_transaction_of(req), id);
  const auto ind = encode_binding_indication(id);
  EXPECT_EQ(ind[1], 0x11);
  EXPECT_EQ(*stun_transaction_of(ind), id);

  // A response built around a real id parses back to its address (round trip).
  const Bytes resp = message(kStunBindingSuccess, id, attr(kStunAttrMappedAddress, kMapped1));
  // Dereferencing without a check is defined even on failure: StunResult then holds a default
  // endpoint, and the comparison fails instead of crashing.
  EXPECT_EQ(*parse_binding_response(resp, id), v4("10.0.0.1", 8080));
}

TEST(StunCodecTest, EveryStrictPrefixIsRefused) {
  for (const Bytes* m : {&kSampleIpv4Response, &kSampleIpv6Response}) {
    // Below 20 bytes the header check refuses the prefix, and from 20 on the declared length does.
    // A 48-byte prefix of the IPv4 sample already contains the whole address attribute and must
    // still be refused, because the datagram is judged as a whole before its attributes are read.
    for (std::size_t n = 0; n < m->size(); ++n) {
      // Prefixes cut inside the declared message fail; those past it would not exist.
      EXPECT_FALSE(parse_binding_response(std::span(m->data(), n), kSampleId)) << n;
    }
  }
}

TEST(StunCodecTest, HeaderChecks) {
  // One byte below the minimum, to pin the boundary of the size check.
  const Bytes short19(kSampleIpv4Response.begin(), kSampleIpv4Response.begin() + 19);
  EXPECT_FALSE(is_stun_message(short19));
  EXPECT_EQ(stun_transaction_of(short19).error(), StunError(K::kHeaderTooShort));
  EXPECT_EQ(parse_binding_response(short19, kSampleId).error(), StunError(K::kHeaderTooShort));
  EXPECT_EQ(StunError(K::kHeaderTooShort).text(), "STUN header is shorter than 20 bytes");

  Bytes top_bits = kSampleIpv4Response;
  // 0x40 is the smallest first byte above the 0x3F limit. The cookie itself is intact, yet the
  // readers report this case under the cookie error as well.
  top_bits[0] = 0x40;
  EXPECT_FALSE(is_stun_message(top_bits));
  EXPECT_EQ(stun_transaction_of(top_bits).error(), StunError(K::kInvalidMagicCookie));
  EXPECT_EQ(parse_binding_response(top_bits, kSampleId).error(), StunError(K::kInvalidMagicCookie));

  Bytes cookie = kSampleIpv4Response;
  // Changes just the last cookie byte, so a comparison that stopped short of four bytes would be
  // caught.
  cookie[7] = 0x43;
  EXPECT_FALSE(is_stun_message(cookie));
  EXPECT_EQ(parse_binding_response(cookie, kSampleId).error().text(), "invalid STUN magic cookie");

  // The first byte 0x01 passes the top-bits check, and cookie and id are right, so the parser gets
  // as far as the type. The text shows it in hexadecimal and debug() in decimal: 0x0111 is 273.
  const Bytes error_resp = message(0x0111, kSampleId, {});
  auto e = parse_binding_response(error_resp, kSampleId);
  EXPECT_EQ(e.error(), StunError(K::kUnexpectedMessageType, 0x0111));
  EXPECT_EQ(e.error().text(), "unexpected STUN message type 0x0111");
  EXPECT_EQ(e.error().debug(), "UnexpectedMessageType(273)");
}

TEST(StunCodecTest, OrderOfChecksAndLengthRules) {
  StunTransactionId other = kSampleId;
  // A single flipped bit is enough, as the id is compared in full.
  other[0] ^= 1;
  // Wrong id together with a bad length field: the id is checked first.
  EXPECT_EQ(parse_binding_response(message(kStunBindingSuccess, other, {}, 6), kSampleId).error(),
            StunError(K::kTransactionIdMismatch));
  EXPECT_EQ(StunError(K::kTransactionIdMismatch).text(), "STUN transaction ID does not match");

  // The 80 filler bytes make the datagram longer than the 26 bytes declared, so the bounds check
  // would pass and the error has to come from the multiple-of-four rule.
  Bytes len6 = message(kStunBindingSuccess, kSampleId, Bytes(80, 0), 6);
  ASSERT_EQ(len6.size(), 100u);
  EXPECT_EQ(parse_binding_response(len6, kSampleId).error(), StunError(K::kMalformedAttribute));

  // 40 is a multiple of four, but 20 + 40 = 60 exceeds the 40 bytes present.
  Bytes len40 = message(kStunBindingSuccess, kSampleId, Bytes(20, 0), 40);
  ASSERT_EQ(len40.size(), 40u);
  EXPECT_EQ(parse_binding_response(len40, kSampleId).error(),
            StunError(K::kMessageLengthOutOfBounds));
  EXPECT_EQ(StunError(K::kMessageLengthOutOfBounds).text(),
            "STUN message length exceeds the received datagram");

  // With a length of zero the attribute loop never runs, which is valid framing but yields no
  // address.
  EXPECT_EQ(parse_binding_response(message(kStunBindingSuccess, kSampleId, {}), kSampleId).error(),
            StunError(K::kMissingMappedAddress));
  EXPECT_EQ(StunError(K::kMissingMappedAddress).text(), "STUN response has no mapped address");

  // Trailing bytes after the declared length are ignored.
  Bytes trailing = message(kStunBindingSuccess, kSampleId, attr(kStunAttrMappedAddress, kMapped1));
  // The header still declares 12 attribute bytes, so the message ends at byte 32 of the 35.
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe});
  EXPECT_EQ(*parse_binding_response(trailing, kSampleId), v4("10.0.0.1", 8080));
}

TEST(StunCodecTest, AttributeSelection) {
  struct Case {
    const char* name;
    Bytes attrs;
    // Either outcome fits here, because StunResult converts implicitly from an endpoint and from a
    // StunError.
    StunResult<ip::udp::endpoint> want;
  };
  const Bytes xor_attr = attr(kStunAttrXorMappedAddress, kXorSample);
  // Five value bytes are padded to eight, so the parser finds the next attribute only if it steps
  // over the padding too.
  const Bytes software = attr(0x8022, {'a', 'b', 'c', 'd', 'e'});
  // STUN counts types below 0x8000 as ones a receiver must understand; this parser skips them like
  // the others, and the table fixes that behaviour.
  const Bytes unknown_required = attr(0x0033, {1, 2, 3});
  // Position matters in the rows that mix attributes. A bad plain address ahead of the XOR form
  // fails the whole parse, while a bad one behind it is never reached, even though it claims 255
  // bytes that are not there. The family row has a value of just four bytes, enough to report the
  // family because the address length is checked per known family.
  const Case cases[] = {
      {"xor first", cat({xor_attr, attr(kStunAttrMappedAddress, kMapped1)}),
       v4("192.0.2.1", 32853)},
      {"xor last", cat({attr(kStunAttrMappedAddress, kMapped1), xor_attr}), v4("192.0.2.1", 32853)},
      {"second mapped wins",
       cat({attr(kStunAttrMappedAddress, kMapped1), attr(kStunAttrMappedAddress, kMapped2)}),
       v4("10.0.0.2", 8081)},
      {"malformed mapped before xor",
       cat({attr(kStunAttrMappedAddress, {0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}), xor_attr}),
       StunError(K::kMalformedAttribute)},
      {"malformed after xor unread", cat({xor_attr, Bytes{0x00, 0x01, 0x00, 0xff}}),
       v4("192.0.2.1", 32853)},
      {"unknown attributes skipped",
       cat({software, unknown_required, attr(0x8028, {1, 2, 3, 4}), attr(0x0008, Bytes(20, 7)),
            attr(kStunAttrMappedAddress, kMapped1)}),
       v4("10.0.0.1", 8080)},
      {"ipv4 of length 12", attr(kStunAttrMappedAddress, {0, 1, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0}),
       StunError(K::kMalformedAttribute)},
      {"reserved byte 1", attr(kStunAttrMappedAddress, {1, 1, 0, 1, 1, 2, 3, 4}),
       StunError(K::kMalformedAttribute)},
      {"family 3", attr(kStunAttrXorMappedAddress, {0, 3, 0, 1}),
       StunError(K::kUnsupportedAddressFamily, 3)},
      {"value shorter than 4", attr(kStunAttrMappedAddress, {0, 1, 0}),
       StunError(K::kMalformedAttribute)},
      {"empty mapped value after empty software", Bytes{0x80, 0x22, 0, 0, 0x00, 0x01, 0, 0},
       StunError(K::kMalformedAttribute)},
  };
  for (const auto& c : cases) {
    auto got = parse_binding_response(message(kStunBindingSuccess, kSampleId, c.attrs), kSampleId);
    // Must come before the comparison below, which reads the endpoint or the error depending on
    // which one is present. A mismatch here ends the test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << got.error().debug();
    }
  }
  EXPECT_EQ(StunError(K::kUnsupportedAddressFamily, 3).text(),
            "unsupported STUN address family 0x03");
  EXPECT_EQ(StunError(K::kMalformedAttribute).text(), "malformed STUN attribute");
}

TEST(StunCodecTest, AttributeFramingErrors) {
  // An attribute of length 1 last in a message whose length does not cover its padding.
  Bytes padded = message(kStunBindingSuccess, kSampleId,
                         cat({attr(kStunAttrMappedAddress, kMapped1), attr(0x8022, {0x61})}));
  // The attributes take 12 + 8 = 20 bytes, and the header now declares 17, stopping right after
  // the one value byte. As 17 is not a multiple of four, the length check refuses it before the
  // attribute loop starts.
  padded[3] = 12 + 5;
  EXPECT_EQ(parse_binding_response(padded, kSampleId).error(), StunError(K::kMalformedAttribute));
  // A value running past the end of the message.
  Bytes over = message(kStunBindingSuccess, kSampleId, {0x00, 0x01, 0x00, 0x08, 0, 1, 0, 1});
  EXPECT_EQ(parse_binding_response(over, kSampleId).error(), StunError(K::kMalformedAttribute));
}

TEST(StunCodecTest, Ipv6XorUsesTransactionId) {
  const Bytes value = {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
                       0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
  auto plain = parse_mapped_address(value, &kSampleId);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->address(), ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"));
  StunTransactionId other = kSampleId;
  // The last id byte masks the last address byte, so this shows that the mask runs through to the
  // end of the id.
  other[11] ^= 0xff;
  auto wrong = parse_mapped_address(value, &other);
  // A wrong id still decodes, just to another address, since nothing in the value reveals the
  // mismatch. That is why parse_binding_response compares ids before it reads attributes.
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->address(), plain->address());
  // Five bytes fit neither address length, yet the unknown family is what gets reported.
  auto family_any_length = parse_mapped_address(Bytes{0, 9, 0, 0, 1}, nullptr);
  EXPECT_EQ(family_any_length.error(), StunError(K::kUnsupportedAddressFamily, 9));
}

}  // namespace
}  // namespace tarnbeck::quic
