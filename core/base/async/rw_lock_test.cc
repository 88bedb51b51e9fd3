/*
 * Checks a reader/writer lock for coroutines: readers share it, a writer holds it alone, and a
 * waiting writer goes ahead of readers that arrive later. The first test steps an io_context by
 * hand on one thread, so a shared log shows the order of entries and exits. The second counts
 * overlaps on a thread pool, and the third uses just the try_ calls and their guards.
 */
#include "core/base/async/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

// Takes the lock, records |name| on entry, holds it until |release| is set, records on exit.
asio::awaitable<void> hold_read(RwLock* lock, std::vector<std::string>* log, std::string name,
                                bool* release) {
  // The guard lives in the coroutine frame, so the lock stays held across the suspensions below
  // until the exit has been logged.
  auto guard = co_await lock->read();
  if (!guard) co_return;
  log->push_back("+" + name);
  while (!*release) co_await asio::post(asio::use_awaitable);
  log->push_back("-" + name);
}

asio::awaitable<void> hold_write(RwLock* lock, std::vector<std::string>* log, std::string name,
                                 bool* release) {
  auto guard = co_await lock->write();
  if (!guard) co_return;
  log->push_back("+" + name);
  while (!*release) co_await asio::post(asio::use_awaitable);
  log->push_back("-" + name);
}

TEST(RwLockTest, ReadersShareWritersExcludeAndGoFirst) {
  asio::io_context io;
  RwLock lock;
  std::vector<std::string> log;
  bool release_readers = false, release_writer = false;
  start(io, hold_read(&lock, &log, "r1", &release_readers));
  start(io, hold_read(&lock, &log, "r2", &release_readers));
  io.poll_one();
  io.poll_one();
  io.poll_one();
  start(io, hold_write(&lock, &log, "w", &release_writer));
  // A reader arriving while the writer waits queues behind it.
  start(io, hold_read(&lock, &log, "r3", &release_writer));
  // The steps are bounded because the holders repost themselves until released, so poll() would
  // not return here.
  for (int i = 0; i < 20; ++i) io.poll_one();
  EXPECT_EQ(log, (std::vector<std::string>{"+r1", "+r2"}));
  EXPECT_FALSE(lock.try_read().owns_lock());  // a writer is waiting
  release_readers = true;
  for (int i = 0; i < 50; ++i) io.poll_one();
  ASSERT_GE(log.size(), 5u);
  // Entries 0 to 3 are the two readers going in and out, so the writer comes fifth, ahead of r3.
  EXPECT_EQ(log[4], "+w");
  release_writer = true;
  io.run();
  EXPECT_EQ(log.back(), "-r3");
  // r3 shares the writer's flag, already true when it gets in, so its two entries are adjacent.
  EXPECT_EQ(log[log.size() - 2], "+r3");
  EXPECT_TRUE(lock.try_write().owns_lock());
}

TEST(RwLockTest, WritersExcludeEachOtherAcrossThreads) {
  asio::thread_pool pool(3);
  RwLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;
  auto writer = [](RwLock* lock, std::atomic<int>* inside, std::atomic<int>* overlaps,
                   long* counter) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await lock->write();
      if (++*inside != 1) ++*overlaps;
      // The read and the write straddle a suspension, so two writers inside together could lose an
      // update and leave counter below 4 * 100.
      long v = *counter;
      co_await asio::post(asio::use_awaitable);  // give others a chance to break in
      *counter = v + 1;
      // Runs before the guard is destroyed at the end of the iteration, so the next writer counts
      // up from 0.
      --*inside;
    }
  };
  auto reader = [](RwLock* lock, std::atomic<int>* inside,
                   std::atomic<int>* overlaps) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await lock->read();
      // Readers do not count themselves in, so sharing among them is no overlap.
      if (inside->load() != 0) ++*overlaps;
      co_await asio::post(asio::use_awaitable);
    }
  };
  for (int w = 0; w < 4; ++w) {
    asio::co_spawn(pool, writer(&lock, &inside, &overlaps, &counter), asio::detached);
  }
  for (int r = 0; r < 3; ++r)
    asio::co_spawn(pool, reader(&lock, &inside, &overlaps), asio::detached);
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 400);
}

TEST(RwLockTest, GuardsReleaseOnMoveAndDestruction) {
  RwLock lock;
  {
    auto w = lock.try_write();
    ASSERT_TRUE(w.owns_lock());
    EXPECT_FALSE(lock.try_read().owns_lock());
    RwLock::WriteGuard moved = std::move(w);
    EXPECT_FALSE(w.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
  }
  // Succeeds because moved gave the write lock back at the end of the scope.
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  EXPECT_TRUE(r1.owns_lock() && r2.owns_lock());
  EXPECT_FALSE(lock.try_write().owns_lock());
  r1.release();
  r2.release();
  EXPECT_TRUE(lock.try_write().owns_lock());
}

}  // namespace
}  // namespace tarnbeck
