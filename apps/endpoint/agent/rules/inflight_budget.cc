#include "apps/endpoint/agent/rules/inflight_budget.h"

#include <limits>
#include <optional>
#include <string_view>

namespace tarnbeck::agent {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_budget(std::string_view text) {
  text = config::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb, const config::EnvLookup& env) {
  if (auto text = config::env_text(env, "TARNBECK_R2_INFLIGHT_BUDGET_MB")) {
    if (auto mb = parse_budget(*text); mb && *mb > 0) {
      return *mb > kMax / kMiB ? kMax : *mb * kMiB;
    }
  }
  if (ram_mb < 4096) return 256 * kMiB;
  if (ram_mb <= 16384) return 512 * kMiB;
  return 1024 * kMiB;
}

std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb) {
  return r2_inflight_budget_mb(ram_mb, config::process_env());
}

}  // namespace tarnbeck::agent
