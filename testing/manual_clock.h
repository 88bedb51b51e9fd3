// A Clock for tests: time stands still until the test moves it.
//
// Steady and wall time start at the given points and move together under advance(); set_wall()
// moves wall time alone (a clock step). Thread-safe.
#pragma once

#include <chrono>
#include <mutex>

#include "core/base/clock.h"

namespace tarnbeck::testkit {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                       SteadyTime steady = SteadyTime(std::chrono::hours(1)))
      : steady_(steady), wall_(wall) {}

  SteadyTime steady_now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  // Moves both clocks forward by |d|.
  // REQUIRES: d >= 0 (steady time never goes back).
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

  // Sets wall time alone, forwards or backwards.
  void set_wall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime steady_;
  WallTime wall_;
};

}  // namespace tarnbeck::testkit
