// OVERVIEW: the source of time for components, and unix-millisecond helpers.
//
// Components take a Clock& instead of calling std::chrono clocks directly, so tests can step
// time with a ManualClock (testing/manual_clock.h). Steady time measures intervals and
// deadlines; wall time is what goes into records and log lines.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnbeck {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Thread-safe: both calls may be made from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The operating system's clocks.
class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// A process-wide RealClock, for code that is handed no clock of its own.
Clock& real_clock();

// Milliseconds since 1970-01-01T00:00:00Z; times before it are negative. Sub-millisecond parts
// are dropped towards the past (floor), so -1 ns gives -1.
std::int64_t to_unix_millis(WallTime t);
WallTime from_unix_millis(std::int64_t millis);
inline std::int64_t unix_millis_now(const Clock& clock = real_clock()) {
  return to_unix_millis(clock.wall_now());
}

}  // namespace tarnbeck
