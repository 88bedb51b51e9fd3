// The transfer receiver's data-channel side: which transfers it offers, chunk streams bound to
// a transfer, streams that drop or stall, the frame budget a peer may hold, and frame heads it
// refuses before their payload. Direct-pack transfers are tested in
// transfer_receiver_side_pack_test.cc.
#include "core/datachannel/transfer_receiver_side.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/tcp_receiver.h"
#include "core/datachannel/transfer_receiver_side_test_support.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using transfer::testing::b3;
using transfer::testing::read_text;
using namespace side_test;

asio::awaitable<bool> put_piece(std::shared_ptr<StreamedChunkFrame> frame, Bytes piece) {
  co_await frame->put(piece);
  co_return true;
}

TEST_F(TransferReceiverSideTest, ATransferIsOfferedOnlyWhileLiveAndAnsweredWithAnOffer) {
  const std::string c = content();
  auto with_channel = initiate("dc", c, kChunk);
  with_channel.data_channel_supported = true;
  with_channel.sender_dc_addrs =
      std::vector<std::string>{"192.168.7.9:5000", "not an address", "[fd00::5]:6000"};
  ASSERT_TRUE(send(with_channel).success);
  ASSERT_TRUE(send(initiate("plain", c, kChunk)).success);

  auto dc = offered("dc");
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->initiator_peer_id, peer_a_.to_base58());
  EXPECT_EQ(dc->offered_connections, 3u);
  // The initiator is connected over loopback, so it runs here: this machine's addresses are
  // its own too.
  const std::vector<asio::ip::address> ips = {
      asio::ip::make_address("127.0.0.1"), asio::ip::make_address("10.77.0.1"),
      asio::ip::make_address("127.0.0.1"), asio::ip::make_address("192.168.7.9"),
      asio::ip::make_address("fd00::5")};
  EXPECT_EQ(dc->initiator_ips, ips);

  // A peer not connected over loopback gets none of this machine's addresses.
  auto from_b = initiate("dc-b", c, kChunk, "b.bin");
  from_b.data_channel_supported = true;
  ASSERT_TRUE(send(peer_b_, from_b).success);
  auto b = offered("dc-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->initiator_peer_id, peer_b_.to_base58());
  EXPECT_TRUE(b->initiator_ips.empty());

  EXPECT_FALSE(offered("plain")) << "answered without an offer";
  EXPECT_FALSE(offered("unknown"));
  ASSERT_TRUE(send(protocols::TransferCancel{"dc", std::nullopt}).success);
  EXPECT_FALSE(offered("dc")) << "no longer live";
}

TEST_F(TransferReceiverSideTest, ChunksOfABoundStreamCompleteTheTransfer) {
  const std::string c = content();
  const std::optional<tcp::endpoint> listening = listen_and_initiate("dc", c);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;

  // Two streams, as two connections of the offer would carry them; the second also holds a
  // chunk the transfer refuses (its index lies past the end).
  std::string first = *encode_data_stream_header({"dc", 0, 2});
  std::string second = *encode_data_stream_header({"dc", 1, 2});
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto piece = chunk("dc", c, kChunk, i);
    const DataFrame frame{i, std::move(piece.data), std::string(64, '0'), std::nullopt};
    (i % 2 == 0 ? first : second) += *encode_data_frame(frame);
  }
  EXPECT_EQ(testkit::run_on(io_, stream_test::exchange(server, first)),
            encode_data_channel_reply({true, std::nullopt, 2}));
  const std::string past_end =
      *encode_data_frame(DataFrame{9, Bytes(10), std::string(64, '0'), std::nullopt});
  const std::string answer = testkit::run_on(io_, stream_test::exchange(server, second + past_end));
  EXPECT_EQ(answer, encode_data_channel_reply({false, "chunk 9 failed: Invalid chunk index", 2}));

  // A third stream is taken (the offer was for three connections).
  EXPECT_EQ(
      testkit::run_on(io_, stream_test::exchange(server, *encode_data_stream_header({"dc", 2, 3}))),
      encode_data_channel_reply({true, std::nullopt, 0}));

  ASSERT_TRUE(send(complete("dc", b3(c))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), c);
}

