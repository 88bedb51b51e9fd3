// OVERVIEW: byte helpers shared by the wire codecs of the peer-to-peer stack: the Bytes type, a
// bounds-checked reading cursor, unsigned varints (the multiformats form) and big-endian integers.
//
// Every reader here checks the remaining input before it touches it; a short or malformed input
// is an Errc::kCorrupt error, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The longest unsigned varint accepted: nine bytes carry 63 bits, the multiformats limit.
inline constexpr std::size_t kMaxVarintBytes = 9;

// Appends |v| as an unsigned LEB128 varint. REQUIRES: v < 2^63.
void put_uvarint(Bytes& out, std::uint64_t v);
void put_be16(Bytes& out, std::uint16_t v);
void put_be32(Bytes& out, std::uint32_t v);
inline void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

std::uint16_t get_be16(const std::uint8_t* p);
std::uint32_t get_be32(const std::uint8_t* p);

// Outcome of decoding a varint from the front of a buffer that may hold only part of it.
enum class VarintStatus { kOk, kNeedMore, kInvalid };
struct VarintPrefix {
  VarintStatus status = VarintStatus::kNeedMore;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes used, when kOk
};
// Decodes a minimally encoded varint of at most nine bytes from the front of |in|. kNeedMore when
// |in| ends inside the varint; kInvalid for a non-minimal encoding or more than nine bytes.
VarintPrefix decode_uvarint_prefix(ByteView in);

// A cursor over received bytes. Each read checks the remaining length first.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return in_.subspan(pos_); }

  // Errors: kCorrupt when the input ends early or the varint is malformed.
  Result<std::uint64_t> uvarint();
  Result<std::uint8_t> u8();
  Result<std::uint16_t> be16();
  Result<std::uint32_t> be32();
  // The next |n| bytes, as a view into the input. Errors: kCorrupt when fewer remain.
  Result<ByteView> take(std::uint64_t n);

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// Lower-case hex of |b|, for log lines and test messages.
std::string to_hex(ByteView b);

}  // namespace tarnbeck::p2p
