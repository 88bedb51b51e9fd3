// The unsigned decimal form the receive's settings and headers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnbeck::objectstore {

// |text| as an unsigned 64-bit decimal: digits only after at most one leading "+"; none for an
// empty text, a lone sign, any other character or a value past 2^64 - 1.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

}  // namespace tarnbeck::objectstore
