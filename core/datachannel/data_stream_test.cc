// How one data-channel stream spends its byte budget, over a stream in memory.
#include "core/datachannel/data_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/datachannel/pool_turns.h"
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

std::string pack(std::uint32_t index, const std::string& payload, const std::string& manifest) {
  return *encode_data_frame_head(index, payload.size()) + payload +
         *encode_data_frame_tail(std::string(64, '0'), manifest);
}

// Serves |io| until |done| holds, for at most two minutes; false when it never did.
bool serve_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Pack frames whose payload is empty are charged their tasks and manifests all the same: a
// stream of such frames whose handling waits takes no more of them than its budgets hold, here
// its peer's share of the process budget (2 MiB of 4: the next frame waits for it before its
// manifest is read) or, beside a larger process budget, the stream's own (4 MiB: the next frame,
// read, waits to be handed over), and reads no further until they are handled. Then every frame
// is.
TEST(DataStreamTest, EmptyPacksAreChargedTheirTasksAndManifests) {
  constexpr std::uint32_t kManifest = 60 * 1024;
  constexpr std::uint32_t kFrames = 16;
  const std::uint64_t charge = frame_tail_charge(kManifest);
  struct Case {
    const char* name;
    std::uint64_t process_budget;
    std::size_t held_at_once;
    std::size_t charged;  // frames
  };
  for (const Case c : {Case{"the peer's share of the process budget", 4 << 20, 2, 2},
                       Case{"the stream's budget", 64 << 20, 4, 5}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto transfers = std::make_shared<stream_test::FakeTransfers>();
    transfers->hold_deliveries = true;
    auto budget = std::make_shared<FrameBudget>(c.process_budget);
    std::string bytes;
    for (std::uint32_t i = 0; i < kFrames; ++i) bytes += pack(i, "", std::string(kManifest, 'm'));
    MemoryStream s(bytes, 64 * 1024);
    StreamBounds bounds;
    bounds.peer = "12D3KooWFlood";
    const DataStreamHeader header{"t1", 0, 1};
    std::optional<Result<protocols::BulkResponse>> reply;
    asio::co_spawn(
        io, receive_data_frames(s, header, 1, transfers, budget, "read frame", bounds),
        [&reply](std::exception_ptr, Result<protocols::BulkResponse> r) { reply = std::move(r); });
    auto holding = [&] {
      std::lock_guard lock(transfers->mu);
      return transfers->holding.size();
    };
    ASSERT_TRUE(serve_until(io, [&] { return holding() >= c.held_at_once; }));
    io.poll();
    EXPECT_EQ(holding(), c.held_at_once);
    EXPECT_EQ(budget->capacity() - budget->available(), c.charged * charge);
    EXPECT_LT(s.consumed(), bytes.size()) << "the stream read on";
    ASSERT_TRUE(serve_until(io, [&] {
      transfers->release_held();
      return reply.has_value();
    }));
    ASSERT_TRUE(*reply) << reply->error().to_string();
    EXPECT_TRUE((*reply)->success);
    EXPECT_EQ((*reply)->chunks_received, kFrames);
    EXPECT_EQ(budget->available(), budget->capacity());
  }
}

// While the pool of the frames' work is over its limit, a stream reads no frame; once the pool is
// below it, the stream goes on.
TEST(DataStreamTest, AStreamReadsNoFrameWhileThePoolIsOverItsLimit) {
  asio::io_context io;
  BlockingPool pool(1, 1);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  pool.post_detached([gate] { gate.wait(); });
  ASSERT_TRUE(pool.over_limit());
  auto transfers = std::make_shared<stream_test::FakeTransfers>();
  transfers->pool = &pool;
  const std::string bytes = frame(0, "abc") + frame(1, "def");
  MemoryStream s(bytes);
  const DataStreamHeader header{"t1", 0, 1};
  std::optional<Result<protocols::BulkResponse>> reply;
  asio::co_spawn(
      io, receive_data_frames(s, header, 1, transfers, budget_of(*transfers), "read frame"),
      [&reply](std::exception_ptr, Result<protocols::BulkResponse> r) { reply = std::move(r); });
  io.poll();
  EXPECT_FALSE(reply);
  EXPECT_EQ(s.consumed(), 0u);
  EXPECT_TRUE(transfers->delivered.empty());
  go.set_value();
  ASSERT_TRUE(serve_until(io, [&] { return reply.has_value(); }));
  ASSERT_TRUE(*reply) << reply->error().to_string();
  EXPECT_TRUE((*reply)->success);
  EXPECT_EQ(transfers->delivered.size(), 2u);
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

// A frame a stream of |peer| reads, holding |bytes| of the budget, |brought| bytes of it come.
struct ReadFrame {
  std::string peer;
  std::shared_ptr<StreamStop> stop;
  FrameBudget::Hold hold;
  FrameBudget::Reading reading;
};

ReadFrame read_frame(asio::io_context& io, FrameBudget& budget, const std::string& peer,
                     std::uint64_t bytes, std::uint64_t brought) {
  ReadFrame f{peer, std::make_shared<StreamStop>(io.get_executor(), nullptr), {}, {}};
  auto taken = budget.try_take(peer, bytes, f.stop.get());
  EXPECT_TRUE(taken) << peer << " could not take " << bytes;
  if (taken) f.hold = std::move(*taken);
  f.reading = budget.start_reading(peer, f.stop, 0, bytes, 1, std::chrono::hours(1));
  f.stop->read_ended(brought);
  return f;
}

// While a peer that holds nothing waits, what the others keep leaves it a share: the floor gives
// way to the plain share (the capacity over one more than the peers), and of the frames kept
// above it, one a peer, the slowest go until that share is free, so that frames of four peers
// that each keep one (or their floor) never hold the whole budget. A waiter that holds some
// bytes already leaves each peer its one frame, as before.
TEST(FrameBudgetTest, WhatPeersKeepLeavesAPeerThatHoldsNothingItsShare) {
  constexpr std::uint64_t kMiB = kBudgetMiB;
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t waiter_holds;                      // taken before the others
    std::vector<std::vector<std::uint64_t>> frames;  // of each peer, in MiB
    std::set<std::pair<int, int>> give_way;          // (peer, frame)
  };
  const std::vector<Case> cases = {
      {"four peers each keep a frame above their share",
       512 * kMiB,
       0,
       {{128}, {128}, {128}, {128}},
       {{0, 0}}},
      {"four peers at their floor",
       256 * kMiB,
       0,
       {{8, 8, 8, 8, 8, 8, 8, 8},
        {8, 8, 8, 8, 8, 8, 8, 8},
        {8, 8, 8, 8, 8, 8, 8, 8},
        {8, 8, 8, 8, 8, 8, 8, 8}},
       {{0, 0},
        {0, 1},
        {0, 2},
        {1, 0},
        {1, 1},
        {1, 2},
        {2, 0},
        {2, 1},
        {2, 2},
        {3, 0},
        {3, 1},
        {3, 2}}},
      {"four peers each keep one frame of their floor",
       256 * kMiB,
       0,
       {{64}, {64}, {64}, {64}},
       {{0, 0}}},
      {"a waiter that holds some already", 512 * kMiB, 1, {{128}, {128}, {128}, {127}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto budget = std::make_shared<FrameBudget>(c.capacity);
    std::vector<ReadFrame> waiter_holds;
    if (c.waiter_holds > 0) {
      waiter_holds.push_back(read_frame(io, *budget, "waiter", c.waiter_holds * kMiB, 1));
    }
    std::vector<std::vector<ReadFrame>> peers(c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      for (std::size_t j = 0; j < c.frames[i].size(); ++j) {
        // The lower its place, the slower a frame has come.
        peers[i].push_back(read_frame(io, *budget, "peer-" + std::to_string(i),
                                      c.frames[i][j] * kMiB, (1 + 16 * i + j) * 1024));
      }
    }
    ASSERT_EQ(budget->available(), 0u);
    std::optional<Result<FrameBudget::Hold>> waited;
    asio::co_spawn(
        io, take_for(budget, "waiter", 8 * kMiB),
        [&waited](std::exception_ptr, Result<FrameBudget::Hold> r) { waited = std::move(r); });
    io.poll();
    ASSERT_FALSE(waited);

    const auto later = FrameBudget::Clock::now() + std::chrono::seconds(1);
    std::set<std::pair<int, int>> gave_way;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = 0; j < peers[i].size(); ++j) {
        ReadFrame& f = peers[i][j];
        if (auto verdict = budget->review(f.peer, *f.stop, later)) {
          EXPECT_NE(verdict->message.find("gives way to another peer"), std::string::npos)
              << verdict->message;
          gave_way.insert({static_cast<int>(i), static_cast<int>(j)});
        }
      }
    }
    EXPECT_EQ(gave_way, c.give_way);
    // The frames that give way go with their holds, as their streams would.
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = 0; j < peers[i].size(); ++j) {
        if (gave_way.contains({static_cast<int>(i), static_cast<int>(j)})) {
          peers[i][j] = ReadFrame{};
        } else {
          kept += peers[i][j].hold.count();
        }
      }
    }
    if (c.waiter_holds > 0) {
      EXPECT_FALSE(waited);
      continue;
    }
    EXPECT_LE(kept + c.capacity / (peers.size() + 2), c.capacity);
    ASSERT_TRUE(serve_until(io, [&] { return waited.has_value(); }));
    ASSERT_TRUE(*waited) << waited->error().to_string();
    EXPECT_EQ((*waited)->count(), 8 * kMiB);
  }
}