// Chunk frames are written as their pieces arrive. A stream cut inside a frame, after pieces of
// it were written, leaves that chunk unrecorded and free: a later stream's copy records it.
TEST_F(TransferReceiverSideTest, AStreamCutMidFrameLeavesItsChunkUnrecorded) {
  const std::string c = content();
  const std::optional<tcp::endpoint> listening = listen_and_initiate("dc", c);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto piece = chunk("dc", c, kChunk, i);
    frames.push_back(*encode_data_frame(
        DataFrame{i, std::move(piece.data), std::string(64, '0'), std::nullopt}));
  }

  // Chunk 0 whole, then chunk 1 cut in the middle of its payload: no reply, chunk 0 recorded.
  const std::string cut =
      *encode_data_stream_header({"dc", 0, 3}) + frames[0] + frames[1].substr(0, 8 + kChunk / 2);
  EXPECT_EQ(testkit::run_on(io_, stream_test::exchange(server, cut)), "");
  auto state = receiver_->lookup_active_transfer("dc");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->received[0].load(), transfer::kChunkRecorded);
  EXPECT_EQ(state->received[1].load(), transfer::kChunkMissing);
  EXPECT_EQ(state->received_count.load(), 1u);

  const std::string rest =
      *encode_data_stream_header({"dc", 1, 3}) + frames[1] + frames[2] + frames[3];
  EXPECT_EQ(testkit::run_on(io_, stream_test::exchange(server, rest)),
            encode_data_channel_reply({true, std::nullopt, 3}));
  ASSERT_TRUE(send(complete("dc", b3(c))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), c);
}

// A stream that has claimed a chunk and never finishes it does not make another stream's copy
// count: that copy is left out of its stream's reply, so the sender sends it again once the
// holder has gone, and every chunk a reply acknowledged is on record when the transfer completes.
TEST_F(TransferReceiverSideTest, ACopyOfAChunkHeldByAnotherStreamIsNotAcknowledged) {
  const std::string c = content();
  const std::optional<tcp::endpoint> listening = listen_and_initiate("dc", c);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  std::vector<std::string> frames;
  std::vector<std::uint32_t> payload_lens;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto piece = chunk("dc", c, kChunk, i);
    payload_lens.push_back(static_cast<std::uint32_t>(piece.data.size()));
    frames.push_back(*encode_data_frame(
        DataFrame{i, std::move(piece.data), std::string(64, '0'), std::nullopt}));
  }
  auto state = receiver_->lookup_active_transfer("dc");
  ASSERT_TRUE(state);

  // The holder: chunk 0's frame, of which only the first half of the payload has come.
  std::shared_ptr<StreamedChunkFrame> holder =
      side_->stream_chunk("dc", DataFrameHead{0, payload_lens[0]});
  ASSERT_TRUE(holder);
  Bytes half(payload_lens[0] / 2, 0);
  auto put_half = [&]() -> asio::awaitable<bool> {
    co_await holder->put(half);
    co_return true;
  };
  testkit::run_on(io_, put_half());
  ASSERT_EQ(state->received[0].load(), transfer::kChunkClaimed);

  // The sender's own copy of chunk 0 arrives whole on another stream, beside chunk 1.
  EXPECT_EQ(
      testkit::run_on(io_, stream_test::exchange(server, *encode_data_stream_header({"dc", 0, 3}) +
                                                             frames[0] + frames[1])),
      encode_data_channel_reply({true, std::nullopt, 1}));

  // The holder goes away unfinished: chunk 0 is free again, and was never acknowledged.
  holder.reset();
  EXPECT_EQ(state->received[0].load(), transfer::kChunkMissing);
  EXPECT_EQ(state->received_count.load(), 1u);

  // Sent again, it is taken and counted; the transfer completes with the content sent.
  EXPECT_EQ(
      testkit::run_on(io_, stream_test::exchange(server, *encode_data_stream_header({"dc", 1, 3}) +
                                                             frames[0] + frames[2] + frames[3])),
      encode_data_channel_reply({true, std::nullopt, 3}));
  ASSERT_TRUE(send(complete("dc", b3(c))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), c);
}

