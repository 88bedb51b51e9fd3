// OVERVIEW: the daemon's monotonic clock and its waits, with an optional speed-up for tests.
//
// Every wait of the daemon's heartbeat handling (the 3 s and 60 s start-up retries, the delays
// of the connectivity schedule, the 1800 s persistence rule of rejected tokens) goes through a
// DaemonClock. With the default scale of 1 it is the steady clock and real waits. A scale above 1
// makes the daemon's time run that many times faster than real time: now() advances faster and
// wait() sleeps proportionally shorter, so end-to-end tests can run a half-hour schedule in
// seconds without the daemon behaving differently.
//
// The scale comes from the setting TARNBECK_DAEMON_TIME_SCALE (a number from 1 to 100000; any
// other value keeps 1). Thread-safe: a DaemonClock is immutable after construction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/config/env.h"

namespace tarnbeck::agent {

class DaemonClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // REQUIRES: scale >= 1.
  explicit DaemonClock(double scale = 1.0);
  static DaemonClock from_env(const config::EnvLookup& env);
  static DaemonClock from_env();

  double scale() const { return scale_; }
  // The daemon's current instant: the steady clock, sped up by the scale since construction.
  time_point now() const;
  // The real time that stands for |d| of daemon time.
  duration real(duration d) const;
  // Waits |d| of daemon time on the calling coroutine's executor. Ends early (without error)
  // only when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait(duration d) const;

 private:
  double scale_ = 1.0;
  time_point origin_;
};

}  // namespace tarnbeck::agent
