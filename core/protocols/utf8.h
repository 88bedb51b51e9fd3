// UTF-8 checks of the bulk stream's texts: strict validation with a decoding-error text, and
// lossy decoding that puts U+FFFD in place of each invalid sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::protocols {

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

// |bytes| with every maximal invalid subpart (and an incomplete sequence at the end) replaced by
// U+FFFD; nothing else changes.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnbeck::protocols
