#include "core/transfer/common/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace tarnbeck::transfer {
namespace {

TEST(ChunkBufferPoolTest, ReusesItsBuffersAndNeverHandsOutMoreThanItsLimit) {
  auto pool = ChunkBufferPool::create(1000, 2);
  std::optional<ChunkBuffer> a = pool->take();
  std::optional<ChunkBuffer> b = pool->take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->capacity(), 1000 + kChunkSpareCapacity);
  EXPECT_TRUE(a->empty());
  std::memcpy(a->room().data(), "abc", 3);
  a->resize(3);
  const std::uint8_t* a_memory = a->data();

  // A third take waits until one of the two comes back, and then gets that buffer's memory.
  std::promise<std::optional<ChunkBuffer>> third;
  auto got = third.get_future();
  std::thread waiter([&] { third.set_value(pool->take()); });
  EXPECT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  a.reset();
  std::optional<ChunkBuffer> c = got.get();
  waiter.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data(), a_memory);
  EXPECT_TRUE(c->empty());  // a reused buffer starts empty
}

TEST(ChunkBufferPoolTest, CloseEndsWaitsAndBuffersOutliveThePool) {
  auto pool = ChunkBufferPool::create(64, 1);
  std::optional<ChunkBuffer> held = pool->take();
  ASSERT_TRUE(held);
  std::promise<bool> ended;
  auto got = ended.get_future();
  std::thread waiter([&] { ended.set_value(pool->take().has_value()); });
  pool->close();
  EXPECT_FALSE(got.get());
  waiter.join();
  EXPECT_FALSE(pool->take());

  // The buffer still works after the pool's last outside handle is gone; dropping it frees it.
  pool.reset();
  std::memset(held->room().data(), 7, 64);
  held->resize(64);
  EXPECT_EQ(held->bytes()[63], 7);
  held.reset();
}

TEST(ChunkBufferPoolTest, MovingABufferKeepsItsPool) {
  auto pool = ChunkBufferPool::create(16, 1);
  std::optional<ChunkBuffer> first = pool->take();
  ASSERT_TRUE(first);
  ChunkBuffer moved = std::move(*first);
  first.reset();  // the moved-from shell gives nothing back
  ChunkBuffer other(16);
  other = std::move(moved);  // |other|'s own memory goes to the process cache, not the pool
  std::promise<bool> taken;
  auto got = taken.get_future();
  std::thread waiter([&] { taken.set_value(pool->take().has_value()); });
  EXPECT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  other = ChunkBuffer();  // now the pooled memory goes back
  EXPECT_TRUE(got.get());
  waiter.join();
}

// A send's pool ends with the send; the next send's pool of the same buffer size gets the same
// memory (no fresh pages to fault in), still hands out no more than its limit, and what is kept
// between sends never exceeds the bound of the pool that ended last.
TEST(ChunkBufferPoolTest, PoolsOneAfterAnotherReuseTheMemoryWithinTheirBound) {
  constexpr std::size_t kSize = 3 * 4096 + 5;  // a size no other test uses
  const std::size_t capacity = kSize + kChunkSpareCapacity;
  std::set<const std::uint8_t*> first_memory;
  for (int send = 0; send < 4; ++send) {
    auto pool = ChunkBufferPool::create(kSize, 2);
    std::optional<ChunkBuffer> a = pool->take();
    std::optional<ChunkBuffer> b = pool->take();
    ASSERT_TRUE(a && b);
    std::set<const std::uint8_t*> memory{a->data(), b->data()};
    if (send == 0) {
      first_memory = memory;
    } else {
      EXPECT_EQ(memory, first_memory) << "send " << send;
    }
    // The limit holds with warm buffers around as well.
    std::promise<std::optional<ChunkBuffer>> third;
    auto got = third.get_future();
    std::thread waiter([&] { third.set_value(pool->take()); });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::memset(a->room().data(), send, kSize);
    a->resize(kSize);
    if (send % 2 == 0) {
      pool->close();  // a stopped send: its buffers come back after the close
      a.reset();
      EXPECT_FALSE(got.get());
    } else {
      a.reset();
      std::optional<ChunkBuffer> c = got.get();
      ASSERT_TRUE(c);
      EXPECT_TRUE(first_memory.contains(c->data()));
    }
    waiter.join();
    b.reset();
    pool.reset();
    EXPECT_LE(ChunkBufferPool::warm_bytes(), 2 * capacity) << "send " << send;
  }

  // A pool of another size frees what is kept as it starts (it holds its own buffers on top),
  // and leaves no more than its own bound kept when it ends.
  EXPECT_GT(ChunkBufferPool::warm_bytes(), 0u);
  constexpr std::size_t kOther = 5 * 4096 + 1;
  {
    auto small = ChunkBufferPool::create(kOther, 1);
    EXPECT_EQ(ChunkBufferPool::warm_bytes(), 0u);
    std::optional<ChunkBuffer> only = small->take();
    ASSERT_TRUE(only);
  }
  EXPECT_EQ(ChunkBufferPool::warm_bytes(), kOther + kChunkSpareCapacity);

  // Kept buffers that no pool takes in time are freed.
  ChunkBufferPool::set_warm_time_for_testing(std::chrono::milliseconds(20));
  {
    auto last = ChunkBufferPool::create(kSize, 2);
    std::optional<ChunkBuffer> a = last->take();
    std::optional<ChunkBuffer> b = last->take();
    ASSERT_TRUE(a && b);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ChunkBufferPool::warm_bytes() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ChunkBufferPool::warm_bytes(), 0u);
  ChunkBufferPool::set_warm_time_for_testing(std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnbeck::transfer
