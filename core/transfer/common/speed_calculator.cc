/*
 * Derives a speed from (time, cumulative bytes) samples: record() appends one, drops those that
 * fell out of the window and divides the growth since the oldest one left by the time between
 * them.
 */
#include "core/transfer/common/speed_calculator.h"

#include <cmath>
#include <limits>
#include <optional>

namespace tarnbeck::transfer {

double SpeedCalculator::record(std::uint64_t cumulative_bytes) {
  const SteadyTime now = clock_->steady_now();
  std::optional<std::pair<SteadyTime, std::uint64_t>> previous;
  // Saved before the trim, which may leave only the new sample; this one then serves as the base.
  if (!samples_.empty()) previous = samples_.back();
  samples_.emplace_back(now, cumulative_bytes);
  while (samples_.size() > 1 && samples_.front().first < now - kWindow) samples_.pop_front();
  std::pair<SteadyTime, std::uint64_t> base;
  if (samples_.size() > 1) {
    base = samples_.front();
  } else if (previous) {
    base = *previous;
  } else {
    return 0.0;
  }
  const double elapsed = std::chrono::duration<double>(now - base.first).count();
  if (!(elapsed > 0.0)) return 0.0;
  const std::uint64_t delta = cumulative_bytes > base.second ? cumulative_bytes - base.second : 0;
  return static_cast<double>(delta) / elapsed;
}

std::uint64_t eta_seconds(std::uint64_t total, std::uint64_t done, double speed) {
  if (!(speed > 0.0)) return 0;
  const std::uint64_t left = total > done ? total - done : 0;
  const double secs = std::floor(static_cast<double>(left) / speed);
  // As a double this bound is 2^64; casting a value that large to a 64-bit integer would be
  // undefined.
  if (secs >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(secs);
}

}  // namespace tarnbeck::transfer
