#include "apps/endpoint/cli/commands/bwlimit.h"

#include <fmt/format.h>

#include <charconv>

#include "core/config/env.h"

namespace tarnbeck::cli {

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::uint64_t> parse_bwlimit(std::string_view typed) {
  std::string_view text = config::trim_white_space(typed);
  std::uint64_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'G':
      case 'g':
        multiplier = 1'000'000'000;
        break;
      case 'M':
      case 'm':
        multiplier = 1'000'000;
        break;
      case 'K':
      case 'k':
        multiplier = 1'000;
        break;
      default:
        break;
    }
    if (multiplier != 1) text.remove_suffix(1);
  }
  text = config::trim_white_space(text);
  const auto value = parse_plain_unsigned(text);
  if (!value) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid --bwlimit '{}'. Use a byte rate like 5M (5 MB/s), 500K, 2G, "
                             "or a plain bytes-per-second number.",
                             typed));
  }
  if (*value == 0) {
    return Error(Errc::kInvalidInput,
                 fmt::format("--bwlimit must be greater than zero (got '{}').", typed));
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*value, multiplier, &bytes)) {
    return Error(Errc::kInvalidInput, fmt::format("--bwlimit '{}' is too large.", typed));
  }
  return bytes;
}

}  // namespace tarnbeck::cli
