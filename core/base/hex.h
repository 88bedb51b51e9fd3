// OVERVIEW: hexadecimal text for bytes (digests, ids, keys in debug forms).
#pragma once

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace tarnbeck {

// Two lower-case hex digits per byte: {0x0a, 0xff} -> "0aff".
std::string hex_encode(ByteSpan bytes);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

// Decodes hex text strictly: an even number of digits 0-9, a-f or A-F and nothing else (no
// prefix, no white space, no separators).
// Errors: kInvalidInput "odd number of hex digits" or "invalid hex digit at offset N".
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tarnbeck