// The offered connections are counted while they run. With all three running (each inside a
// chunk's payload) a fourth is refused; once one drops, as a network outage drops it, the sender
// opens it again and the transfer completes from what arrived.
TEST_F(TransferReceiverSideTest, AStreamThatDroppedIsOpenedAgain) {
  const std::string c = content();
  const std::optional<tcp::endpoint> listening = listen_and_initiate("dc", c);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  auto state = receiver_->lookup_active_transfer("dc");
  ASSERT_TRUE(state);
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto piece = chunk("dc", c, kChunk, i);
    frames.push_back(*encode_data_frame(
        DataFrame{i, std::move(piece.data), std::string(64, '0'), std::nullopt}));
  }
  const std::size_t head_and_half = 8 + kChunk / 2;

  // Three streams, each stopped inside the payload of a chunk of its own.
  std::vector<std::shared_ptr<tcp::socket>> running;
  for (std::uint32_t i = 0; i < 3; ++i) {
    running.push_back(testkit::run_on(
        io_, stream_test::open_stream(server, *encode_data_stream_header({"dc", i, 3}) +
                                                  frames[i].substr(0, head_and_half))));
  }
  ASSERT_TRUE(run_until(io_, [&] {
    const auto& flags = std::as_const(state->received);
    for (std::size_t i = 0; i < 3; ++i) {
      if (flags[i].load() != transfer::kChunkClaimed) return false;
    }
    return true;
  }));
  EXPECT_EQ(
      testkit::run_on(io_, stream_test::exchange(server, *encode_data_stream_header({"dc", 3, 3}))),
      "")
      << "a fourth stream beside the three offered";

  // The network drops the first stream: its chunk is free again, and so is its place.
  running[0]->close();
  ASSERT_TRUE(run_until(io_, [&] { return state->received[0].load() == transfer::kChunkMissing; }));
  EXPECT_EQ(
      testkit::run_on(io_, stream_test::exchange(server, *encode_data_stream_header({"dc", 0, 3}) +
                                                             frames[0] + frames[3])),
      encode_data_channel_reply({true, std::nullopt, 2}));

  // The two others finish what they began.
  for (std::uint32_t i = 1; i < 3; ++i) {
    const std::string rest = frames[i].substr(head_and_half);
    auto finish = [](std::shared_ptr<tcp::socket> s, std::string bytes) -> asio::awaitable<bool> {
      auto [ec, n] =
          co_await asio::async_write(*s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    ASSERT_TRUE(testkit::run_on(io_, finish(running[i], rest)));
    running[i]->shutdown(tcp::socket::shutdown_send);
  }
  ASSERT_TRUE(run_until(io_, [&] { return state->received_count.load() == 4; }));
  ASSERT_TRUE(send(complete("dc", b3(c))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), c);
}

// A hostile initiator opens its offered streams and sends frame heads only. Its streams hold no
// more than its share of the process budget (half of it), so another peer's chunk is answered
// while they wait; a frame read whole holds only its first piece before any of its payload; a
// stream that sends nothing for the idle time-out is dropped with its hold, and so is one whose
// transfer has ended.
TEST_F(TransferReceiverSideTest, AStalledPeerHoldsNoMoreThanItsShareOfTheBudget) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  testkit::LogCapture log;
  // Both peers are connected over loopback here.
  auto side = std::make_shared<TransferReceiverSide>(
      receiver_, [](std::string) { return ips_of(true); }, &this_machine);
  auto dc = budgeted(side);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  auto offer = [&](const protocols::TransferInitiate& base, const p2p::PeerId& from) {
    auto request = base;
    request.data_channel_supported = true;
    return send(from, request).success;
  };
  const std::string big(4 * kMiB, 'h');
  ASSERT_TRUE(offer(initiate("hostile", big, kMiB, "hostile.bin"), peer_a_));
  ASSERT_TRUE(offer(initiate("pack", big, kMiB, "pack"), peer_a_));
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"pack", 4}).success);
  const std::string c = content();
  ASSERT_TRUE(offer(initiate("honest", c, kChunk, "honest.bin"), peer_b_));
  std::vector<std::shared_ptr<tcp::socket>> hostile;
  auto heads_only = [&](const std::string& id, std::uint32_t connection, std::uint32_t index,
                        std::uint32_t len) {
    hostile.push_back(testkit::run_on(
        io_, stream_test::open_stream(server, *encode_data_stream_header({id, connection, 3}) +
                                                  *encode_data_frame_head(index, len))));
  };

  // A pack frame announced at 3 MiB, none of it sent: it holds its first piece, not 3 MiB.
  heads_only("pack", 0, 0, 3 * kMiB);
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) > 0; }));
  EXPECT_EQ(held_of(*dc), kPayloadReadPiece);
  hostile.back()->close();
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) == 0; }));

  // Chunk frames of 1 MiB, heads only, on all three streams: two pieces each, and the third
  // waits, as the peer's share (4 MiB) is taken.
  for (std::uint32_t i = 0; i < 3; ++i) heads_only("hostile", i, i, kMiB);
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) == 4 * kMiB; }));
  EXPECT_EQ(dc->frame_budget->peer_available(peer_a_.to_base58()), 0u);

  // The other peer's chunk is answered meanwhile.
  auto first = chunk("honest", c, kChunk, 0);
  std::optional<std::string> reply;
  asio::co_spawn(io_,
                 stream_test::exchange(
                     server, *encode_data_stream_header({"honest", 0, 3}) +
                                 *encode_data_frame(DataFrame{0, std::move(first.data),
                                                              std::string(64, '0'), std::nullopt})),
                 [&reply](std::exception_ptr, std::string got) { reply = std::move(got); });
  ASSERT_TRUE(run_until(io_, [&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, encode_data_channel_reply({true, std::nullopt, 1}));
  EXPECT_EQ(held_of(*dc), 4 * kMiB);

  // The stalled streams go: their holds go with them.
  for (auto& socket : hostile) socket->close();
  hostile.clear();
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) == 0; }));

  // A stream that sends nothing for the idle time-out is dropped.
  dc->idle_timeout = std::chrono::milliseconds(300);
  heads_only("hostile", 0, 0, kMiB);
  ASSERT_TRUE(run_until(io_, [&] {
    return held_of(*dc) == 0 &&
           !log.matching("Dropping a stream of transfer hostile: stream idle for 300 ms").empty();
  }));

  // A stream of a transfer that ends is dropped, however long its idle time-out.
  dc->idle_timeout = std::chrono::minutes(10);
  heads_only("hostile", 1, 1, kMiB);
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) > 0; }));
  ASSERT_TRUE(send(protocols::TransferCancel{"hostile", std::nullopt}).success);
  ASSERT_TRUE(run_until(io_, [&] {
    return held_of(*dc) == 0 &&
           !log.matching(
                   "Dropping a stream of transfer hostile: transfer hostile is no longer "
                   "live")
                .empty();
  }));
}

