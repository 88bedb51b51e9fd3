// OVERVIEW: the `--bwlimit` option of `cp` and `mv`: a byte rate with an optional decimal
// suffix (K, M, G in either case: 1000, 10^6, 10^9).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::cli {

// Bytes per second. Errors (kInvalidInput), quoting |typed| as given:
//   "Invalid --bwlimit '...'. Use a byte rate like 5M (5 MB/s), 500K, 2G, or a plain
//    bytes-per-second number."
//   "--bwlimit must be greater than zero (got '...')."
//   "--bwlimit '...' is too large."
Result<std::uint64_t> parse_bwlimit(std::string_view typed);

// An unsigned decimal number with an optional leading "+", nothing else; none otherwise
// (empty, other characters, too large).
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text);

}  // namespace tarnbeck::cli
