#include "core/transfer/sender/chunk_plan.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnbeck::transfer {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

struct FakeBackend {
  std::uint32_t size_for = 64 * kMiB;
  std::uint32_t default_size = 4 * kMiB;
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t) const { return size_for; }
  std::uint32_t default_chunk_size() const { return default_size; }
};

TEST(ChunkPlanTest, PlanChunksExamples) {
  FakeBackend b;
  EXPECT_EQ(plan_chunks(b, 0, true, 0, 8), (ChunkSizing{64 * kMiB, 1}));
  EXPECT_EQ(plan_chunks(b, 10 * kGiB, true, 0, 8), (ChunkSizing{64 * kMiB, 160}));
  EXPECT_EQ(plan_chunks(b, 10 * kMiB, true, 0, 8), (ChunkSizing{4 * kMiB, 3}));
  EXPECT_EQ(plan_chunks(b, 10 * kMiB, false, 0, 8), (ChunkSizing{64 * kMiB, 1}));
  FakeBackend zero{0, 0};
  EXPECT_EQ(plan_chunks(zero, 5, false, 0, 1), (ChunkSizing{1, 5}));
  // The backend's answer wins over its default when they conflict.
  FakeBackend small{2 * kMiB, 4 * kMiB};
  EXPECT_EQ(plan_chunks(small, 10 * kMiB, true, 0, 8), (ChunkSizing{2 * kMiB, 5}));
  EXPECT_EQ(chunk_count_for(UINT64_MAX, 1), 4294967295u);
}