// A stream waiting in line for budget reads nothing, so only its stop can reach it: once its
// transfer ends it leaves the line at once, though the budget it waits for is still held.
TEST_F(TransferReceiverSideTest, AStreamWaitingForBudgetLeavesTheLineWhenItsTransferEnds) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  testkit::LogCapture log;
  auto dc = budgeted(side_);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  const std::string big(4 * kMiB, 'w');
  for (const std::string id : {"holding", "waiting"}) {
    auto request = initiate(id, big, kMiB, id + ".bin");
    request.data_channel_supported = true;
    ASSERT_TRUE(send(request).success);
  }
  std::vector<std::shared_ptr<tcp::socket>> streams;
  auto heads_only = [&](const std::string& id, std::uint32_t connection) {
    streams.push_back(testkit::run_on(
        io_, stream_test::open_stream(server, *encode_data_stream_header({id, connection, 3}) +
                                                  *encode_data_frame_head(connection, kMiB))));
  };
  // Two streams take the peer's whole share; a stream of its other transfer waits for it.
  heads_only("holding", 0);
  heads_only("holding", 1);
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) == 4 * kMiB; }));
  heads_only("waiting", 0);
  // Nothing is taken, even nothing, while another waits in line.
  ASSERT_TRUE(run_until(io_, [&] { return !dc->frame_budget->try_take(peer_a_.to_base58(), 0); }));
  ASSERT_TRUE(send(protocols::TransferCancel{"waiting", std::nullopt}).success);
  ASSERT_TRUE(run_until(io_, [&] {
    for (const std::string& line : log.matching("connection handler error")) {
      if (line.find("transfer waiting is no longer live") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(held_of(*dc), 4 * kMiB);

  for (auto& socket : streams) socket->close();
  ASSERT_TRUE(run_until(io_, [&] { return held_of(*dc) == 0; }));
}

// A chunk request for a chunk that a stream is reading waits for that stream: it is answered
// received once the stream has recorded the chunk, and refused once the stream has gone without
// it, so the sender sends it again. Either way a transfer whose every chunk was answered received
// completes with the content sent.
TEST_F(TransferReceiverSideTest,
       AChunkRequestForAChunkAStreamHoldsIsAnsweredWithTheStreamsOutcome) {
  const std::string c = content();
  struct Case {
    const char* name;
    bool stream_records;
  };
  for (const Case k : {Case{"the stream records the chunk", true},
                       Case{"the stream goes without recording it", false}}) {
    SCOPED_TRACE(k.name);
    const std::string id = k.stream_records ? "recorded" : "dropped";
    ASSERT_TRUE(send(initiate(id, c, kChunk, id + ".bin")).success);
    auto state = receiver_->lookup_active_transfer(id);
    ASSERT_TRUE(state);
    protocols::TransferChunk request = chunk(id, c, kChunk, 0);
    const Bytes payload = request.data;
    const auto half = static_cast<std::ptrdiff_t>(payload.size() / 2);

    std::shared_ptr<StreamedChunkFrame> holder =
        side_->stream_chunk(id, DataFrameHead{0, static_cast<std::uint32_t>(payload.size())});
    ASSERT_TRUE(holder);
    testkit::run_on(io_, put_piece(holder, Bytes(payload.begin(), payload.begin() + half)));
    ASSERT_EQ(state->received[0].load(), transfer::kChunkClaimed);

    std::optional<protocols::TransferResponse> answer;
    asio::co_spawn(
        io_, receiver_->dispatch(peer_a_, protocols::TransferRequest(std::move(request))),
        [&answer](std::exception_ptr, protocols::TransferResponse r) { answer = std::move(r); });
    ASSERT_TRUE(run_until(io_, [&] { return answer || state->claims.has_waiters(); }));
    EXPECT_FALSE(answer) << "answered while the stream still held the chunk";

    if (k.stream_records) {
      testkit::run_on(io_, put_piece(holder, Bytes(payload.begin() + half, payload.end())));
      auto recorded =
          testkit::run_on(io_, holder->finish(DataFrameTail{std::string(64, '0'), std::nullopt}));
      ASSERT_TRUE(recorded) << recorded.error().to_string();
      EXPECT_TRUE(*recorded);
    } else {
      holder.reset();
    }
    ASSERT_TRUE(run_until(io_, [&] { return answer.has_value(); }));
    if (k.stream_records) {
      EXPECT_TRUE(answer->success) << transfer::testing::error_of(*answer);
      EXPECT_EQ(answer->data,
                protocols::TransferResponseData(protocols::TransferChunkAck{0, true}));
    } else {
      EXPECT_FALSE(answer->success);
      EXPECT_EQ(transfer::testing::error_of(*answer),
                "Chunk 0 not received: the copy that held it was not recorded");
      EXPECT_EQ(state->received[0].load(), transfer::kChunkMissing);
      ASSERT_TRUE(send(chunk(id, c, kChunk, 0)).success);
    }
    for (std::uint32_t i = 1; i < 4; ++i) ASSERT_TRUE(send(chunk(id, c, kChunk, i)).success);
    const protocols::TransferResponse done = send(complete(id, b3(c)));
    ASSERT_TRUE(done.success) << transfer::testing::error_of(done);
    EXPECT_EQ(read_text(inbox() / (id + ".bin")), c);
  }
}

// A hostile initiator announces a frame the transfer cannot take, with a payload as long as the
// receiver allows (96 MiB here), and sends none of it: the refusal comes back from the head
// alone, so the receiver never waited for (or held) that payload. A frame it can take, after a
// good one, is read as before.
TEST_F(TransferReceiverSideTest, AFrameHeadTheTransferCannotTakeIsRefusedBeforeItsPayload) {
  const std::string c = content();
  const std::optional<tcp::endpoint> listening = listen_and_initiate("dc", c);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  auto direct = initiate("dp", std::string(2 * kChunk, 'x'), kChunk, "top");
  direct.data_channel_supported = true;
  ASSERT_TRUE(send(direct).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 2}).success);
  auto folder = initiate("pf", "xx", kChunk, "drop");
  folder.total_chunks = 0;
  folder.data_channel_supported = true;
  ASSERT_TRUE(send(folder).success);
  // Frames as large as 96 MiB pass the receiver's frame limit.
  config::TransferTuning tuning = receiver_->receiver_tuning();
  tuning.chunk_size = 128 * 1024 * 1024;
  receiver_->set_transfer_tuning(tuning);
  constexpr std::uint32_t kAnnounced = 96 * 1024 * 1024;

  auto first = chunk("dc", c, kChunk, 0);
  const std::string good =
      *encode_data_frame(DataFrame{0, std::move(first.data), std::string(64, '0'), std::nullopt});
  struct Case {
    const char* name;
    std::string transfer;
    std::string before;  // whole frames ahead of the refused head
    std::uint32_t index;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"an index past the file's chunks", "dc", good, 9,
       encode_data_channel_reply({false, "chunk 9 failed: Invalid chunk index", 1})},
      {"an index past a direct-pack transfer's packs", "dp", "", 2,
       encode_data_channel_reply(
           {false, "pack chunk 2 mark: Invalid pack chunk 2 for transfer dp (total_chunks=2)", 0})},
      {"a frame for a folder registered without chunks", "pf", "", 0,
       encode_data_channel_reply(
           {false, "pack chunk 0 unpack: Transfer pf has no staging directory for packs", 0})},
  };
  std::uint32_t connection = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string stream = *encode_data_stream_header({k.transfer, connection++, 3}) +
                               k.before + *encode_data_frame_head(k.index, kAnnounced);
    EXPECT_EQ(testkit::run_on(io_, stream_test::exchange(server, stream)), k.reply);
  }
  auto state = receiver_->lookup_active_transfer("dc");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->received[0].load(), transfer::kChunkRecorded);

  // A transfer gone by the time a frame comes takes none.
  ASSERT_TRUE(send(protocols::TransferCancel{"dc", std::nullopt}).success);
  EXPECT_EQ(side_->refuse_frame("dc", DataFrameHead{1, kChunk}),
            "chunk 1 failed: Transfer not found");
}

