/*
 * Derives a chunk concurrency limit from environment text, machine memory and chunk size. The
 * smaller of the machine and profile caps is taken first, an override may lower it, and the byte
 * budget divided by the chunk size bounds it last. Both public limits work from an InflightInputs
 * value, so a caller can supply an environment and memory figure of its own.
 */
#include "core/objectstore/inflight_budget.h"

#include <algorithm>

#include "core/objectstore/decimal.h"
#include "platform/host_metrics.h"

namespace tarnbeck::objectstore {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kDefaultBudget = 2048 * kMiB;
// UINT64_MAX / kMiB: the largest MiB count whose product with kMiB still fits in 64 bits.
constexpr std::uint64_t kUnlimitedAboveMiB = 17592186044415;

std::uint64_t budget_bytes(const config::EnvLookup& env) {
  auto text = config::env_text(env, "TARNBECK_R2_INFLIGHT_BUDGET_MB");
  if (!text) return kDefaultBudget;
  auto mib = parse_plus_decimal_u64(*text);
  if (!mib || *mib == 0) return kDefaultBudget;
  if (*mib > kUnlimitedAboveMiB) return UINT64_MAX;
  return *mib * kMiB;
}

bool server_profile(const config::EnvLookup& env) {
  auto text = config::env_text(env, "TARNBECK_R2_SERVER_PROFILE");
  if (!text) return false;
  return *text == "1" || *text == "on" || *text == "yes" || *text == "true" || *text == "TRUE";
}

}  // namespace

InflightInputs process_inflight_inputs() {
  // A failed read is kept as 0, which selects the machine cap of 16.
  static const std::uint64_t memory = [] {
    auto figures = platform::read_memory_figures();
    return figures ? figures->total : std::uint64_t{0};
  }();
  return InflightInputs{config::process_env(), memory};
}

std::uint64_t r2_max_inflight_chunks(const InflightInputs& in, std::uint32_t chunk_size) {
  const std::uint64_t machine_cap = in.memory_bytes < 1536 * kMiB ? 16 : 48;
  const std::uint64_t profile_cap = server_profile(in.env) ? 48 : 16;
  std::uint64_t cap = std::min(machine_cap, profile_cap);
  if (auto text = config::env_text(in.env, "TARNBECK_R2_MAX_CONCURRENT")) {
    auto m = parse_plus_decimal_u64(*text);
    if (m && *m > 0 && *m <= cap) cap = *m;
  }
  const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
  // A 64 MiB budget with 16 MiB chunks gives 4; a budget smaller than one chunk still gives 1, so
  // a receive can proceed.
  const std::uint64_t by_budget = std::max<std::uint64_t>(1, budget_bytes(in.env) / chunk);
  return std::min(cap, by_budget);
}

std::uint64_t r2_legacy_inflight_chunks(const InflightInputs& in, std::uint32_t chunk_size) {
  const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
  return std::min(r2_max_inflight_chunks(in, chunk_size),
                  std::max<std::uint64_t>(1, 134217728 / chunk));
}

}  // namespace tarnbeck::objectstore
