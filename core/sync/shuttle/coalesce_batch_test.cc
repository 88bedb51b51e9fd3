#include "core/sync/shuttle/coalesce_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/async/spawn.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Sends |values| with |gap| before each (after the first), then closes when asked.
asio::awaitable<void> feed(Channel<int>& q, std::vector<int> values, milliseconds gap, bool close) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      asio::steady_timer t(ex, gap);
      co_await t.async_wait(asio::use_awaitable);
    }
    int v = values[i];
    co_await q.async_send(std::move(v), asio::use_awaitable);
  }
  if (close) q.close();
}

std::vector<std::vector<int>> batches(std::vector<int> values, milliseconds gap, std::size_t max,
                                      milliseconds idle) {
  asio::io_context io;
  Channel<int> q(16);
  auto f = feed(q, std::move(values), gap, true);
  spawn_detached(io.get_executor(), std::move(f), "feed");
  std::vector<std::vector<int>> out;
  auto collect = [](Channel<int>& queue, std::size_t m, milliseconds i,
                    std::vector<std::vector<int>>& sink) -> asio::awaitable<void> {
    for (;;) {
      auto b = co_await coalesce_batch(queue, m, i);
      if (!b) co_return;
      sink.push_back(b->items);
    }
  };
  spawn_detached(io.get_executor(), collect(q, max, idle, out), "collect");
  io.run();
  return out;
}

TEST(CoalesceBatchTest, GrowsWhileItemsFollowAndStopsAtTheLimitOrAPause) {
  // Items 20 ms apart with a 200 ms window: batches are cut only by the limit.
  EXPECT_EQ(batches({1, 2, 3, 4, 5}, milliseconds(20), 2, milliseconds(200)),
            (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
  // A pause longer than the window ends each batch.
  EXPECT_EQ(batches({1, 2, 3}, milliseconds(120), 10, milliseconds(40)),
            (std::vector<std::vector<int>>{{1}, {2}, {3}}));
  // A queue closed after two items gives one batch of two, then nothing.
  EXPECT_EQ(batches({1, 2}, milliseconds(0), 10, milliseconds(200)),
            (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_TRUE(batches({}, milliseconds(0), 10, milliseconds(50)).empty());
}

TEST(CoalesceBatchTest, BatchLimitFollowsTheUploadConcurrency) {
  EXPECT_EQ(chunk_batch_limit(1), 1u);
  EXPECT_EQ(chunk_batch_limit(64), 32u);
  EXPECT_EQ(chunk_batch_limit(400), 200u);
  EXPECT_EQ(chunk_batch_limit(1000), 200u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