// Chunk frames read whole reach the receiver's chunk step itself: its errors keep their kinds
// (a chunk request's answer would have carried the text alone).
TEST_F(TransferReceiverSideTest, ChunksReadWholeKeepTheKindOfTheirError) {
  const std::string c = content();
  ASSERT_TRUE(send(initiate("dc", c, kChunk)).success);
  auto deliver = [&](std::string id, std::uint32_t index, std::size_t len) {
    return testkit::run_on(
        io_, side_->deliver_chunk(
                 std::move(id), DataFrame{index, Bytes(len), std::string(64, '0'), std::nullopt}));
  };
  struct Case {
    const char* name;
    Result<void> got;
    Errc code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an unknown transfer", deliver("nope", 0, 10), Errc::kNotFound, "Transfer not found"},
      {"an index past the end", deliver("dc", 9, 10), Errc::kInvalidInput, "Invalid chunk index"},
      {"more bytes than the chunk's range", deliver("dc", 3, kChunk), Errc::kInvalidInput,
       "Chunk 3 is 65536 bytes, more than its 100 byte range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.got);
    EXPECT_EQ(k.got.error().code, k.code);
    EXPECT_EQ(k.got.error().message, k.message);
  }
  auto whole = chunk("dc", c, kChunk, 1);
  EXPECT_TRUE(testkit::run_on(
      io_, side_->deliver_chunk(
               "dc", DataFrame{1, std::move(whole.data), std::string(64, '0'), std::nullopt})));
  EXPECT_EQ(receiver_->lookup_active_transfer("dc")->received[1].load(), transfer::kChunkRecorded);
}

}  // namespace
}  // namespace tarnbeck::datachannel
