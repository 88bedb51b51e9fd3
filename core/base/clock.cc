/*
 * Hands out one RealClock, built on first use, and converts wall times; a trip through
 * milliseconds drops any finer part.
 */
#include "core/base/clock.h"

namespace tarnbeck {

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

std::int64_t to_unix_millis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime from_unix_millis(std::int64_t millis) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(millis)));
}

}  // namespace tarnbeck
