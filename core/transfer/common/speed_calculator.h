// OVERVIEW: a transfer's speed in bytes per second over the last 5 seconds, and the eta that
// producers derive from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/base/clock.h"

namespace tarnbeck::transfer {

class SpeedCalculator {
 public:
  static constexpr std::chrono::seconds kWindow{5};

  // |clock| must outlive the calculator.
  explicit SpeedCalculator(const Clock& clock = real_clock()) : clock_(&clock) {}

  // Adds a sample (now, |cumulative_bytes|) and returns the speed over the samples still in the
  // window: 0 for the first sample or when no time has passed.
  double record(std::uint64_t cumulative_bytes);

 private:
  const Clock* clock_;
  std::deque<std::pair<SteadyTime, std::uint64_t>> samples_;
};

// One per transfer, when it starts.
inline SpeedCalculator new_transfer_rate_window(const Clock& clock = real_clock()) {
  return SpeedCalculator(clock);
}
inline double record_throughput_sample(SpeedCalculator& window, std::uint64_t cumulative_bytes) {
  return window.record(cumulative_bytes);
}

// Whole seconds left for |total| - |done| bytes at |speed| (saturating); 0 when speed <= 0.
std::uint64_t eta_seconds(std::uint64_t total, std::uint64_t done, double speed);

}  // namespace tarnbeck::transfer
