/*
 * Converts integers and byte runs to and from their wire form. The put functions append to a
 * caller's buffer, while Reader moves one position over a view it does not own, so the input must
 * outlive the reader and the views it returns. Reader checks the remaining length before calling
 * the raw big-endian getters, which check nothing themselves. A failed read leaves the position
 * where it was.
 */
#include "core/peer/wire.h"

namespace tarnbeck::p2p {

void put_uvarint(Bytes& out, std::uint64_t v) {
  EP_DCHECK(v < (std::uint64_t{1} << 63));
  // Low seven bits go first, with the top bit marking that more follow: 300 writes 0xAC, then 2.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

VarintPrefix decode_uvarint_prefix(ByteView in) {
  VarintPrefix r;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Stopping at nine bytes also keeps the largest shift at 56, within the 64-bit value.
    if (i >= kMaxVarintBytes) return {VarintStatus::kInvalid, 0, 0};
    const std::uint8_t b = in[i];
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte after the first adds nothing: the encoding was not minimal.
      if (b == 0 && i > 0) return {VarintStatus::kInvalid, 0, 0};
      return {VarintStatus::kOk, value, i + 1};
    }
  }
  // Nine bytes that all ask for another can never become valid, so waiting for more input would be
  // pointless.
  if (in.size() >= kMaxVarintBytes) return {VarintStatus::kInvalid, 0, 0};
  return r;
}

Result<std::uint64_t> Reader::uvarint() {
  auto v = decode_uvarint_prefix(rest());
  if (v.status == VarintStatus::kNeedMore) return Error(Errc::kCorrupt, "truncated varint");
  if (v.status == VarintStatus::kInvalid) return Error(Errc::kCorrupt, "malformed varint");
  pos_ += v.length;
  return v.value;
}

Result<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return Error(Errc::kCorrupt, "truncated input");
  return in_[pos_++];
}

Result<std::uint16_t> Reader::be16() {
  if (remaining() < 2) return Error(Errc::kCorrupt, "truncated input");
  auto v = get_be16(in_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<std::uint32_t> Reader::be32() {
  if (remaining() < 4) return Error(Errc::kCorrupt, "truncated input");
  auto v = get_be32(in_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<ByteView> Reader::take(std::uint64_t n) {
  // Compared at 64 bits before the cast, so a huge length from the wire is refused rather than
  // truncated.
  if (n > remaining()) return Error(Errc::kCorrupt, "truncated input");
  ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

}  // namespace tarnbeck::p2p
