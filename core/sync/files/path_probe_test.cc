#include "core/sync/files/path_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;

TEST(ProbePathAvailabilityTest, ReportsMissingPathsAndDirectories) {
  testkit::TempDir tmp;
  asio::io_context io;
  auto pool = std::make_shared<BlockingPool>(1, 16);
  auto dir = testkit::run_on(
      io, probe_path_availability(pool, tmp.path(), "source_unavailable", "Source"));
  EXPECT_EQ(std::get<0>(dir), (PathAvailability{true, true}));
  auto missing = testkit::run_on(
      io, probe_path_availability(pool, tmp / "gone", "source_unavailable", "Source"));
  EXPECT_EQ(std::get<0>(missing), (PathAvailability{false, false}));
}

TEST(ProbePathAvailabilityTest, AHungProbeTimesOutAndBlocksLaterProbesOfThatPathOnly) {
  testkit::TempDir tmp;
  asio::io_context io;
  // Declared before the pool, so the pool's threads are joined before it goes: the abandoned
  // read's thread may still be releasing its hold on io2 when the test ends.
  asio::io_context io2;
  // One pool thread, held by a job until released: the probe's metadata read cannot run.
  auto pool = std::make_shared<BlockingPool>(1, 16);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  auto hold = [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 0;
  };
  std::thread holder([&] { testkit::run_on(io, pool->run(hold)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  auto hung =
      testkit::run_on(io2, probe_path_availability(pool, tmp.path(), "source_unavailable", "Source",
                                                   std::chrono::milliseconds(100)));
  EXPECT_EQ(std::get<1>(hung),
            "[code:source_unavailable] Source path did not respond within 0s — the share may be on "
            "a hung or disconnected mount. Check that it is mounted and reachable.");
  auto again = testkit::run_on(
      io2, probe_path_availability(pool, tmp.path(), "source_unavailable", "Source"));
  EXPECT_EQ(std::get<1>(again),
            "[code:source_unavailable] Source path is not responding (a previous availability "
            "check is still blocked) — the share may be on a hung or disconnected mount. Check "
            "that it is mounted and reachable.");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // The abandoned probe ends once the pool runs it; then the path probes normally again.
  for (int i = 0; i < 100; ++i) {
    auto after = testkit::run_on(
        io2, probe_path_availability(pool, tmp.path(), "source_unavailable", "Source"));
    if (after.index() == 0) {
      EXPECT_TRUE(std::get<0>(after).is_dir);
      return;
    }
    if (io2.stopped()) io2.restart();
    io2.run_one_for(std::chrono::milliseconds(100));  // the abandoned read's completion
  }
  ADD_FAILURE() << "the path stayed registered";
}

}  // namespace
}  // namespace tarnbeck::sync
