// How one data-channel stream spends its byte budget, over a stream in memory.
#include "core/datachannel/data_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/datachannel/receiver_test_support.h"
#include "core/protocols/memory_stream_test_support.h"
#include "platform/large_buffer.h"

namespace tarnbeck::datachannel {
namespace {

using protocols::MemoryStream;
using protocols::run_now;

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

}  // namespace
}  // namespace tarnbeck::datachannel
