// OVERVIEW: the grid of the handler's periodic replay of pending share-link uploads: ticks are
// due at the start instant and then every period (300 s) after it. A tick that fell due while
// the handler was busy is not skipped: each missed tick is delivered at once, one per call,
// until the schedule has caught up with its grid (a handler held up for 20 minutes runs four
// replays back to back), and the grid never shifts.
//
// Pure: time is passed in. Not thread-safe; owned by the handler's loop.
#pragma once

#include <chrono>

#include "core/base/clock.h"

namespace tarnbeck::tasks {

inline constexpr std::chrono::seconds kShareLinkReplayPeriod{300};

class ReplaySchedule {
 public:
  explicit ReplaySchedule(SteadyTime start,
                          std::chrono::nanoseconds period = kShareLinkReplayPeriod)
      : next_(start), period_(period) {}

  // When the next tick is due.
  SteadyTime next_due() const { return next_; }

  // True when a tick is due at |now|; the tick is then taken and the next one lies one period
  // later on the grid.
  bool take_due(SteadyTime now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }

 private:
  SteadyTime next_;
  std::chrono::nanoseconds period_;
};

}  // namespace tarnbeck::tasks
