#include "core/transfer/sender/routine/pipeline_workers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/base/async/test_util.h"
#include "core/base/async/thread_group.h"
#include "core/transfer/common/blocking_queue.h"
#include "core/transfer/common/chunk_buffer_pool.h"

namespace tarnbeck::transfer {
namespace {

// The feeder between a reader that reads into a pool of one buffer and the bulk stream: with
// the read buffers held, the reader gets its buffer back only once the stream has dropped the
// chunk (written it), so a stream that keeps chunks cannot make the reader run ahead; without,
// the buffer is free as soon as the chunk was copied.
TEST(BulkFeederTest, ReadBufferComesBackWithTheWrittenChunkWhenHeld) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    auto pool = ChunkBufferPool::create(kChunk, 1);
    auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
    auto [bulk_tx, bulk_rx] = make_blocking_queue<protocols::BulkChunk>(1);
    BulkFeederInput input{std::move(chunk_rx),
                          std::move(bulk_tx),
                          nullptr,
                          0,
                          false,
                          std::make_shared<std::atomic<std::uint32_t>>(0),
                          hold};
    std::thread feeder([input = std::move(input)]() mutable { run_bulk_feeder(std::move(input)); });

    std::optional<ChunkBuffer> buffer = pool->take();
    ASSERT_TRUE(buffer);
    for (std::size_t i = 0; i < kChunk; ++i) buffer->room()[i] = static_cast<std::uint8_t>(i % 251);
    buffer->resize(kChunk);
    const Bytes expected(buffer->bytes().begin(), buffer->bytes().end());
    ASSERT_TRUE(chunk_tx.send_blocking(ReadChunk{std::move(*buffer), std::nullopt, 0}));

    std::optional<protocols::BulkChunk> sent = bulk_rx.take();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->chunk_index, 0u);
    EXPECT_EQ(sent->data, expected);
    EXPECT_FALSE(sent->compressed);

    // The reader's take of its next buffer.
    auto next = std::async(std::launch::async, [pool = pool] { return pool->take().has_value(); });
    if (hold) {
      EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "the read buffer came back while the stream still held the chunk";
      sent.reset();
    }
    EXPECT_TRUE(next.get());

    chunk_tx.close();
    EXPECT_FALSE(bulk_rx.take());
    feeder.join();
  }
}

// A feeder held by the rate limiter for minutes (8 MiB at 16 KiB/s) ends as soon as its group
// is stopped, and the chunk it held back is never put on the stream: the owner's wait for the
// group's end completes without waiting for the limiter.
TEST(BulkFeederTest, StopEndsAWaitOnTheRateLimiterOfMinutes) {
  constexpr std::size_t kChunk = 8 * 1024 * 1024;
  auto limiter = config::new_rate_limiter(16 * 1024, 1.0);
  auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
  auto [bulk_tx, bulk_rx] = make_blocking_queue<protocols::BulkChunk>(1);
  auto read_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  ThreadGroup feeder;
  feeder.on_stop(bulk_rx.stopper());
  feeder.on_stop(chunk_rx.stopper());
  BulkFeederInput input{
      std::move(chunk_rx), std::move(bulk_tx), limiter, 0, false, read_count, false};
  ASSERT_TRUE(feeder.start("bulk feeder", [input = std::move(input)](std::stop_token stop) mutable {
    run_bulk_feeder(std::move(input), stop);
  }));
  ChunkBuffer data(kChunk);
  data.resize(kChunk);
  ASSERT_TRUE(chunk_tx.send_blocking(ReadChunk{std::move(data), std::nullopt, 0}));

  // In the limiter's wait once its bucket is in debt.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (limiter->bucket()->tokens_for_testing() >= 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LT(limiter->bucket()->tokens_for_testing(), 0);

  boost::asio::io_context io;
  feeder.stop();
  auto ended = testkit::start(io, feeder.ended());
  while (!*ended && std::chrono::steady_clock::now() < bound + std::chrono::seconds(60)) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*ended) << "the feeder still waits on the limiter";
  EXPECT_TRUE(**ended);
  EXPECT_EQ(read_count->load(), 0u);
  EXPECT_FALSE(bulk_rx.take());
}

}  // namespace
}  // namespace tarnbeck::transfer
