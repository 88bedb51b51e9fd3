// How one data-channel stream spends its byte budget, over a stream in memory.
#include "core/datachannel/data_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datachannel/receiver_test_support.h"
#include "core/protocols/memory_stream_test_support.h"
#include "platform/large_buffer.h"

namespace tarnbeck::datachannel {
namespace {

using protocols::MemoryStream;
using protocols::run_now;
namespace asio = boost::asio;

// The process budget of the streams of one test: one peer's share of it is the fake side's
// in-flight budget.
std::shared_ptr<FrameBudget> budget_of(ReceiverTransfers& transfers) {
  return std::make_shared<FrameBudget>(2 * transfers.inflight_budget());
}

std::string frame(std::uint32_t index, const std::string& payload) {
  return *encode_data_frame_head(index, payload.size()) + payload +
         *encode_data_frame_tail(std::string(64, '0'), std::nullopt);
}

// The fake transfer side allows 4 MiB in flight and 1 MiB frames. Over four offered connections
// a stream's budget is one frame: the next frame's bytes are read only once the frame before it
// has been handled, so the stream never holds two. Over one it may read ahead. The sender's
// header does not change that: one that announces a single connection (or none) while four were
// offered still gets a quarter.
TEST(DataStreamTest, AFramePastTheBudgetIsReadOnlyWhenTheBudgetHasRoom) {
  struct Case {
    std::uint32_t offered;
    std::uint32_t announced;
    bool reads_ahead;
  };
  for (const Case c : {Case{4, 4, false}, Case{1, 1, true}, Case{4, 1, false}, Case{4, 0, false},
                       Case{1, 4, true}}) {
    SCOPED_TRACE(testing::Message() << c.offered << " offered, " << c.announced << " announced");
    auto transfers = std::make_shared<stream_test::FakeTransfers>();
    transfers->yield_before_delivery = true;
    const std::size_t len = std::size_t{1} << 20;
    std::string bytes;
    for (std::uint32_t i = 0; i < 3; ++i) bytes += frame(i, std::string(len, char('a' + i)));
    MemoryStream s(bytes, 64 * 1024);
    const DataStreamHeader header{"t1", 0, c.announced};
    auto reply = run_now(
        receive_data_frames(s, header, c.offered, transfers, budget_of(*transfers), "read frame"));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_TRUE(reply->success);
    ASSERT_EQ(transfers->delivered.size(), 3u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      const auto& seen = transfers->noted_at_delivery[i];
      EXPECT_EQ(seen.count(i + 1) == 1, c.reads_ahead) << "chunk " << i;
    }
  }
}

// Frames read in pieces let their piece buffers go once read, and the next frame of any stream
// reads into the same memory: streams that read one frame after another keep one pair (each
// half as large as a frame's payload, at most 4 MiB) between them instead of a pair each to
// their end, and when the last stream ends nothing stays kept.
TEST(DataStreamTest, StreamsReadingInPiecesShareTheirPieceBuffers) {
  constexpr std::size_t kPiece = 4 * 1024 * 1024;
  constexpr std::size_t kPayload = kPiece + 300'000;
  constexpr std::size_t kPair = 2 * kPiece;
  auto transfers = std::make_shared<stream_test::FakeTransfers>();
  transfers->take_in_pieces = true;
  transfers->frame_limit = 2 * kPiece;
  {
    const platform::LargeBytesRecycling another_stream;
    ASSERT_EQ(platform::recycled_large_bytes(), 0u);
    for (std::uint32_t stream = 0; stream < 3; ++stream) {
      std::string bytes;
      for (std::uint32_t i = 0; i < 2; ++i) {
        bytes += frame(stream * 2 + i, std::string(kPayload, char('a' + stream)));
      }
      MemoryStream s(bytes, 1'000'000);
      auto reply = run_now(receive_data_frames(s, DataStreamHeader{"t1", stream, 3}, 3, transfers,
                                               budget_of(*transfers), "read frame"));
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_TRUE(reply->success);
      EXPECT_EQ(platform::recycled_large_bytes(), kPair) << "stream " << stream;
    }
  }
  EXPECT_EQ(platform::recycled_large_bytes(), 0u);
  ASSERT_EQ(transfers->delivered.size(), 6u);
  for (const auto& [id, f] : transfers->delivered) {
    EXPECT_EQ(f.payload.size(), kPayload) << f.chunk_index;
    EXPECT_EQ(f.payload.front(), std::uint8_t('a' + f.chunk_index / 2)) << f.chunk_index;
  }
}

constexpr std::uint64_t kBudgetMiB = 1024 * 1024;

// Takes frames of |frame| bytes for |peer| as long as they are free at once, as streams whose
// frames never finish would; the holds, kept.
std::vector<FrameBudget::Hold> take_all(FrameBudget& budget, const std::string& peer,
                                        std::uint64_t frame) {
  std::vector<FrameBudget::Hold> holds;
  while (auto h = budget.try_take(peer, frame)) holds.push_back(std::move(*h));
  return holds;
}

std::uint64_t total(const std::vector<FrameBudget::Hold>& holds) {
  std::uint64_t n = 0;
  for (const auto& h : holds) n += h.count();
  return n;
}

// Two peers whose 128 MiB frames never finish take all they can of a 1 GiB budget, one after
// the other; a third peer's chunk (two 64 KiB pieces) still finds its bytes, and each peer held
// no more than its share when it took them.
TEST(FrameBudgetTest, TwoPeersThatHoldAllTheyCanLeaveAThirdItsShare) {
  FrameBudget budget(1024 * kBudgetMiB);
  // Alone, a peer gets half; the next one the capacity over the two of them and one more.
  auto a = take_all(budget, "a", 128 * kBudgetMiB);
  EXPECT_EQ(total(a), 512 * kBudgetMiB);
  auto b = take_all(budget, "b", 128 * kBudgetMiB);
  EXPECT_EQ(total(b), 256 * kBudgetMiB);
  auto c = budget.try_take("c", 2 * 64 * 1024);
  ASSERT_TRUE(c) << "a third peer is kept out";
  // Now that three hold, a peer past its share (a quarter) takes nothing more until it is back
  // within it.
  EXPECT_EQ(budget.peer_available("a"), 0u);
  EXPECT_FALSE(budget.try_take("a", 1));
  a.clear();
  EXPECT_EQ(budget.peer_available("a"), 256 * kBudgetMiB);
  EXPECT_TRUE(budget.try_take("a", 128 * kBudgetMiB));
}

// The share over the number of peers holding: the capacity over one more than them, never below
// the floor, which is never more than half the capacity.
TEST(FrameBudgetTest, TheShareFollowsThePeersThatHold) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t floor;
    int holding;  // other peers holding one byte each
    std::uint64_t share;
  };
  for (const Case c : {Case{1024 * kBudgetMiB, kFrameShareFloor, 0, 512 * kBudgetMiB},
                       Case{1024 * kBudgetMiB, kFrameShareFloor, 1, 1024 * kBudgetMiB / 3},
                       Case{1024 * kBudgetMiB, kFrameShareFloor, 3, 1024 * kBudgetMiB / 5},
                       Case{1024 * kBudgetMiB, kFrameShareFloor, 20, kFrameShareFloor},
                       Case{8 * kBudgetMiB, kFrameShareFloor, 0, 4 * kBudgetMiB},
                       Case{8 * kBudgetMiB, kFrameShareFloor, 5, 4 * kBudgetMiB},
                       Case{8 * kBudgetMiB, kBudgetMiB, 5, 8 * kBudgetMiB / 7},
                       Case{8 * kBudgetMiB, kBudgetMiB, 9, kBudgetMiB}}) {
    SCOPED_TRACE(testing::Message()
                 << c.capacity << " bytes, floor " << c.floor << ", " << c.holding << " others");
    FrameBudget budget(c.capacity, c.floor);
    std::vector<FrameBudget::Hold> others;
    for (int i = 0; i < c.holding; ++i) {
      auto h = budget.try_take("other-" + std::to_string(i), 1);
      ASSERT_TRUE(h);
      others.push_back(std::move(*h));
    }
    EXPECT_EQ(budget.peer_share("me"), c.share);
    others.clear();
    EXPECT_EQ(budget.peer_share("me"), budget.capacity() / 2);
  }
}

