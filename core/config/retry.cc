/*
 * Builds retry schedules, gives the wait after each failed attempt and sorts HTTP statuses into
 * the three outcomes.
 */
#include "core/config/retry.h"

#include <limits>

namespace tarnbeck::config {

RetrySchedule RetrySchedule::from_delays(std::vector<Nanos> delays) {
  RetrySchedule s;
  s.delays_ = std::move(delays);
  std::uint64_t n = static_cast<std::uint64_t>(s.delays_.size()) + 1;
  // Clamped before the cast: 2^32 attempts would otherwise wrap to 0, and retry_with_schedule
  // would dereference an empty last failure.
  s.max_attempts_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  return s;
}

std::uint32_t RetrySchedule::max_attempts() const { return max_attempts_; }

RetrySchedule secs_to_durations(std::span<const std::uint64_t> secs) {
  std::vector<Nanos> d;
  for (auto s : secs) d.push_back(std::chrono::duration_cast<Nanos>(std::chrono::seconds(s)));
  return RetrySchedule::from_delays(std::move(d));
}

RetrySchedule secs_to_durations(std::initializer_list<std::uint64_t> secs) {
  return secs_to_durations(std::span<const std::uint64_t>(secs.begin(), secs.size()));
}

std::optional<Nanos> backoff_delay(const RetrySchedule& s, std::uint32_t attempt) {
  if (attempt >= s.delays().size()) return std::nullopt;
  return s.delays()[attempt];
}

Nanos jittered_delay(Nanos d) {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return jittered_delay(d, rng);
}

HttpRetryKind classify_http_status(std::optional<int> status) {
  if (!status) return HttpRetryKind::kRetryable;
  int s = *status;
  if (s >= 200 && s <= 299) return HttpRetryKind::kSuccess;
  // 404 is permanent here, while 408, 429 and whatever lies outside 2xx and 4xx, such as 302, fall
  // through to retryable.
  if (s >= 400 && s <= 499 && s != 408 && s != 429) return HttpRetryKind::kPermanent;
  return HttpRetryKind::kRetryable;
}

}  // namespace tarnbeck::config
