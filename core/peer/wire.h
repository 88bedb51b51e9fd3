// OVERVIEW: byte helpers shared by the wire codecs of the peer-to-peer stack: the Bytes type, a
// bounds-checked reading cursor, unsigned varints (the multiformats form) and big-endian integers.
//
// Every reader here checks the remaining input before it touches it; a short or malformed input
// is an Errc::kCorrupt error, never a read past the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace tarnbeck::p2p {

// The byte vocabulary is the base library's; the stack calls views ByteView.
using ::tarnbeck::Bytes;
using ByteView = ::tarnbeck::ByteSpan;
using ::tarnbeck::as_bytes;
using ::tarnbeck::as_chars;
using ::tarnbeck::to_bytes;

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

// A growable byte buffer whose new bytes are left uninitialised, for hot paths that overwrite
// them at once (encryption output, frame assembly): std::vector would zero them first.
class RawBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Grows to |n| bytes; bytes past the old size are unspecified.
  void resize(std::size_t n) {
    if (n > capacity_) {
      std::size_t cap = std::max(n, capacity_ * 2);
      std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = cap;
    }
    size_ = n;
  }
  void append(ByteView b) {
    const std::size_t at = size_;
    resize(size_ + b.size());
    if (!b.empty()) std::memcpy(data_.get() + at, b.data(), b.size());
  }
  ByteView view() const { return {data_.get(), size_}; }
  void swap(RawBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Lower-case hex of |b|, for log lines and test messages.
std::string to_hex(ByteView b);

}  // namespace tarnbeck::p2p