// A frame that holds its payload and waits for the rest of its charge never waits on frames that
// wait the same way: once all its peer holds is such frames', the oldest is served past the
// share, and once all every peer holds is, past the capacity (by that rest alone). Each peer's
// new frames wait behind them.
TEST(FrameBudgetTest, FramesWaitingForTheirRestNeverWaitOnOneAnother) {
  constexpr std::uint64_t kMiB = kBudgetMiB;
  struct Case {
    const char* name;
    std::uint64_t floor;
    std::vector<std::pair<std::string, std::uint64_t>> payloads;  // peer, MiB, in order
  };
  for (const Case& c :
       {Case{"one peer at its share", 4 * kMiB, {{"a", 16}, {"a", 16}}},
        Case{"three peers at the capacity", 16 * kMiB, {{"a", 32}, {"b", 21}, {"c", 11}}}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto budget = std::make_shared<FrameBudget>(64 * kMiB, c.floor);
    std::vector<FrameBudget::Hold> payloads;
    for (const auto& [peer, mib] : c.payloads) {
      auto h = budget->try_take(peer, mib * kMiB);
      ASSERT_TRUE(h) << peer;
      payloads.push_back(std::move(*h));
    }
    std::vector<std::optional<Result<FrameBudget::Hold>>> rests(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto ask = [](std::shared_ptr<FrameBudget> b, std::string peer,
                    std::uint64_t holding) -> asio::awaitable<Result<FrameBudget::Hold>> {
        co_return co_await b->take(peer, kMiB, nullptr, holding);
      };
      asio::co_spawn(io, ask(budget, c.payloads[i].first, payloads[i].count()),
                     [&rests, i](std::exception_ptr, Result<FrameBudget::Hold> r) {
                       rests[i] = std::move(r);
                     });
      io.poll();
    }
    // A new frame of the first peer goes behind its frames that finish.
    std::optional<Result<FrameBudget::Hold>> fresh;
    asio::co_spawn(
        io, take_for(budget, c.payloads[0].first, kMiB),
        [&fresh](std::exception_ptr, Result<FrameBudget::Hold> r) { fresh = std::move(r); });
    ASSERT_TRUE(serve_until(io, [&] { return rests[0].has_value(); }))
        << "the oldest never went on";
    ASSERT_TRUE(*rests[0]) << rests[0]->error().to_string();
    io.poll();
    for (std::size_t i = 1; i < rests.size(); ++i) EXPECT_FALSE(rests[i]) << i;
    EXPECT_FALSE(fresh);
    // Its frame done, the next goes on.
    payloads[0].release();
    rests[0].reset();
    ASSERT_TRUE(serve_until(io, [&] { return rests[1].has_value(); }));
    ASSERT_TRUE(*rests[1]) << rests[1]->error().to_string();
    payloads.clear();
    rests.clear();
    ASSERT_TRUE(serve_until(io, [&] { return fresh.has_value(); }));
    ASSERT_TRUE(*fresh) << fresh->error().to_string();
    fresh.reset();
    EXPECT_EQ(budget->available(), budget->capacity());
  }
}

// Turns on the pool go to the peers in rotation: a peer that queued five jobs before two others
// queued theirs gets its next turn, then each other peer gets one before its third, and so on: no
// peer waits for another's whole queue. A waiter that goes away gives its place to the next.
TEST(PoolTurnsTest, AFreedTurnGoesToTheNextPeerInRotation) {
  struct Case {
    std::size_t slots;
    std::vector<std::string> first;  // served at once
    std::vector<std::string> then;   // as turns come free, one by one
  };
  for (const Case& c : {Case{1, {"a1"}, {"a2", "b1", "c1", "a3", "b2", "a4", "a5"}},
                        Case{2, {"a1", "a2"}, {"a3", "b1", "c1", "a4", "b2", "a5"}}}) {
    SCOPED_TRACE(c.slots);
    asio::io_context io;
    PoolTurns turns(c.slots);
    std::vector<std::string> order;
    std::vector<PoolTurns::Turn> out;
    auto take_as = [&](const std::string& label) {
      asio::co_spawn(io, turns.take(label.substr(0, 1)),
                     [&order, &out, label](std::exception_ptr, Result<PoolTurns::Turn> t) {
                       ASSERT_TRUE(t);
                       order.push_back(label);
                       out.push_back(std::move(*t));
                     });
    };
    for (const char* label : {"a1", "a2", "a3", "a4", "a5", "b1", "c1"}) take_as(label);
    // A waiter that leaves before its turn.
    TaskHandle<PoolTurns::Turn> gone = spawn_task(io.get_executor(), turns.take("d"), "d");
    take_as("b2");
    io.poll();
    EXPECT_EQ(order, c.first);
    EXPECT_EQ(turns.waiting("d"), 1u);
    gone.abort();
    io.poll();
    EXPECT_EQ(turns.waiting("d"), 0u);
    for (const std::string& next : c.then) {
      ASSERT_FALSE(out.empty());
      out.erase(out.begin());
      io.poll();
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.back(), next);
    }
    out.clear();
    EXPECT_EQ(turns.out(), 0u);
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
