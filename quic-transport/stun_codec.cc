/*
 * Turns transaction ids into bare 20-byte STUN headers and turns received datagrams back into ids,
 * UDP endpoints or a typed error. Outgoing messages share one encoder, and incoming bytes go
 * through header checks, a walk over the attributes and then the address decoder. Each reader
 * tests the buffer size before it touches a fixed offset, because the small helpers index without
 * checking. Multi-byte fields are assembled byte by byte in network order, so the host's byte
 * order does not matter to the wire format.
 */
#include "quic-transport/stun_codec.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <cstdlib>
#include <cstring>

namespace tarnbeck::quic {
namespace {

namespace ip = boost::asio::ip;

// The same value as kStunMagicCookie, spelled out in wire order so that it can be compared, copied
// and used as an XOR mask bytewise.
constexpr std::uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads bytes 4 to 7 unchecked, so callers must have established the header size first.
bool has_cookie(StunBytes b) { return std::memcmp(b.data() + 4, kCookieBytes, 4) == 0; }

StunMessage encode(std::uint16_t type, const StunTransactionId& id) {
  // Zero initialization also sets the length field in bytes 2 and 3, which is right because no
  // attributes follow.
  StunMessage m{};
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  std::memcpy(m.data() + 4, kCookieBytes, 4);
  std::memcpy(m.data() + 8, id.data(), id.size());
  return m;
}

}  // namespace

std::size_t StunTransactionIdHash::operator()(const StunTransactionId& id) const noexcept {
  // Ids are random; eight of their bytes are as good a hash as any.
  std::uint64_t h;
  // Copying avoids an unaligned read through a cast pointer. Ids that share their first eight
  // bytes collide, which a hash table resolves by comparing the full ids.
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

std::string StunError::text() const {
  switch (kind_) {
    case Kind::kHeaderTooShort:
      return "STUN header is shorter than 20 bytes";
    case Kind::kInvalidMagicCookie:
      return "invalid STUN magic cookie";
    case Kind::kUnexpectedMessageType:
      return fmt::format("unexpected STUN message type 0x{:04x}", value_);
    case Kind::kMessageLengthOutOfBounds:
      return "STUN message length exceeds the received datagram";
    case Kind::kTransactionIdMismatch:
      return "STUN transaction ID does not match";
    case Kind::kMalformedAttribute:
      return "malformed STUN attribute";
    case Kind::kUnsupportedAddressFamily:
      return fmt::format("unsupported STUN address family 0x{:02x}", value_);
    case Kind::kMissingMappedAddress:
      return "STUN response has no mapped address";
  }
  // Reached only if kind_ holds a value outside the enumerators. The switch has no default, so
  // compilers that check enum switches can point out a missing case.
  return "unknown STUN error";
}

std::string StunError::debug() const {
  switch (kind_) {
    case Kind::kHeaderTooShort:
      return "HeaderTooShort";
    case Kind::kInvalidMagicCookie:
      return "InvalidMagicCookie";
    case Kind::kUnexpectedMessageType:
      return fmt::format("UnexpectedMessageType({})", value_);
    case Kind::kMessageLengthOutOfBounds:
      return "MessageLengthOutOfBounds";
    case Kind::kTransactionIdMismatch:
      return "TransactionIdMismatch";
    case Kind::kMalformedAttribute:
      return "MalformedAttribute";
    case Kind::kUnsupportedAddressFamily:
      return fmt::format("UnsupportedAddressFamily({})", value_);
    case Kind::kMissingMappedAddress:
      return "MissingMappedAddress";
  }
  return "Unknown";
}

StunTransactionId new_stun_transaction_id() {
  StunTransactionId id;
  // The id is uninitialized until this call succeeds, so going on after a failure would hand out
  // indeterminate bytes.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, id.data(), id.size()) != 0) std::abort();
  return id;
}

StunMessage encode_binding_request(const StunTransactionId& id) {
  return encode(kStunBindingRequest, id);
}

StunMessage encode_binding_indication(const StunTransactionId& id) {
  return encode(kStunBindingIndication, id);
}

bool is_stun_message(StunBytes bytes) {
  // The size test must stay first: the short-circuit keeps the two reads after it inside the
  // buffer.
  return bytes.size() >= kStunHeaderSize && bytes[0] <= 0x3F && has_cookie(bytes);
}

StunResult<StunTransactionId> stun_transaction_of(StunBytes bytes) {
  if (bytes.size() < kStunHeaderSize) return StunError(StunError::Kind::kHeaderTooShort);
  if (bytes[0] > 0x3F || !has_cookie(bytes)) return StunError(StunError::Kind::kInvalidMagicCookie);
  StunTransactionId id;
  std::memcpy(id.data(), bytes.data() + 8, id.size());
  return id;
}

StunResult<ip::udp::endpoint> parse_mapped_address(StunBytes value,
                                                   const StunTransactionId* xor_id) {
  if (value.size() < 4 || value[0] != 0) return StunError(StunError::Kind::kMalformedAttribute);
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(value.data() + 2);
  // The port is masked with the upper half of the cookie.
  if (xor_id) port ^= 0x2112;
  if (family == 0x01) {
    if (value.size() != 8) return StunError(StunError::Kind::kMalformedAttribute);
    ip::address_v4::bytes_type a;
    for (std::size_t i = 0; i < 4; ++i) a[i] = value[4 + i] ^ (xor_id ? kCookieBytes[i] : 0);
    return ip::udp::endpoint(ip::address_v4(a), port);
  }
  if (family == 0x02) {
    if (value.size() != 20) return StunError(StunError::Kind::kMalformedAttribute);
    ip::address_v6::bytes_type a;
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint8_t mask = 0;
      // The 16-byte mask is the cookie followed by the id: address byte 4 uses id byte 0, and byte
      // 15 uses id byte 11.
      if (xor_id) mask = i < 4 ? kCookieBytes[i] : (*xor_id)[i - 4];
      a[i] = value[4 + i] ^ mask;
    }
    return ip::udp::endpoint(ip::address_v6(a, 0), port);
  }
  return StunError(StunError::Kind::kUnsupportedAddressFamily, family);
}

StunResult<ip::udp::endpoint> parse_binding_response(StunBytes bytes,
                                                     const StunTransactionId& expected) {
  using K = StunError::Kind;
  if (bytes.size() < kStunHeaderSize) return StunError(K::kHeaderTooShort);
  if (bytes[0] > 0x3F || !has_cookie(bytes)) return StunError(K::kInvalidMagicCookie);
  const std::uint16_t type = be16(bytes.data());
  if (type != kStunBindingSuccess) return StunError(K::kUnexpectedMessageType, type);
  if (std::memcmp(bytes.data() + 8, expected.data(), expected.size()) != 0) {
    return StunError(K::kTransactionIdMismatch);
  }
  const std::size_t length = be16(bytes.data() + 2);
  if (length % 4 != 0) return StunError(K::kMalformedAttribute);
  // The length is at most 65535, so the sum cannot overflow. A datagram longer than declared
  // passes, and its tail is not read.
  if (kStunHeaderSize + length > bytes.size()) return StunError(K::kMessageLengthOutOfBounds);

  const std::size_t end = kStunHeaderSize + length;
  std::size_t pos = kStunHeaderSize;
  bool have_mapped = false;
  ip::udp::endpoint mapped;
  while (pos < end) {
    if (end - pos < 4) return StunError(K::kMalformedAttribute);
    const std::uint16_t attr = be16(bytes.data() + pos);
    const std::size_t attr_len = be16(bytes.data() + pos + 2);
    // Comparing with the space left, after the four-byte check above, keeps the subtraction from
    // wrapping and the subspan within the message.
    if (attr_len > end - pos - 4) return StunError(K::kMalformedAttribute);
    const StunBytes value = bytes.subspan(pos + 4, attr_len);
    // Returns at once, even with an error, so later attributes stay unread and an earlier plain
    // address is dropped.
    if (attr == kStunAttrXorMappedAddress) return parse_mapped_address(value, &expected);
    if (attr == kStunAttrMappedAddress) {
      auto parsed = parse_mapped_address(value, nullptr);
      if (!parsed) return parsed.error();
      mapped = *parsed;
      have_mapped = true;
    }
    // The length field excludes padding, so the step rounds it up: a length of 5 advances by 4 + 8
    // = 12. An empty value still advances by 4, so the loop ends.
    pos += 4 + ((attr_len + 3) & ~std::size_t{3});
    if (pos > end) return StunError(K::kMalformedAttribute);
  }
  if (!have_mapped) return StunError(K::kMissingMappedAddress);
  return mapped;
}

}  // namespace tarnbeck::quic
