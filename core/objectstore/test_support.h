// Test helpers of the object-store receive: a manual receive clock whose sleeps move time on
// at once and are recorded, and whose waits for an instant last until the clock gets there
// (through a sleep, or advance() from the test).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/async/notify.h"
#include "core/objectstore/receive_timing.h"
#include "testing/manual_clock.h"

namespace tarnbeck::objectstore::testing {

struct ManualTiming {
  testkit::ManualClock clock;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  Notify moved;  // rung whenever the clock moves

  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    moved.notify_one();
  }
};

inline boost::asio::awaitable<void> manual_sleep(ManualTiming* t, std::chrono::milliseconds d) {
  {
    std::lock_guard lock(t->mu);
    t->sleeps.push_back(d);
  }
  t->advance(d);
  co_return;
}

inline boost::asio::awaitable<void> manual_wait_until(ManualTiming* t, SteadyTime due) {
  while (t->clock.steady_now() < due) {
    Result<void> woken = co_await t->moved.wait();
    if (!woken) break;  // cancelled
  }
}

// REQUIRES: |t| outlives every use of the result.
inline ReceiveTiming manual_receive_timing(ManualTiming& t) {
  ReceiveTiming out;
  out.clock = &t.clock;
  ManualTiming* p = &t;
  out.sleep = [p](std::chrono::milliseconds d) { return manual_sleep(p, d); };
  out.wait_until = [p](SteadyTime due) { return manual_wait_until(p, due); };
  return out;
}

}  // namespace tarnbeck::objectstore::testing