asio::awaitable<Result<FrameBudget::Hold>> take_for(std::shared_ptr<FrameBudget> budget,
                                                    std::string peer, std::uint64_t bytes) {
  co_return co_await budget->take(peer, bytes);
}

// A peer waiting for its own share waits in its own line: another peer is served meanwhile, and
// the waiter is served once its peer's holds are let go. A peer holding nothing takes a frame
// larger than its share whole.
TEST(FrameBudgetTest, APeerWaitingForItsShareHoldsBackNoOtherPeer) {
  asio::io_context io;
  auto budget = std::make_shared<FrameBudget>(64 * kBudgetMiB, 4 * kBudgetMiB);
  auto a = take_all(*budget, "a", 8 * kBudgetMiB);
  ASSERT_EQ(total(a), 32 * kBudgetMiB);
  std::optional<Result<FrameBudget::Hold>> waited;
  asio::co_spawn(
      io, take_for(budget, "a", 8 * kBudgetMiB),
      [&waited](std::exception_ptr, Result<FrameBudget::Hold> r) { waited = std::move(r); });
  io.poll();
  EXPECT_FALSE(waited);
  // The other peer holds nothing: its frame of 24 MiB (more than its share now) is counted whole.
  EXPECT_EQ(budget->peer_share("b"), 64 * kBudgetMiB / 3);
  auto b = budget->try_take("b", 24 * kBudgetMiB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->count(), 24 * kBudgetMiB);
  EXPECT_FALSE(budget->try_take("a", 0)) << "a newcomer of a peer goes behind its line";
  b->release();
  a.clear();
  for (int i = 0; !waited && i < 12000; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waited) << "the waiter was never served";
  ASSERT_TRUE(*waited) << waited->error().to_string();
  EXPECT_EQ((*waited)->count(), 8 * kBudgetMiB);
  waited.reset();
  EXPECT_EQ(budget->available(), 64 * kBudgetMiB);
}

