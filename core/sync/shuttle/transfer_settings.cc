/*
 * Derives the limits of a sync run from environment variables, memory size and payload sizes, and
 * condenses request timings into totals and percentiles. The settings functions keep no state and
 * read the environment at each call; an unusable number there leads to the default instead of an
 * error. Totals saturate instead of wrapping. LatencySamples guards its samples with a mutex,
 * while PresignStats takes no lock, so its callers must not overlap.
 */
#include "core/sync/shuttle/transfer_settings.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "core/base/ascii.h"

namespace tarnbeck::shuttle {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add_transfer_settings(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > kU64Max / a) ? kU64Max : a * b;
}

// Takes decimal digits with at most one leading plus. Empty text, a lone plus, a minus sign,
// blanks and values above 64 bits give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it, which could wrap.
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Index of the nearest rank p of n sorted values.
std::size_t rank_index(std::size_t n, std::uint64_t p) {
  // The division by 100 rounds up: 20 values at p 95 give 1900, rank 19, index 18. The caller must
  // ensure n is not zero, as index 0 is returned even then.
  const std::uint64_t prod = sat_mul(n, p);
  const std::uint64_t rank = prod / 100 + (prod % 100 != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(rank, 1) - 1);
}

}  // namespace

bool sync_http1_only(const config::EnvLookup& env) {
  auto v = config::env_text(env, "TARNBECK_SYNC_HTTP1_ONLY");
  if (!v) return true;
  std::string t(config::trim_white_space(*v));
  for (char& c : t) c = ascii_lower(c);
  // Only these four words switch it off, in any case and with blanks around them; any other text,
  // a typo included, leaves it on.
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

std::uint64_t read_env_count(const config::EnvLookup& env, std::string_view name,
                             std::uint64_t fallback) {
  auto v = config::env_text(env, name);
  if (!v) return fallback;
  auto n = parse_count(*v);
  return n && *n != 0 ? *n : fallback;
}

std::uint64_t shuttle_buffer_budget_bytes(const config::EnvLookup& env,
                                          std::optional<std::uint64_t> memory_bytes) {
  const std::uint64_t mib = read_env_count(env, "TARNBECK_SYNC_BUFFER_BUDGET_MB", 0);
  // Zero stands for unset or unusable, so an explicit 0 also falls through to the memory table.
  // Other values are clamped: 10 becomes 32 and 5000 becomes 2048.
  if (mib != 0) return std::clamp<std::uint64_t>(mib, 32, 2048) * kMiB;
  const std::uint64_t mem = memory_bytes.value_or(0);
  // Unknown memory counts as 0 and gets the smallest budget. The bounds are 4 GiB and 16 GiB, and
  // exactly 4 GiB already gets 256 MiB.
  if (mem < (std::uint64_t{1} << 32)) return 192 * kMiB;
  if (mem < (std::uint64_t{1} << 34)) return 256 * kMiB;
  return 512 * kMiB;
}

std::uint32_t shuttle_upload_concurrency(const config::EnvLookup& env, std::uint64_t pair_share) {
  // One request per 8 MiB of share, held between 16 and 64: 96 MiB gives 16, 256 MiB gives 32.
  const std::uint64_t fallback =
      std::min<std::uint64_t>(std::max<std::uint64_t>(16, pair_share / (8 * kMiB)), 64);
  const std::uint64_t c = read_env_count(env, "TARNBECK_SYNC_UPLOAD_CONCURRENCY", fallback);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 64));
}

std::uint32_t download_concurrency(const config::EnvLookup& env, std::uint64_t pair_share) {
  // The bound is one byte below 136 MiB, the first share whose quotient reaches 17, so the default
  // never drops below 16.
  const std::uint64_t fallback =
      pair_share <= 142'606'335 ? 16 : std::min<std::uint64_t>(pair_share / (8 * kMiB), 64);
  const std::uint64_t c = read_env_count(env, "TARNBECK_SYNC_DOWNLOAD_CONCURRENCY", fallback);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 64));
}

std::uint32_t pair_concurrency_from_env(const config::EnvLookup& env) {
  auto v = config::env_text(env, "TARNBECK_SYNC_PAIR_CONCURRENCY");
  if (!v) return 2;
  auto n = parse_count(*v);
  // A value out of range is not clamped: 9 gives 2, not 4.
  return n && *n >= 1 && *n <= 4 ? static_cast<std::uint32_t>(*n) : 2;
}

