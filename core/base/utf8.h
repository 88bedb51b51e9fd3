// UTF-8: encoding of single code points, strict validation (with a decoding-error text), and
// lossy decoding that puts U+FFFD in place of each maximal invalid subpart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck {

// Appends the UTF-8 encoding of |cp| to |out|.
// REQUIRES: |cp| is a Unicode scalar value (at most 0x10FFFF, not a surrogate).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when |bytes| is well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF
// or truncated sequences.
bool is_valid_utf8(std::string_view bytes);

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

// |bytes| with every maximal invalid subpart (and an incomplete sequence at the end) replaced by
// U+FFFD; nothing else changes.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnbeck
