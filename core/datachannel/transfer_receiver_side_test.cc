#include "core/datachannel/transfer_receiver_side.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "core/datachannel/pack_unpack.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/tcp_receiver.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using transfer::testing::b3;
using transfer::testing::read_text;
using transfer::testing::ReceiverTest;

constexpr std::uint32_t kChunk = 65536;

asio::awaitable<std::vector<asio::ip::address>> ips_of(bool loopback) {
  std::vector<asio::ip::address> ips;
  if (loopback) ips.push_back(asio::ip::make_address("127.0.0.1"));
  co_return ips;
}

// The initiator's node connection is on loopback; no other peer is connected.
ConnectionIps loopback_for(std::string initiator) {
  return [initiator = std::move(initiator)](std::string peer) { return ips_of(peer == initiator); };
}

// Serves |io| until |done| holds, for at most two minutes; false when it never did.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

asio::awaitable<bool> put_piece(std::shared_ptr<StreamedChunkFrame> frame, Bytes piece) {
  co_await frame->put(piece);
  co_return true;
}

std::vector<asio::ip::address> this_machine() {
  return {asio::ip::make_address("10.77.0.1"), asio::ip::make_address("127.0.0.1")};
}

class TransferReceiverSideTest : public ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    receiver_->set_data_channel_offer(protocols::DataChannelOffer{{"10.0.0.1:4000"}, {}, 3, ""});
    side_ = std::make_shared<TransferReceiverSide>(receiver_, loopback_for(peer_a_.to_base58()),
                                                   &this_machine);
  }

  // The pool's threads post their results to io_ and may still be inside that post when the
  // awaiting test goes on: they end before io_ does (the last owner's reset joins them).
  void TearDown() override {
    listener_.reset();
    side_.reset();
    receiver_.reset();
    pool_.reset();
  }

  // The Initiate of a folder's files "top/a.txt", "top/sub/b" and "top/c" names them, as a
  // sender of a folder does.
  static protocols::TransferInitiate initiate_top_folder() {
    auto request = initiate("dp", "aaabbbbcc", kChunk, "top");
    request.bundle_manifest =
        R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4},{"path":"top/c","size":2}])";
    return request;
  }

  std::optional<OfferedTransfer> offered(std::string id) {
    return testkit::run_on(io_, side_->offered_transfer(std::move(id)));
  }

  // Starts a data-channel listener over this side (kept until the test ends) and initiates |id|
  // with |c| for the data channel; the listener's address, or none when either step failed.
  std::optional<tcp::endpoint> listen_and_initiate(const std::string& id, const std::string& c) {
    auto server = listen(std::make_shared<DataChannelReceiver>(side_));
    if (!server) return std::nullopt;
    auto request = initiate(id, c, kChunk);
    request.data_channel_supported = true;
    if (!send(request).success) return std::nullopt;
    return server;
  }

  // Starts a data-channel listener for |dc| (kept until the test ends); its loopback address, or
  // none when it could not start.
  std::optional<tcp::endpoint> listen(std::shared_ptr<DataChannelReceiver> dc) {
    auto started = start_tcp_data_channel_listener(io_.get_executor(), std::move(dc));
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return std::nullopt;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), started->address.port());
    listener_.emplace(std::move(*started));
    return server;
  }

  // A receiver whose streams share a frame budget of 8 MiB (4 MiB a peer) and never idle out.
  static std::shared_ptr<DataChannelReceiver> budgeted(std::shared_ptr<TransferReceiverSide> side) {
    auto dc = std::make_shared<DataChannelReceiver>(std::move(side));
    dc->frame_budget = std::make_shared<FrameBudget>(8 * 1024 * 1024);
    dc->idle_timeout = std::chrono::minutes(10);
    return dc;
  }

  static std::string content() {
    std::string c(3 * kChunk + 100, '\0');
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 % 251);
    return c;
  }

  asio::io_context io_;
  std::shared_ptr<TransferReceiverSide> side_;
  std::optional<TcpDataChannelListener> listener_;
};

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

// The budget taken now by the streams of |dc|.
std::uint64_t held_of(const DataChannelReceiver& dc) {
  return dc.frame_budget->capacity() - dc.frame_budget->available();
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

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

DataFrame pack_frame(std::uint32_t index, std::string bytes, std::string manifest) {
  return DataFrame{index, Bytes(bytes.begin(), bytes.end()), std::string(64, '0'),
                   std::move(manifest)};
}

TEST_F(TransferReceiverSideTest, PacksOfADirectPackTransferAreUnpackedAndComplete) {
  // The transfer's size is that of every file of its packs.
  ASSERT_TRUE(send(initiate_top_folder()).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 2}).success);
  auto deliver = [&](DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack("dp", std::move(frame)));
    return done ? "" : done.error().message;
  };
  const std::string first_manifest =
      R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4}])";
  const std::string second_manifest = R"([{"path":"top/c","size":2}])";

  ASSERT_EQ(deliver(pack_frame(0, "aaabbbb", first_manifest)), "");
  auto state = receiver_->lookup_active_transfer("dp");
  ASSERT_TRUE(state);
  EXPECT_EQ(read_text(state->temp_path / "top/a.txt"), "aaa");
  EXPECT_EQ(read_text(state->temp_path / "top/sub/b"), "bbbb");

  struct Case {
    const char* name;
    DataFrame frame;
    std::string error;  // empty: taken
  };
  const std::vector<Case> refused = {
      {"sizes that do not add up to the pack", pack_frame(1, "cc+", second_manifest),
       "pack chunk 1 unpack: Pack manifest consumed 2 bytes but chunk has 3 bytes"},
      {"an index past the transfer's packs", pack_frame(7, "cc", second_manifest),
       "pack chunk 7 mark: Invalid pack chunk 7 for transfer dp (total_chunks=2)"},
      {"a manifest that is not one", pack_frame(1, "cc", "{"),
       "pack chunk 1 unpack: Invalid pack manifest: "},
      {"a path leaving the staging directory", pack_frame(1, "cc", R"([{"path":"../c","size":2}])"),
       "pack chunk 1 unpack: "},
      {"a path half a million folders deep",
       pack_frame(1, "cc", R"([{"path":")" + repeated("a/", 500000) + R"(c","size":2}])"),
       "pack chunk 1 unpack: Bundle entry path longer than 4095 bytes (1000001): a/a/"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string got = deliver(r.frame);
    EXPECT_EQ(got.substr(0, r.error.size()), r.error) << got;
  }
  EXPECT_FALSE(fs::exists(state->temp_path.parent_path() / "c"));
  EXPECT_FALSE(fs::exists(state->temp_path / "a"));  // nothing of the deep path was made
  EXPECT_EQ(testkit::run_on(io_, side_->deliver_pack("nope", pack_frame(0, "cc", second_manifest)))
                .error()
                .message,
            "pack chunk 0 decrypt: Transfer nope not found");

  // A pack sent again is written again; the manifest of its first arrival is kept.
  ASSERT_EQ(deliver(pack_frame(0, "aaabbbb", first_manifest)), "");
  ASSERT_EQ(deliver(pack_frame(1, "cc", second_manifest)), "");
  {
    std::lock_guard lock(state->direct_pack_manifests.mu);
    EXPECT_EQ((*state->direct_pack_manifests.value)[0], first_manifest);
  }
  ASSERT_TRUE(send(complete("dp", b3("aaabbbbcc"))).success);
  EXPECT_EQ(read_text(inbox() / "top/a.txt"), "aaa");
  EXPECT_EQ(read_text(inbox() / "top/sub/b"), "bbbb");
  EXPECT_EQ(read_text(inbox() / "top/c"), "cc");
}

class RecordingProgress final : public transfer::ProgressSink {
 public:
  asio::awaitable<Result<void>> report(transfer::KvBody update) override {
    updates.push_back(std::move(update));
    co_return ok();
  }
  asio::awaitable<Result<void>> flush() override { co_return ok(); }
  std::vector<transfer::KvBody> updates;
};

TEST_F(TransferReceiverSideTest, APackRecordedForTheFirstTimeReportsTheTransfersProgress) {
  auto sink = std::make_shared<RecordingProgress>();
  receiver_->set_progress_sink(sink);
  ASSERT_TRUE(send(initiate_top_folder()).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 2}).success);
  auto deliver = [&](DataFrame frame) {
    auto done = testkit::run_on(io_, side_->deliver_pack("dp", std::move(frame)));
    ASSERT_TRUE(done) << done.error().message;
  };
  const std::string first = R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4}])";
  sink->updates.clear();

  deliver(pack_frame(0, "aaabbbb", first));
  ASSERT_EQ(sink->updates.size(), 1u);
  EXPECT_EQ(sink->updates[0].transfer_id, "dp");
  EXPECT_EQ(sink->updates[0].status, "transferring");
  EXPECT_EQ(sink->updates[0].completed_chunks, 1u);
  EXPECT_EQ(sink->updates[0].total_chunks, 2u);
  EXPECT_EQ(sink->updates[0].bytes_transferred, 7u);
  EXPECT_FALSE(sink->updates[0].error_message);

  // The same pack again moves nothing, so it reports nothing.
  deliver(pack_frame(0, "aaabbbb", first));
  EXPECT_EQ(sink->updates.size(), 1u);

  deliver(pack_frame(1, "cc", R"([{"path":"top/c","size":2}])"));
  ASSERT_EQ(sink->updates.size(), 2u);
  EXPECT_EQ(sink->updates[1].completed_chunks, 2u);
  EXPECT_EQ(sink->updates[1].bytes_transferred, 9u);
}

// The folders a transfer's packs make count against the disk space it was admitted with, as its
// bytes do: a pack naming a path thousands of folders deep (or thousands of folders) is refused
// once its folders would pass that space, and what it made counts as written. A folder of tiny
// files, each in a folder of its own, still comes whole: its Initiate named those folders.
TEST_F(TransferReceiverSideTest, TheFoldersOfPacksCountAgainstTheTransfersDiskSpace) {
  auto deliver = [&](const std::string& id, DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack(id, std::move(frame)));
    return done ? "" : done.error().message;
  };
  // How deep the chain of "d" folders below |dir| goes.
  auto depth_below = [](const fs::path& dir) {
    auto at = platform::ConfinedDir::open(dir);
    std::size_t depth = 0;
    while (at && at->entry_status("d")) {
      at = at->open_dir("d");
      ++depth;
    }
    return depth;
  };

  const std::string content(8192, 'x');
  auto hostile = initiate("deep", content, kChunk, "top");
  hostile.bundle_manifest = R"([{"path":"top/a","size":8192}])";
  ASSERT_TRUE(send(hostile).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"deep", 1}).success);
  auto state = receiver_->lookup_active_transfer("deep");
  ASSERT_TRUE(state);
  const std::uint64_t admitted = state->space_claim.bytes;
  const std::string deep = repeated("d/", 2000);
  const std::string got =
      deliver("deep", pack_frame(0, "", R"([{"path":")" + deep + R"(f","size":0}])"));
  EXPECT_NE(got.find("pack chunk 0 unpack: mkdir "), std::string::npos) << got;
  EXPECT_NE(got.find(fmt::format("DirectPack transfer deep would make more folders than the {} "
                                 "bytes it was admitted with hold",
                                 admitted)),
            std::string::npos)
      << got;
  const std::size_t made = depth_below(state->temp_path);
  EXPECT_GT(made, 0u);
  EXPECT_EQ(made, admitted / transfer::kFolderClaimBytes);
  EXPECT_EQ(state->staged_folder_bytes.load(), made * transfer::kFolderClaimBytes);
  EXPECT_LT(
      state->space_claim.outstanding(state->bytes_done.load() + state->staged_folder_bytes.load()),
      transfer::kFolderClaimBytes);
  // Wide instead of deep: the same.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i)
    wide += fmt::format(R"({}{{"path":"w{}/f","size":0}})", i ? "," : "", i);
  EXPECT_NE(deliver("deep", pack_frame(0, "", wide + "]")).find("would make more folders"),
            std::string::npos);
  EXPECT_EQ(state->staged_folder_bytes.load(), made * transfer::kFolderClaimBytes);
  ASSERT_TRUE(send(protocols::TransferCancel{"deep", std::nullopt}).success);
  EXPECT_FALSE(fs::exists(state->temp_path));

  // Forty files of one byte, each in a folder of its own: forty-one folders beside 40 bytes.
  std::string files = "[";
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    files += fmt::format(R"({}{{"path":"many/f{}/x","size":1}})", i ? "," : "", i);
    bytes += static_cast<char>('a' + i % 26);
  }
  files += "]";
  auto honest = initiate("many", bytes, kChunk, "many");
  honest.bundle_manifest = files;
  ASSERT_TRUE(send(honest).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"many", 1}).success);
  ASSERT_EQ(deliver("many", pack_frame(0, bytes, files)), "");
  auto many = receiver_->lookup_active_transfer("many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->staged_folder_bytes.load(), 41 * transfer::kFolderClaimBytes);
  ASSERT_TRUE(send(complete("many", b3(bytes))).success);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(read_text(inbox() / fmt::format("many/f{}/x", i)), std::string(1, bytes[i]));
  }
}

// The working directory is moved to |dir| while the object lives, so a write made relative to
// it shows up there.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(TransferReceiverSideTest, PacksLandOnlyBeneathTheStagingDirectoryOpenedForThem) {
  const fs::path cwd = dir_.path() / "cwd";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(cwd);
  fs::create_directories(outside / "sub");
  transfer::testing::write_text(outside / "victim", "keep");
  WorkingDirectory moved(cwd);
  auto deliver = [&](std::string id, DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack(std::move(id), std::move(frame)));
    return done ? "" : done.error().message;
  };

  // A transfer registered without chunks (a folder with no staging directory of its own) takes
  // no pack: nothing is written relative to the working directory or anywhere else.
  auto folder = initiate("pf", "xx", kChunk, "top");
  folder.total_chunks = 0;
  folder.data_channel_supported = true;
  ASSERT_TRUE(send(folder).success);
  EXPECT_EQ(deliver("pf", pack_frame(0, "xx", R"([{"path":"etc/cron.d/x","size":2}])")),
            "pack chunk 0 unpack: Transfer pf has no staging directory for packs");
  EXPECT_FALSE(fs::exists(cwd / "etc"));
  EXPECT_TRUE(!fs::exists(inbox()) || fs::is_empty(inbox()));

  // A DirectPack transfer writes beneath the directory it made and opened when switched on
  // (large enough for the four packs below to be a count it may announce).
  ASSERT_TRUE(send(initiate("dp", std::string(2 * kChunk, 'x'), kChunk, "top")).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 4}).success);
  auto state = receiver_->lookup_active_transfer("dp");
  ASSERT_TRUE(state);
  const fs::path staging = state->temp_path;
  ASSERT_EQ(deliver("dp", pack_frame(0, "aa", R"([{"path":"top/a","size":2}])")), "");

  // Links planted inside the staging tree are never written through: a folder swapped for a
  // link fails the pack, a file swapped for one is replaced by the pack's file.
  fs::create_directory_symlink(outside / "sub", staging / "top" / "sub");
  EXPECT_NE(deliver("dp", pack_frame(1, "bb", R"([{"path":"top/sub/b","size":2}])")), "");
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
  fs::create_symlink(outside / "victim", staging / "top" / "c");
  ASSERT_EQ(deliver("dp", pack_frame(2, "cc", R"([{"path":"top/c","size":2}])")), "");
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(staging / "top" / "c"));
  EXPECT_EQ(read_text(staging / "top" / "c"), "cc");

  // The staging directory itself swapped for a link: later packs still go to the directory that
  // was opened, never to where the link leads.
  fs::rename(staging, dir_.path() / "moved-staging");
  fs::create_directory_symlink(outside, staging);
  ASSERT_EQ(deliver("dp", pack_frame(3, "dd", R"([{"path":"top/d","size":2}])")), "");
  EXPECT_FALSE(fs::exists(outside / "top"));
  EXPECT_EQ(read_text(dir_.path() / "moved-staging" / "top" / "d"), "dd");
  EXPECT_FALSE(fs::exists(cwd / "top"));
}

// Holds every unpack into one directory at work until let go, or until half a minute has passed
// since the first (so a receiver that lets nothing else run meanwhile shows as a failure, not a
// hang).
class UnpackHold {
 public:
  explicit UnpackHold(fs::path dir) : dir_(std::move(dir)) {
    set_pack_unpack_hook_for_testing([this](const fs::path& shown) {
      if (shown != dir_) return;
      std::unique_lock lock(mu_);
      if (!deadline_) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      ++held_;
      cv_.wait_until(lock, *deadline_, [&] { return let_go_; });
      --held_;
    });
  }
  ~UnpackHold() {
    let_go();
    set_pack_unpack_hook_for_testing(nullptr);
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::size_t held_ = 0;
  bool let_go_ = false;
};

// The manifest of one pack of |files| empty files with long names beneath |top|, about 64 KiB.
std::string empty_files_manifest(const std::string& top, int files) {
  std::string out = "[";
  for (int i = 0; i < files; ++i) {
    if (i > 0) out += ",";
    out +=
        R"({"path":")" + top + "/" + std::string(200, 'f') + std::to_string(i) + R"(","size":0})";
  }
  return out + "]";
}

// A hostile initiator floods a direct-pack transfer with packs whose payload is empty and whose
// manifest is long, while their unpacking is held at work. Each of its frames is charged its task
// and its manifest, so its stream stops reading once its share of the budget (half of 8 MiB) is
// taken; and its packs take turns on the pool, one slot fewer than the pool has threads, so the
// other peer's chunk is written and answered meanwhile. Let go, every pack of the flood is
// handled.
TEST_F(TransferReceiverSideTest, AFloodOfEmptyPacksHoldsNoOtherPeersChunk) {
  auto side = std::make_shared<TransferReceiverSide>(
      receiver_, [](std::string) { return ips_of(true); }, &this_machine);
  auto dc = budgeted(side);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  auto flood = initiate("flood", std::string(2 * kChunk, 'x'), kChunk, "top");
  flood.data_channel_supported = true;
  ASSERT_TRUE(send(peer_a_, flood).success);
  ASSERT_TRUE(send(peer_a_, protocols::TransferEnableDirectPack{"flood", 1}).success);
  const std::string c = content();
  auto honest = initiate("honest", c, kChunk, "honest.bin");
  honest.data_channel_supported = true;
  ASSERT_TRUE(send(peer_b_, honest).success);
  auto state = receiver_->lookup_active_transfer("flood");
  ASSERT_TRUE(state);
  UnpackHold hold(state->temp_path);

  constexpr std::uint32_t kPacks = 32;
  const std::string manifest = empty_files_manifest("top", 300);
  const std::uint64_t charge = frame_tail_charge(static_cast<std::uint32_t>(manifest.size()));
  std::string packs = *encode_data_stream_header({"flood", 0, 3});
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    packs += *encode_data_frame(pack_frame(0, "", manifest));
  }
  std::optional<std::string> flooded;
  asio::co_spawn(io_, stream_test::exchange(server, packs),
                 [&flooded](std::exception_ptr, std::string got) { flooded = std::move(got); });
  const std::string attacker = peer_a_.to_base58();
  ASSERT_TRUE(run_until(io_, [&] {
    return hold.held() > 0 && dc->frame_budget->peer_available(attacker) < charge;
  })) << "the flood's frames hold no share of the budget";
  EXPECT_LE(held_of(*dc), dc->frame_budget->capacity() / 2);

  auto first = chunk("honest", c, kChunk, 0);
  std::optional<std::string> answered;
  asio::co_spawn(io_,
                 stream_test::exchange(
                     server, *encode_data_stream_header({"honest", 0, 3}) +
                                 *encode_data_frame(DataFrame{0, std::move(first.data),
                                                              std::string(64, '0'), std::nullopt})),
                 [&answered](std::exception_ptr, std::string got) { answered = std::move(got); });
  ASSERT_TRUE(run_until(io_, [&] { return answered.has_value(); }));
  EXPECT_GT(hold.held(), 0u) << "the other peer's chunk waited for the flood's unpacking";
  EXPECT_EQ(*answered, encode_data_channel_reply({true, std::nullopt, 1}));
  EXPECT_EQ(receiver_->lookup_active_transfer("honest")->received[0].load(),
            transfer::kChunkRecorded);
  EXPECT_LE(held_of(*dc), dc->frame_budget->capacity() / 2);
  EXPECT_FALSE(flooded);

  hold.let_go();
  ASSERT_TRUE(run_until(io_, [&] { return flooded.has_value(); }));
  EXPECT_EQ(*flooded, encode_data_channel_reply({true, std::nullopt, kPacks}));
  EXPECT_EQ(held_of(*dc), 0u);
}

// An honest peer's many small packs, over two streams beside a budget whose share holds two of
// them at once (each its payload, task and manifest): every pack waits its turn and the transfer
// completes with the files sent.
TEST_F(TransferReceiverSideTest, ManySmallPacksOfOnePeerCompleteWithinATightBudget) {
  constexpr std::uint32_t kPacks = 64;
  constexpr std::size_t kFile = 32 * 1024;
  std::vector<std::string> files;
  std::string all;
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    files.push_back(std::string(kFile, static_cast<char>('a' + i % 26)));
    all += files.back();
  }
  auto dc = std::make_shared<DataChannelReceiver>(side_);
  const std::string manifest_of_first = R"([{"path":"top/f0","size":32768}])";
  const std::uint64_t frame_charge =
      kFile + frame_tail_charge(static_cast<std::uint32_t>(manifest_of_first.size() + 1));
  dc->frame_budget = std::make_shared<FrameBudget>(4 * frame_charge, 2 * frame_charge);
  dc->idle_timeout = std::chrono::minutes(10);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  auto request = initiate("dp", all, kChunk, "top");
  request.data_channel_supported = true;
  ASSERT_TRUE(send(request).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", kPacks}).success);

  std::vector<std::string> streams = {*encode_data_stream_header({"dp", 0, 3}),
                                      *encode_data_stream_header({"dp", 1, 3})};
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    const std::string manifest =
        R"([{"path":"top/f)" + std::to_string(i) + R"(","size":)" + std::to_string(kFile) + "}]";
    streams[i % 2] += *encode_data_frame(pack_frame(i, files[i], manifest));
  }
  std::vector<std::optional<std::string>> replies(2);
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(
        io_, stream_test::exchange(*listening, streams[i]),
        [&replies, i](std::exception_ptr, std::string got) { replies[i] = std::move(got); });
  }
  ASSERT_TRUE(run_until(io_, [&] { return replies[0] && replies[1]; }));
  for (const auto& reply : replies) {
    EXPECT_EQ(*reply, encode_data_channel_reply({true, std::nullopt, kPacks / 2}));
  }
  const protocols::TransferResponse done = send(complete("dp", b3(all)));
  ASSERT_TRUE(done.success) << transfer::testing::error_of(done);
  for (std::uint32_t i = 0; i < kPacks; i += 21) {
    EXPECT_EQ(read_text(inbox() / "top" / ("f" + std::to_string(i))), files[i]) << i;
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
