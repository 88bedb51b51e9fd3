#include "core/base/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/threads_cannot_start.h"

namespace tarnbeck {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until |done| holds or |limit| has passed; returns whether it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Helpers that cannot be started leave their indices to the caller, which runs every one.
TEST(ThreadsLoopTest, IndicesOfHelpersThatCannotStartRunOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> runs(50, 0);
  bool elsewhere = false;
  {
    testkit::ThreadsCannotStart no_threads;
    for_each_index_on_threads(runs.size(), 4, [&](std::size_t i) {
      ++runs[i];
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
  }
  EXPECT_EQ(runs, std::vector<int>(50, 1));
  EXPECT_FALSE(elsewhere);
  // And with threads to be had again, the loop starts them as before.
  std::atomic<int> total{0};
  for_each_index_on_threads(8, 4, [&](std::size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 8);
}

TEST(KeptThreadsTest, EveryIndexRunsOnceAndItsWritesAreSeenAfterwards) {
  struct Case {
    std::size_t count;
    std::size_t helpers;
  };
  const Case cases[] = {{0, 3}, {1, 3}, {2, 3}, {4, 3}, {5, 0}, {64, 3}, {40, 40}};
  for (const Case& c : cases) {
    // Back to back, so helpers still busy with (or just done with) one call meet the next.
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> seen(c.count, 0);  // plain writes: the return must publish them
      std::vector<std::atomic<int>> runs(c.count);
      for_each_index_on_kept_threads(c.count, c.helpers, [&](std::size_t i) {
        seen[i] = i + 1;
        runs[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(seen[i], i + 1) << "count " << c.count << ", helpers " << c.helpers;
        ASSERT_EQ(runs[i].load(), 1) << "count " << c.count << ", index " << i;
      }
    }
  }
}

TEST(KeptThreadsTest, HelpersRunIndicesAtTheSameTimeAsTheCaller) {
  // Each index waits for the other to have begun: only two threads at once get through.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> begun{0};
    std::atomic<int> timed_out{0};
    for_each_index_on_kept_threads(2, 1, [&](std::size_t) {
      begun.fetch_add(1);
      if (!wait_until([&] { return begun.load() == 2; })) timed_out.fetch_add(1);
    });
    ASSERT_EQ(timed_out.load(), 0) << "round " << round;
  }
}

TEST(KeptThreadsTest, ACallerRunsItsOwnIndicesWhileEveryHelperIsBusyWithAnotherCall) {
  // One call holds the caller's thread and every helper until released.
  const std::size_t held = kMaxKeptHelpers + 1;
  std::atomic<std::size_t> holding{0};
  std::atomic<bool> release{false};
  std::thread first([&] {
    for_each_index_on_kept_threads(held, kMaxKeptHelpers, [&](std::size_t) {
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  });
  const bool all_held = wait_until([&] { return holding.load() == held; });
  // A second call meanwhile finishes on its own thread.
  std::atomic<int> ran{0};
  auto second = std::async(std::launch::async, [&] {
    for_each_index_on_kept_threads(4, 3, [&](std::size_t) { ran.fetch_add(1); });
  });
  const bool second_done = second.wait_for(10s) == std::future_status::ready;
  release.store(true);
  first.join();
  second.wait();
  ASSERT_TRUE(all_held) << holding.load() << " of " << held << " indices began";
  EXPECT_TRUE(second_done) << "the second call waited behind the first";
  EXPECT_EQ(ran.load(), 4);
}

TEST(KeptThreadsTest, AnIndexThatThrowsReachesTheCallerOnlyOnceEveryIndexHasRun) {
  for (std::size_t thrower : {std::size_t{0}, std::size_t{5}}) {
    std::atomic<int> ran{0};
    try {
      for_each_index_on_kept_threads(8, 3, [&](std::size_t i) {
        std::this_thread::sleep_for(1ms);  // let the helpers take some indices
        ran.fetch_add(1);
        if (i == thrower) throw std::runtime_error("index failed");
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index failed");
      // The caller's locals stay in use until here: no index may still be running.
      EXPECT_EQ(ran.load(), 8) << "thrower " << thrower;
    }
  }
}

TEST(KeptThreadsTest, CallsFromSeveralThreadsAtOnceLoseNoIndex) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 300;
  constexpr std::size_t kCount = 7;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int c = 0; c < kCalls; ++c) {
        std::atomic<std::size_t> mask{0};
        for_each_index_on_kept_threads(kCount, 3,
                                       [&](std::size_t i) { mask.fetch_add(std::size_t{1} << i); });
        if (mask.load() != (std::size_t{1} << kCount) - 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarnbeck
