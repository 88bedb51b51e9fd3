// OVERVIEW: the settings and small shared operations of the shuttle's object-store transfers:
// the environment knobs (HTTP/1 only, buffer budget, upload concurrency), the per-run and
// agent-wide byte budget sizes, the time limit of one object request, the retry delays, the
// latency samples behind the metrics line, presign statistics, path depth and the object length
// of a micro-pack.
//
// None of the settings fails: an unusable environment value gives its default silently. The
// environment is read at every call through an EnvLookup, so tests pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/config/env.h"
#include "core/config/retry.h"

namespace tarnbeck::shuttle {

inline constexpr std::uint64_t kMiB = 1'048'576;
// Sealing adds a 12-byte nonce and a 16-byte tag to every sealed entry.
inline constexpr std::uint64_t kSealOverhead = 28;

// TARNBECK_SYNC_HTTP1_ONLY: false only for "0", "no", "off", "false" (blanks trimmed, any case).
bool sync_http1_only(const config::EnvLookup& env);

// An optional "+" and decimal digits fitting 64 bits; 0 and everything else give |fallback|.
std::uint64_t read_env_count(const config::EnvLookup& env, std::string_view name,
                             std::uint64_t fallback);

// TARNBECK_SYNC_BUFFER_BUDGET_MB clamped to 32..2048 MiB; by default 192 MiB below 4 GiB of
// memory, 256 MiB below 16 GiB, else 512 MiB. |memory_bytes| none counts as below 4 GiB.
std::uint64_t shuttle_buffer_budget_bytes(const config::EnvLookup& env,
                                          std::optional<std::uint64_t> memory_bytes);

// max(16, share / 8 MiB) capped at 64, overridden by TARNBECK_SYNC_UPLOAD_CONCURRENCY; 1..64.
std::uint32_t shuttle_upload_concurrency(const config::EnvLookup& env, std::uint64_t pair_share);

// 16 up to a share of 136 MiB - 1, else share / 8 MiB, at most 64; overridden by
// TARNBECK_SYNC_DOWNLOAD_CONCURRENCY; 1..64.
std::uint32_t download_concurrency(const config::EnvLookup& env, std::uint64_t pair_share);

// TARNBECK_SYNC_PAIR_CONCURRENCY in 1..4, else 2.
std::uint32_t pair_concurrency_from_env(const config::EnvLookup& env);

// Sizes of one byte-budget kind. The agent total is fixed by the first run of the process
// (|stored_agent_total|); later runs take their share from it whatever the environment says.
struct ByteBudgetSizes {
  std::uint64_t agent_bytes = 0;
  std::uint64_t pair_bytes = 0;
};
ByteBudgetSizes byte_budget_sizes(std::uint64_t per_run, std::uint32_t pair_concurrency,
                                  std::optional<std::uint64_t> stored_agent_total);

// Time limit of one object request: none for an unknown size, else max(120 s, size / 32 KiB s).
std::optional<std::chrono::seconds> shuttle_request_timeout(std::optional<std::uint64_t> size);

// A byte rate as the whole number the metrics lines carry: none, negative or not a number
// gives 0, a rate past the 64-bit range the largest value, any other is truncated.
std::uint64_t whole_bytes_per_sec(std::optional<double> rate);

// 250 ms, 750 ms, 2 s; extended adds 5 s, 10 s and 20 s.
config::RetrySchedule shuttle_retry_delays(bool extended);

struct LatencySummary {
  std::uint64_t request_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t request_ms = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p95_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t slowest_bytes = 0;
  bool operator==(const LatencySummary&) const = default;
};

// Elapsed time and byte count of the requests of one kind. Thread-safe.
class LatencySamples {
 public:
  void record_latency_sample(std::uint64_t bytes, std::chrono::nanoseconds elapsed);
  // Nearest-rank p50 and p95 over the samples sorted by time (stable); all zero when empty.
  LatencySummary latency_summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples_;  // (ms, bytes)
};

// Presign requests of a run; the holder serialises access.
struct PresignStats {
  std::vector<std::uint64_t> latencies_ms;
  std::uint64_t item_count = 0;
  void record_presign_latency(std::uint64_t items, std::chrono::nanoseconds elapsed);
  void merge_presign_stats(PresignStats&& other);
  // Nearest rank with |p| clamped to 1..100; 0 when empty.
  std::uint64_t presign_percentile(std::uint32_t p) const;
  std::uint64_t presign_max_ms() const;
  std::uint64_t presign_sum_ms() const;
};

// Number of non-empty '/'-separated names after trailing '/' are dropped.
std::size_t path_depth(std::string_view path);

// Sum over the entries' lengths plus the sealing overhead of each, saturating.
std::uint64_t sealed_micro_pack_len(std::span<const std::uint64_t> entry_lengths);

}  // namespace tarnbeck::shuttle
