// BatchWorkers: every index once with the results seen by the caller, the helpers really taking
// part, runs back to back and from two threads at once.
#include "quic-transport/batch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnbeck::quic {
namespace {

// Calls of fn per index after one run, each index's slot written by the call alone.
std::vector<int> calls_per_index(BatchWorkers& workers, std::size_t count) {
  std::vector<int> calls(count, 0);
  workers.run(count, [&](std::size_t i) { ++calls[i]; });
  return calls;
}

TEST(BatchWorkersTest, EveryIndexRunsOnceAndItsWritesAreSeenAfterwards) {
  struct Case {
    std::size_t helpers;
    std::size_t count;
  };
  const Case cases[] = {{0, 0}, {0, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 4}, {3, 1000}, {1, 17}};
  for (const auto& c : cases) {
    BatchWorkers workers(c.helpers);
    EXPECT_EQ(workers.helpers(), c.helpers);
    const auto calls = calls_per_index(workers, c.count);
    EXPECT_EQ(calls, std::vector<int>(c.count, 1)) << c.helpers << " helpers, " << c.count;
  }
}

TEST(BatchWorkersTest, TheHelpersRunIndicesAtTheSameTimeAsTheCaller) {
  // Every call waits until all four are in at once: only four threads together get through.
  BatchWorkers workers(3);
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  std::vector<std::thread::id> ran_on(4);
  workers.run(4, [&](std::size_t i) {
    ran_on[i] = std::this_thread::get_id();
    inside.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside.load() < 4) {
      if (std::chrono::steady_clock::now() > give_up) {
        all_met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(all_met);
  for (std::size_t i = 0; i < ran_on.size(); ++i) {
    for (std::size_t j = i + 1; j < ran_on.size(); ++j) EXPECT_NE(ran_on[i], ran_on[j]);
  }
}

TEST(BatchWorkersTest, RunsBackToBackAndFromTwoThreadsLoseNoIndex) {
  // Many short runs: a helper that wakes late must neither miss a run nor run a finished one.
  // Two callers at once: the second loops alone rather than waiting or mixing the runs.
  BatchWorkers workers(3);
  auto caller = [&workers](int runs, std::size_t count, bool* all_ok) {
    *all_ok = true;
    for (int r = 0; r < runs; ++r) {
      if (calls_per_index(workers, count) != std::vector<int>(count, 1)) *all_ok = false;
    }
  };
  bool first_ok = false, second_ok = false;
  std::thread second(caller, 2000, 7, &second_ok);
  caller(2000, 5, &first_ok);
  second.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
}

}  // namespace
}  // namespace tarnbeck::quic
