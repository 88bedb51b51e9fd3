#include "core/transfer/sender/routine/pipeline_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace tarnbeck::transfer