// A frame larger than its peer's share needs more room than the shares of the others leave: it
// is served before the later requests of other peers, which would otherwise take the bytes it
// waits for one after another. Once it is served they go on.
TEST(FrameBudgetTest, AFrameLargerThanItsPeersShareIsServedBeforeLaterRequestsOfOthers) {
  asio::io_context io;
  auto budget = std::make_shared<FrameBudget>(64 * kBudgetMiB, 4 * kBudgetMiB);
  auto a = take_all(*budget, "a", 8 * kBudgetMiB);
  ASSERT_EQ(total(a), 32 * kBudgetMiB);
  std::optional<Result<FrameBudget::Hold>> large;
  asio::co_spawn(
      io, take_for(budget, "b", 40 * kBudgetMiB),
      [&large](std::exception_ptr, Result<FrameBudget::Hold> r) { large = std::move(r); });
  io.poll();
  ASSERT_FALSE(large);
  EXPECT_GT(40 * kBudgetMiB, budget->peer_share("b"));
  EXPECT_FALSE(budget->try_take("c", kBudgetMiB)) << "a later request took the waiter's bytes";
  a.pop_back();
  EXPECT_FALSE(budget->try_take("c", kBudgetMiB));
  a.clear();
  for (int i = 0; !large && i < 12000; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(large) << "the large frame was never served";
  ASSERT_TRUE(*large) << large->error().to_string();
  EXPECT_EQ((*large)->count(), 40 * kBudgetMiB);
  EXPECT_TRUE(budget->try_take("c", kBudgetMiB));
}

}  // namespace
}  // namespace tarnbeck::datachannel
