// OVERVIEW: the byte-buffer vocabulary shared by every component.
//
// `Bytes` owns bytes; `ByteSpan` views them. The helpers convert between byte views and text
// views without copying where a view suffices, and compare secrets in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Views the characters of |s| as bytes. The view lives as long as |s|'s storage.
inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Views |b| as characters. The view lives as long as |b|'s storage.
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteSpan b) { return std::string(as_chars(b)); }

// Compares two secrets (tokens, MACs, keys) in time that depends only on their lengths, never on
// where they first differ. Different lengths compare unequal at once: lengths are not secret.
bool constant_time_equal(ByteSpan a, ByteSpan b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace tarnbeck