ByteBudgetSizes byte_budget_sizes(std::uint64_t per_run, std::uint32_t pair_concurrency,
                                  std::optional<std::uint64_t> stored_agent_total) {
  // Held to 1 or 2, so the division below cannot be by zero, and a pair concurrency of 4 splits
  // the total by 2.
  const std::uint64_t k = std::clamp<std::uint32_t>(pair_concurrency, 1, 2);
  const std::uint64_t agent =
      stored_agent_total.value_or(std::min(sat_mul(per_run, k), std::uint64_t{1} << 31));
  // With 256 MiB per run and two pairs the total is 512 MiB and the share 256 MiB. A stored total
  // of 256 MiB cuts the share to 128 MiB.
  return {agent, std::min(agent / k, per_run)};
}

std::optional<std::chrono::seconds> shuttle_request_timeout(std::optional<std::uint64_t> size) {
  if (!size) return std::nullopt;
  // Allows one second per 32 KiB with a floor of two minutes: 64 MiB gets 2048 seconds.
  return std::chrono::seconds(std::max<std::uint64_t>(120, *size / 32768));
}

std::uint64_t whole_bytes_per_sec(std::optional<double> rate) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, gives 0
  // as well.
  if (!rate || !(*rate > 0)) return 0;
  // 2^64 is the first double past the range; casting it or more would be undefined.
  if (*rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*rate);
}

config::RetrySchedule shuttle_retry_delays(bool extended) {
  using std::chrono::milliseconds;
  // The waits add up to 3 seconds, or 38 when extended.
  std::vector<config::Nanos> d = {milliseconds(250), milliseconds(750), milliseconds(2000)};
  if (extended) {
    d.insert(d.end(), {milliseconds(5000), milliseconds(10000), milliseconds(20000)});
  }
  return config::RetrySchedule::from_delays(std::move(d));
}

void LatencySamples::record_latency_sample(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // Negative times are raised to 0 before the cast, which would turn them into huge values. Parts
  // of a millisecond are cut off.
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  std::lock_guard lock(mu_);
  samples_.emplace_back(ms, bytes);
}

LatencySummary LatencySamples::latency_summary() const {
  std::lock_guard lock(mu_);
  LatencySummary s;
  if (samples_.empty()) return s;
  auto sorted = samples_;
  // The sort keeps recording order among equal times, so of several equally slow requests the last
  // recorded one supplies slowest_bytes.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  s.request_count = sorted.size();
  for (const auto& [ms, bytes] : sorted) {
    s.total_bytes = sat_add_transfer_settings(s.total_bytes, bytes);
    s.request_ms = sat_add_transfer_settings(s.request_ms, ms);
  }
  s.p50_ms = sorted[rank_index(sorted.size(), 50)].first;
  s.p95_ms = sorted[rank_index(sorted.size(), 95)].first;
  s.max_ms = sorted.back().first;
  s.slowest_bytes = sorted.back().second;
  return s;
}

void PresignStats::record_presign_latency(std::uint64_t items, std::chrono::nanoseconds elapsed) {
  item_count = sat_add_transfer_settings(item_count, items);
  // One sample is added per call, however many items the call covered, so the sample count and
  // item_count differ.
  latencies_ms.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
}

void PresignStats::merge_presign_stats(PresignStats&& other) {
  item_count = sat_add_transfer_settings(item_count, other.item_count);
  latencies_ms.insert(latencies_ms.end(), other.latencies_ms.begin(), other.latencies_ms.end());
  // Emptied so that merging the same source again adds nothing.
  other = PresignStats{};
}

std::uint64_t PresignStats::presign_percentile(std::uint32_t p) const {
  if (latencies_ms.empty()) return 0;
  auto sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  // Clamping p to 100 keeps the index within the list.
  return sorted[rank_index(sorted.size(), std::clamp<std::uint32_t>(p, 1, 100))];
}

std::uint64_t PresignStats::presign_max_ms() const {
  return latencies_ms.empty() ? 0 : *std::max_element(latencies_ms.begin(), latencies_ms.end());
}

std::uint64_t PresignStats::presign_sum_ms() const {
  std::uint64_t s = 0;
  for (auto v : latencies_ms) s = sat_add_transfer_settings(s, v);
  return s;
}

std::size_t path_depth(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // Empty segments do not count: "/a//b/" has depth 2, and a path of slashes alone has depth 0.
    if (end > pos) ++n;
    pos = end + 1;
  }
  return n;
}

// The overhead is added for each entry, not once per pack; an empty list gives 0.
std::uint64_t sealed_micro_pack_len(std::span<const std::uint64_t> entry_lengths) {
  std::uint64_t total = 0;
  for (auto len : entry_lengths)
    total = sat_add_transfer_settings(total, sat_add_transfer_settings(len, kSealOverhead));
  return total;
}

}  // namespace tarnbeck::shuttle
