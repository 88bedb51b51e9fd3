// Test helpers of the object-store receive: a manual receive clock whose sleeps move time on
// at once and are recorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/objectstore/receive_timing.h"
#include "testing/manual_clock.h"

namespace tarnbeck::objectstore::testing {

struct ManualTiming {
  testkit::ManualClock clock;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;

  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mu);
    return sleeps;
  }
};

inline boost::asio::awaitable<void> manual_sleep(ManualTiming* t, std::chrono::milliseconds d) {
  {
    std::lock_guard lock(t->mu);
    t->sleeps.push_back(d);
  }
  t->clock.advance(d);
  co_return;
}

// REQUIRES: |t| outlives every use of the result.
inline ReceiveTiming manual_receive_timing(ManualTiming& t) {
  ReceiveTiming out;
  out.clock = &t.clock;
  ManualTiming* p = &t;
  out.sleep = [p](std::chrono::milliseconds d) { return manual_sleep(p, d); };
  return out;
}

}  // namespace tarnbeck::objectstore::testing
