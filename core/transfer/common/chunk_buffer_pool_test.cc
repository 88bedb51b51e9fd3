#include "core/transfer/common/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace tarnbeck::transfer
