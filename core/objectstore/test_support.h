// Test helpers of the object-store receive: a manual receive clock whose sleeps move time on
// at once and are recorded, and whose waits for an instant last until the clock gets there
// (through a sleep, or advance() from the test).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/async/notify.h"
#include "core/objectstore/receive_timing.h"
#include "testing/cloud_stand_in.h"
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

// The object stores the receive cases run over: the stand-in's own signed store, and s3rver on
// loopback behind SigV4 URLs that the stand-in presigns. Faults are only injected on the
// stand-in's store, which s3rver never sees.
enum class Store { kStandIn, kS3rver };

inline std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kS3rver ? "s3rver" : "stand_in";
}

// Points the stand-in at |store| (a reset of the stand-in goes back to its own store); skips the
// test when s3rver cannot run here.
inline void use_store(testkit::CloudStandIn& cloud, Store store) {
  if (store != Store::kS3rver) return;
  auto r = cloud.request("POST", "/_control/s3rver", R"({"enabled":true})");
  ASSERT_TRUE(r) << r.error().to_string();
  if (r->status == 503) GTEST_SKIP() << "s3rver cannot run here: " << r->body;
  ASSERT_EQ(r->status, 200) << r->body;
}

}  // namespace tarnbeck::objectstore::testing