TEST(ChunkPlanTest, ChunkCountLimit) {
  EXPECT_TRUE(check_chunk_count(0, 0));
  EXPECT_TRUE(check_chunk_count(2'000'000'000, 1));
  auto over = check_chunk_count(2'000'000'001, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Transfer is too large for the current chunk size (2000000001 chunks, max 2000000000)");
}

TEST(ChunkPlanTest, InflightBudget) {
  EXPECT_EQ(budget_chunk_size(true, 64 * kMiB), 6 * kMiB);
  EXPECT_EQ(budget_chunk_size(true, 0), 1u);
  EXPECT_EQ(budget_chunk_size(false, 64 * kMiB), 64 * kMiB);
  EXPECT_EQ(split_inflight_budget_with(2 * kGiB, 8, 64 * kMiB), (InflightPlan{8, 12, 12}));
  // Fewer slots than requested: all go in flight, the rest 0 becomes 2.
  EXPECT_EQ(split_inflight_budget_with(256 * kMiB, 8, 64 * kMiB), (InflightPlan{4, 1, 1}));
  EXPECT_EQ(split_inflight_budget_with(0, 0, 0), (InflightPlan{1, 1, 1}));
}

TEST(ChunkPlanTest, DataChannelBudgetHoldsWhatEveryStageKeeps) {
  struct Case {
    std::uint64_t budget, connections, chunk;
    InflightPlan plan;  // {queue depth per connection, chunk channel, reader queue}
  };
  const std::vector<Case> cases = {
      {256 * kMiB, 3, 16 * kMiB, {3, 2, 2}},   // 16 slots: 3 x (3 + 1) + 2 + 2
      {256 * kMiB, 4, 4 * kMiB, {4, 22, 22}},  // 64 slots: the depth stops at 4
      {256 * kMiB, 8, 16 * kMiB, {2, 1, 1}},   // 8 x 3 + 2 = 26 > 16: the floors
      {0, 0, 0, {2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget / kMiB);
    const InflightPlan plan = split_data_channel_budget_with(c.budget, c.connections, c.chunk);
    EXPECT_EQ(plan, c.plan);
    // What is held: each connection's writer (its depth) and forwarder, and the read-ahead.
    const std::uint64_t held =
        c.connections * (plan.in_flight + 1) + plan.channel_depth + plan.reader_depth;
    const std::uint64_t slots = c.chunk ? c.budget / c.chunk : 0;
    if (slots >= 2 + 3 * c.connections) {
      EXPECT_LE(held, slots);
    }
  }
}

TEST(ChunkPlanTest, DataChannelBuffersStayWithinTheBudget) {
  struct Case {
    std::uint64_t budget, connections, chunk, buffers;
  };
  const std::vector<Case> cases = {
      {256 * kMiB, 3, 127 * kMiB, 2},   // the budget's 2, not one per connection
      {256 * kMiB, 16, 127 * kMiB, 2},  // nor one per connection of a QUIC pool
      {64 * kMiB, 3, 127 * kMiB, 1},    // a budget below one chunk still sends
      {256 * kMiB, 3, 16 * kMiB, 15},   // the page rounding leaves no room for a 16th
      {256 * kMiB, 1, 64 * kMiB, 3},   {256 * kMiB, 8, 4 * kMiB, 63}, {0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk / kMiB);
    const std::uint64_t buffers = data_channel_buffer_limit_with(c.budget, c.connections, c.chunk);
    EXPECT_EQ(buffers, c.buffers);
    // What the receiver allows in flight: per stream the budget's share, at least one frame.
    const std::uint64_t n = std::max<std::uint64_t>(c.connections, 1);
    const std::uint64_t allowed = n * std::max(c.budget / n, c.chunk + 65536);
    const std::uint64_t held = buffers * ((c.chunk + 28 + 4095) / 4096 * 4096);
    EXPECT_LE(held, allowed);
    // Within the budget, but for the one buffer a send needs.
    EXPECT_LE(held, std::max(c.budget, (c.chunk + 28 + 4095) / 4096 * 4096));
  }
}

TEST(ChunkPlanTest, BulkReadBuffersCountEachChunkTwice) {
  struct Case {
    std::uint64_t budget, chunk, segment, buffers;
  };
  constexpr std::uint64_t kSegment = 56 * kMiB;
  const std::vector<Case> cases = {
      {256 * kMiB, 127 * kMiB, kSegment, 1},  // a chunk and its copy already fill the budget
      {512 * kMiB, 127 * kMiB, kSegment, 2},
      {1024 * kMiB, 127 * kMiB, kSegment, 4},
      {256 * kMiB, 16 * kMiB, kSegment, 7},  // the page rounding leaves no room for an 8th
      {64 * kMiB, 8 * kMiB, kSegment, 7},    // a request of 56 MiB must fill, whatever the budget
      {64 * kMiB, 9 * kMiB, kSegment, 7},    // ... with a part of a chunk too
      {0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget / kMiB);
    SCOPED_TRACE(c.chunk / kMiB);
    const std::uint64_t buffers = bulk_read_buffer_limit_with(c.budget, c.chunk, c.segment);
    EXPECT_EQ(buffers, c.buffers);
    if (c.chunk != 0 && c.budget / (2 * c.chunk) >= c.segment / c.chunk + 1) {
      EXPECT_LE(2 * buffers * c.chunk, c.budget);
    }
  }
}

TEST(ChunkPlanTest, NegotiatedChunkSize) {
  ChunkSizing plan{4 * kMiB, 3};
  apply_negotiated_chunk_size(plan, 10 * kMiB, std::nullopt);
  EXPECT_EQ(plan, (ChunkSizing{4 * kMiB, 3}));
  config::NegotiatedParams p;
  p.chunk_size = 0;
  apply_negotiated_chunk_size(plan, 10 * kMiB, p);
  EXPECT_EQ(plan, (ChunkSizing{4 * kMiB, 3}));
  p.chunk_size = 1 * kMiB;
  apply_negotiated_chunk_size(plan, 10 * kMiB, p);
  EXPECT_EQ(plan, (ChunkSizing{1 * kMiB, 10}));
  apply_negotiated_chunk_size(plan, 0, config::NegotiatedParams{0, 2 * kMiB, false});
  EXPECT_EQ(plan, (ChunkSizing{2 * kMiB, 1}));
}

TEST(ChunkPlanTest, DropHeldChunks) {
  std::vector<ChunkPlan> jobs;
  for (std::uint32_t i = 0; i < 15; ++i) jobs.push_back(ChunkPlan{{}, 10 + i, i});
  auto held = drop_held_chunks(jobs, 5, {{7, 9}, {12, 13}});
  std::vector<std::uint32_t> kept;
  for (const auto& j : held.kept) kept.push_back(j.index);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{5, 6, 9, 10, 11, 13, 14}));
  EXPECT_EQ(held.skipped_count, 8u);
  EXPECT_EQ(held.skipped_bytes, 10u + 11 + 12 + 13 + 14 + 17 + 18 + 22);
  auto sat = drop_held_chunks({ChunkPlan{{}, UINT64_MAX, 0}, ChunkPlan{{}, 5, 1}}, 2, {});
  EXPECT_EQ(sat.skipped_bytes, UINT64_MAX);
}

TEST(ChunkPlanTest, SmallRules) {
  EXPECT_EQ(chunk_batch_size(0), 2u);
  EXPECT_EQ(chunk_batch_size(150), 200u);
  EXPECT_EQ(chunk_batch_size(UINT64_MAX), 200u);
  EXPECT_EQ(bundle_reader_count(5, 4), 1u);
  EXPECT_FALSE(check_tunnel_manifest_size("P2P", 1'945'601));
  EXPECT_EQ(check_tunnel_manifest_size("p2p", 1'945'601).error().message,
            "manifest too large for Tunnel Initiate: 1945601 bytes exceeds the safe 1945600 byte "
            "limit; use "
            "Shuttle for this folder or shorten path names");
  EXPECT_TRUE(check_tunnel_manifest_size("p2p", 1'945'600));
  EXPECT_TRUE(check_tunnel_manifest_size("r2", UINT64_MAX));
  EXPECT_EQ(outcome_checksum(1, false, std::string("x")), "x");
  EXPECT_EQ(outcome_checksum(1, true, std::string("x")), std::nullopt);
  EXPECT_EQ(outcome_checksum(2, false, std::string("x")), std::nullopt);
  auto delays = sealed_upload_retry_delays();
  EXPECT_EQ(delays.max_attempts(), 3u);
}

TEST(ChunkPlanTest, ConfirmedBytesOnlyGrow) {
  raise_confirmed_bytes(nullptr, 5);  // no counter: nothing
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(10);
  raise_confirmed_bytes(counter, 5);
  EXPECT_EQ(counter->load(), 10u);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([counter, t] {
      for (std::uint64_t v = 0; v < 1000; ++v) raise_confirmed_bytes(counter, v * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter->load(), 3999u);
}

}  // namespace
}  // namespace tarnbeck::transfer
