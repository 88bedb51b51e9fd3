#include "core/datachannel/tcp_receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/async/notify.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/wire_format.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using stream_test::FakeTransfers;

OfferedTransfer from(const char* ip, std::uint32_t count) {
  return OfferedTransfer{"12D3KooWInitiator", {asio::ip::make_address(ip)}, count};
}

std::string header(const std::string& id, std::uint32_t index = 0, std::uint32_t count = 1) {
  auto h = encode_data_stream_header({id, index, count});
  EXPECT_TRUE(h);
  return *h;
}

DataFrame chunk(std::uint32_t index, std::string payload) {
  return DataFrame{index, Bytes(payload.begin(), payload.end()),
                   std::string(64, static_cast<char>('a' + index % 26)), std::nullopt};
}

std::string frames(const std::vector<DataFrame>& list) {
  std::string out;
  for (const auto& f : list) {
    auto bytes = encode_data_frame(f);
    EXPECT_TRUE(bytes);
    out += *bytes;
  }
  return out;
}

class TcpReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfers_ = std::make_shared<FakeTransfers>();
    auto started = start_tcp_data_channel_listener(
        io_.get_executor(), std::make_shared<DataChannelReceiver>(transfers_));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_TRUE(started->address.address().is_unspecified());
    server_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), started->address.port());
    listener_.emplace(std::move(*started));
  }

  std::string send(std::string bytes) {
    std::string got = testkit::run_on(io_, stream_test::exchange(server_, std::move(bytes)));
    io_.poll();
    return got;
  }

  // Sends each of |streams| on a connection of its own, all at once, and returns their replies.
  // Whenever nothing else can move on, the frames waiting in delivery are let go.
  std::vector<std::string> send_together(std::vector<std::string> streams) {
    std::vector<std::string> replies(streams.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      asio::co_spawn(io_, stream_test::exchange(server_, std::move(streams[i])),
                     [&replies, &done, i](std::exception_ptr e, std::string got) {
                       if (e) std::rethrow_exception(e);
                       replies[i] = std::move(got);
                       ++done;
                     });
    }
    while (done < replies.size()) {
      if (io_.poll() == 0) transfers_->release_held();
    }
    return replies;
  }

  testkit::LogCapture log_;
  asio::io_context io_;
  std::shared_ptr<FakeTransfers> transfers_;
  std::optional<TcpDataChannelListener> listener_;
  tcp::endpoint server_;
};

std::string handler_error(const std::string& text) {
  return "[TcpDataChannel] connection handler error: " + text;
}

TEST_F(TcpReceiverTest, StreamsNotBoundToALiveTransferAreClosedUnanswered) {
  transfers_->offered["t-near"] = from("127.0.0.1", 8);
  transfers_->offered["t-far"] = from("10.9.9.9", 8);
  const std::string two_chunks = frames({chunk(0, "zero"), chunk(1, "one")});
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;
    std::string stream_failure;  // told to the transfer, when it gets that far
  };
  const std::vector<Case> cases = {
      {"bad magic", "DATB" + header("t-near").substr(4) + two_chunks,
       "tcp handshake: bad data-channel magic", ""},
      {"closed before any byte", "", "tcp handshake: early eof", ""},
      {"header cut short", header("t-near").substr(0, 10), "tcp handshake: early eof", ""},
      {"unknown transfer", header("nope") + two_chunks,
       "tcp stream refused: transfer nope is not offered", ""},
      {"not from the initiator's addresses", header("t-far") + two_chunks,
       "tcp stream refused: address 127.0.0.1 is not the initiator's of transfer t-far", ""},
      {"bound, but a frame cut inside its index", header("t-near") + std::string(2, '\0'),
       "tcp read frame: partial frame", "tcp read frame: partial frame"},
      {"bound, but a frame too large for the receiver",
       header("t-near") + frames({chunk(0, std::string((1 << 20) + 1, 'x'))}),
       "tcp read frame: chunk too large", "tcp read frame: chunk too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfers_->failed.clear();
    const std::size_t logged_before = log_.matching(handler_error(c.logged)).size();
    EXPECT_EQ(send(c.bytes), "");
    EXPECT_EQ(log_.matching(handler_error(c.logged)).size(), logged_before + 1)
        << handler_error(c.logged);
    EXPECT_TRUE(transfers_->delivered.empty());
    if (c.stream_failure.empty()) {
      EXPECT_TRUE(transfers_->failed.empty());
    } else {
      ASSERT_EQ(transfers_->failed.size(), 1u);
      EXPECT_EQ(transfers_->failed[0].second, c.stream_failure);
    }
  }
  EXPECT_TRUE(log_.matching("[TcpDataChannel] connection done").empty());
}

TEST_F(TcpReceiverTest, BoundStreamIsAnsweredAndItsFramesReachTheTransfer) {
  transfers_->offered["t1"] = from("127.0.0.1", 2);
  const std::vector<DataFrame> sent = {chunk(7, "seven"), chunk(3, std::string(300000, 'q')),
                                       chunk(4, "")};
  const std::string got = send(header("t1", 1, 2) + frames(sent));
  EXPECT_EQ(got, encode_data_channel_reply({true, std::nullopt, 3}));
  ASSERT_EQ(transfers_->delivered.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(transfers_->delivered[i].first, "t1");
    EXPECT_EQ(transfers_->delivered[i].second, sent[i]);
  }
  EXPECT_EQ(transfers_->bytes_noted[3], 300000u);
  EXPECT_TRUE(transfers_->failed.empty());
  EXPECT_EQ(log_.matching("[TcpDataChannel] connection 1/2 for transfer t1").size(), 1u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] connection done: 3 chunks for t1").size(), 1u);

  // A stream with no frames is answered too.
  EXPECT_EQ(send(header("t1", 0, 2)), encode_data_channel_reply({true, std::nullopt, 0}));
}

TEST_F(TcpReceiverTest, FramesAreHandledWhileLaterOnesAreRead) {
  // Chunk 0 is handed on only after chunk 1 was: a reader that waited for each frame's handling
  // before reading the next would never answer.
  transfers_->offered["t1"] = from("127.0.0.1", 1);
  transfers_->hold = 0;
  const std::string got = send(header("t1") + frames({chunk(0, "first"), chunk(1, "second")}));
  EXPECT_EQ(got, encode_data_channel_reply({true, std::nullopt, 2}));
  std::vector<std::uint32_t> order;
  for (const auto& d : transfers_->delivered) order.push_back(d.second.chunk_index);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0}));
}

// The offer bounds the streams running at once: while two run (their chunks held in delivery) a
// third is closed unanswered; once they have ended their places are free again.
TEST_F(TcpReceiverTest, StreamsBeyondTheOfferedCountAreClosedUnanswered) {
  transfers_->offered["t1"] = from("127.0.0.1", 2);
  auto stream = [](std::uint32_t index) {
    return header("t1", index, 2) + frames({chunk(index, "x")});
  };
  const std::string answered = encode_data_channel_reply({true, std::nullopt, 1});
  transfers_->hold_deliveries = true;
  std::vector<std::string> replies(2);
  std::size_t done = 0;
  for (std::uint32_t i = 0; i < 2; ++i) {
    asio::co_spawn(io_, stream_test::exchange(server_, stream(i)),
                   [&replies, &done, i](std::exception_ptr e, std::string got) {
                     if (e) std::rethrow_exception(e);
                     replies[i] = std::move(got);
                     ++done;
                   });
  }
  auto holding = [&] {
    std::lock_guard lock(transfers_->mu);
    return transfers_->holding.size();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (holding() < 2 && std::chrono::steady_clock::now() < give_up) {
    io_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(holding(), 2u) << "both streams delivering";
  EXPECT_EQ(send(stream(2)), "");
  transfers_->hold_deliveries = false;
  while (done < 2) {
    if (io_.poll() == 0) transfers_->release_held();
  }
  EXPECT_EQ(replies, std::vector<std::string>(2, answered));
  EXPECT_EQ(transfers_->delivered.size(), 2u);
  EXPECT_EQ(
      log_.matching(handler_error(
                        "tcp stream refused: transfer t1 already has its 2 offered connections"))
          .size(),
      1u);
  // Both ended: two more are taken, one after the other.
  EXPECT_EQ(send(stream(2)), answered);
  EXPECT_EQ(send(stream(3)), answered);
}

// Anyone who shares the initiator's address and knows the transfer id may open a connection that
// names a running stream's index. A live stream (here its frame waits on the receiver's
// handling) is not cut: the second connection is closed unanswered, again and again, and the
// first stream's reply still comes.
TEST_F(TcpReceiverTest, AConnectionNamingALiveStreamsIndexDoesNotCutIt) {
  transfers_->offered["t1"] = from("127.0.0.1", 1);
  transfers_->hold_deliveries = true;
  std::optional<std::string> reply;
  asio::co_spawn(io_, stream_test::exchange(server_, header("t1", 0, 1) + frames({chunk(0, "x")})),
                 [&reply](std::exception_ptr e, std::string got) {
                   if (e) std::rethrow_exception(e);
                   reply = std::move(got);
                 });
  auto holding = [&] {
    std::lock_guard lock(transfers_->mu);
    return transfers_->holding.size();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (holding() < 1 && std::chrono::steady_clock::now() < give_up) {
    io_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(holding(), 1u) << "the stream delivering";
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(send(header("t1", 0, 1)), "");
  }
  EXPECT_EQ(log_.matching(handler_error(
                              "tcp stream refused: connection 0 of transfer t1 is still receiving"))
                .size(),
            5u);
  transfers_->hold_deliveries = false;
  while (!reply) {
    if (io_.poll() == 0) transfers_->release_held();
  }
  EXPECT_EQ(*reply, encode_data_channel_reply({true, std::nullopt, 1}));
  ASSERT_EQ(transfers_->delivered.size(), 1u);
  EXPECT_EQ(transfers_->delivered[0].second.chunk_index, 0u);
}

// The sender whose network dropped a stream without a word to the receiver opens the connection
// again: once the old stream's read has waited the admission's silence for a byte, the new one
// takes its place and is answered, and the old one is closed.
TEST(TcpReceiverReopenTest, AConnectionOpenedAgainReplacesAStreamThatWentSilent) {
  testkit::LogCapture log;
  asio::io_context io;
  auto transfers = std::make_shared<FakeTransfers>();
  transfers->offered["t1"] = from("127.0.0.1", 1);
  auto receiver = std::make_shared<DataChannelReceiver>(transfers);
  receiver->admission = StreamAdmission(std::chrono::milliseconds(200));
  auto started = start_tcp_data_channel_listener(io.get_executor(), receiver);
  ASSERT_TRUE(started) << started.error().to_string();
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), started->address.port());
  // Half a frame, and then nothing: the sender's side of it is gone.
  const std::string frame = frames({chunk(0, std::string(1000, 'z'))});
  std::optional<std::string> old_reply;
  asio::co_spawn(io,
                 stream_test::exchange(server, header("t1", 0, 1) + frame.substr(0, 500),
                                       /*end_sending=*/false),
                 [&old_reply](std::exception_ptr e, std::string got) {
                   if (e) std::rethrow_exception(e);
                   old_reply = std::move(got);
                 });
  const std::string answered = encode_data_channel_reply({true, std::nullopt, 1});
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (got != answered && std::chrono::steady_clock::now() < give_up) {
    got = testkit::run_on(io, stream_test::exchange(server, header("t1", 0, 1) + frame));
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, answered);
  while (!old_reply && std::chrono::steady_clock::now() < give_up) {
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(old_reply) << "the old stream was not closed";
  EXPECT_EQ(*old_reply, "");
  EXPECT_FALSE(log.matching("connection 0 was opened again").empty());
  ASSERT_EQ(transfers->delivered.size(), 1u);
}

TEST_F(TcpReceiverTest, AFailedFrameStopsTheReadingAndIsTheReplysError) {
  // Frames are handled while later ones are read, so frames after the failed one may still be
  // handled before its failure stops the reading; the reply counts exactly those handled.
  struct Case {
    const char* name;
    std::vector<DataFrame> frames;
    std::string error;
  };
  DataFrame pack = chunk(5, "packbytes");
  pack.manifest = R"([{"path":"a.txt","size":9}])";
  const std::vector<Case> cases = {
      {"the transfer refuses a chunk",
       {chunk(0, "a"), chunk(1, "b"), chunk(2, "c")},
       "chunk 1 failed: disk full"},
      {"the transfer refuses a pack",
       {chunk(0, "a"), pack, chunk(2, "c")},
       "pack chunk 5 unpack: no room"},
  };
  transfers_->refuse[1] = "disk full";
  transfers_->refuse[5] = "pack chunk 5 unpack: no room";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(n++);
    transfers_->offered[id] = from("127.0.0.1", 1);
    transfers_->delivered.clear();
    transfers_->failed.clear();
    const std::string got = send(header(id) + frames(c.frames));
    std::set<std::uint32_t> handled;
    for (const auto& d : transfers_->delivered) handled.insert(d.second.chunk_index);
    EXPECT_TRUE(handled.contains(0));
    EXPECT_FALSE(handled.contains(c.frames[1].chunk_index));
    const auto count = static_cast<std::uint32_t>(transfers_->delivered.size());
    EXPECT_EQ(got, encode_data_channel_reply({false, c.error, count}));
    ASSERT_EQ(transfers_->failed.size(), 1u);
    EXPECT_EQ(transfers_->failed[0], std::make_pair(id, c.error));
    EXPECT_EQ(log_.matching("[DataChannel] Chunk handler failed: " + c.error).size(), 1u);
  }
}

// A frame refused on its head leaves the rest of the stream unread; the sender, still sending
// it, reads the refusal all the same.
TEST_F(TcpReceiverTest, ARefusalOnAFrameHeadReachesASenderThatIsStillSending) {
  transfers_->offered["th"] = from("127.0.0.1", 1);
  transfers_->refuse_heads[0] = "chunk 0 failed: Invalid chunk index";
  const std::string payload(transfers_->max_frame_len(), 'r');
  std::vector<DataFrame> many;
  for (std::uint32_t i = 0; i < 16; ++i) many.push_back(chunk(i, payload));
  const std::string got = send(header("th", 0, 1) + frames(std::move(many)));
  EXPECT_EQ(got, encode_data_channel_reply({false, "chunk 0 failed: Invalid chunk index", 0}));
  EXPECT_TRUE(transfers_->delivered.empty());
}

// Sixteen streams of one transfer may each hold one whole frame of their own (the in-flight
// budget of 4 MiB over 16 offered connections is less than one 1 MiB frame), yet between them
// they hold no more than the 4 MiB: the others wait for the process's budget before they read.
TEST_F(TcpReceiverTest, StreamsTogetherHoldNoMoreThanTheProcessBudget) {
  constexpr std::uint32_t kStreams = 16;
  transfers_->offered["t16"] = from("127.0.0.1", kStreams);
  transfers_->hold_deliveries = true;
  const std::string payload(transfers_->max_frame_len(), 'p');
  std::vector<std::string> streams;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    streams.push_back(header("t16", i, kStreams) +
                      frames({chunk(2 * i, payload), chunk(2 * i + 1, payload)}));
  }
  const std::vector<std::string> replies = send_together(std::move(streams));
  EXPECT_GT(transfers_->most_held_bytes, 0u);
  EXPECT_LE(transfers_->most_held_bytes, transfers_->inflight_budget());
  for (const std::string& r : replies) {
    EXPECT_EQ(r, encode_data_channel_reply({true, std::nullopt, 2}));
  }
  EXPECT_EQ(transfers_->delivered.size(), 2 * kStreams);
}

// A frame read in pieces holds a pair of 4 MiB piece buffers, more than the whole 4 MiB budget:
// while one stream's frame is being read in pieces, the other streams wait before theirs.
TEST_F(TcpReceiverTest, PieceBuffersAreDrawnFromTheProcessBudget) {
  constexpr std::uint32_t kStreams = 4;
  transfers_->offered["tp"] = from("127.0.0.1", kStreams);
  transfers_->take_in_pieces = true;
  transfers_->hold_deliveries = true;
  const std::string payload(transfers_->max_frame_len(), 'q');
  std::vector<std::string> streams;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    streams.push_back(header("tp", i, kStreams) + frames({chunk(i, payload)}));
  }
  const std::vector<std::string> replies = send_together(std::move(streams));
  EXPECT_EQ(transfers_->most_reading_in_pieces, 1u);
  for (const std::string& r : replies) {
    EXPECT_EQ(r, encode_data_channel_reply({true, std::nullopt, 1}));
  }
  EXPECT_EQ(transfers_->delivered.size(), kStreams);
}

// Connects to |server|, writes |first| and then one byte every |every| until a write fails (the
// receiver has closed the stream) or |done| is set.
asio::awaitable<void> trickle(tcp::endpoint server, std::string first,
                              std::chrono::milliseconds every, std::shared_ptr<bool> done) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto [wec, n] =
      co_await asio::async_write(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  asio::steady_timer pause(s.get_executor());
  const char one = 'x';
  while (!*done) {
    pause.expires_after(every);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [e, m] =
        co_await asio::async_write(s, asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
  }
}

// A sender that sends a byte every 20 ms never leaves a read waiting for its idle time-out, yet
// its frame comes far slower than the frame rate: the stream is dropped with what it holds,
// whether the frame is read whole (after its first piece, holding its whole length) or in pieces.
TEST(TcpReceiverTrickleTest, AFrameThatOnlyTricklesIsDroppedWithItsHolds) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  testkit::LogCapture log;
  asio::io_context io;
  auto transfers = std::make_shared<FakeTransfers>();
  transfers->frame_limit = 4 * kMiB;
  auto receiver = std::make_shared<DataChannelReceiver>(transfers);
  receiver->idle_timeout = std::chrono::minutes(10);
  receiver->frame_rate_grace = std::chrono::milliseconds(300);
  receiver->min_frame_rate = kMiB;
  auto started = start_tcp_data_channel_listener(io.get_executor(), receiver);
  ASSERT_TRUE(started) << started.error().to_string();
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), started->address.port());
  auto held = [&] {
    return receiver->frame_budget->capacity() - receiver->frame_budget->available();
  };
  auto run_until = [&io](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  struct Case {
    const char* name;
    bool in_pieces;
    std::string first;  // what comes before the trickle
    std::uint64_t holding;
  };
  const std::string head = *encode_data_frame_head(0, 4 * kMiB);
  const std::vector<Case> cases = {
      {"read whole, past its first piece", false, head + std::string(kMiB + 1, 'w'), 4 * kMiB},
      {"read in pieces", true, head, 4 * kMiB},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "trickle-" + std::to_string(n++);
    transfers->offered[id] = from("127.0.0.1", 1);
    transfers->take_in_pieces = c.in_pieces;
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, trickle(server, header(id) + c.first, std::chrono::milliseconds(20), done),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    ASSERT_TRUE(run_until([&] { return held() == c.holding; })) << "held " << held();
    const std::string dropped =
        "Dropping a stream of transfer " + id + ": frame 0 below 1048576 bytes/s";
    ASSERT_TRUE(run_until([&] { return held() == 0 && !log.matching(dropped).empty(); }))
        << "held " << held();
    *done = true;
    EXPECT_TRUE(log.matching("stream idle for").empty());
  }
  EXPECT_TRUE(transfers->delivered.empty());
  started->accept_task = TaskHandle<void>();
  io.run_for(std::chrono::milliseconds(100));
}

// A frame read whole that waits in line for the rest of its budget, after its first piece, is
// not held to the frame rate while it waits: once the frame before it is handled it is read to
// its end and answered. (A trickling stream on a receiver of its own, started once the frame
// waits, tells when the frame has waited longer than the rate would allow.)
TEST(TcpReceiverTrickleTest, AFrameWaitingForItsBudgetIsNotHeldToTheRate) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  testkit::LogCapture log;
  asio::io_context io;
  auto transfers = std::make_shared<FakeTransfers>();
  transfers->frame_limit = 7 * kMiB;
  transfers->hold_deliveries = true;
  transfers->offered["hold"] =
      OfferedTransfer{"12D3KooWHolder", {asio::ip::make_address("127.0.0.1")}, 1};
  transfers->offered["wait"] =
      OfferedTransfer{"12D3KooWWaiter", {asio::ip::make_address("127.0.0.1")}, 1};
  transfers->offered["clock"] = from("127.0.0.1", 1);
  auto limited = [&transfers] {
    auto r = std::make_shared<DataChannelReceiver>(transfers);
    // 8 MiB for payloads, and the task charge of the frame that holds most of them.
    r->frame_budget = std::make_shared<FrameBudget>(8 * kMiB + kFrameTaskCharge);
    r->idle_timeout = std::chrono::minutes(10);
    r->frame_rate_grace = std::chrono::milliseconds(300);
    r->min_frame_rate = kMiB;
    return r;
  };
  auto receiver = limited();
  auto clock_receiver = limited();
  auto started = start_tcp_data_channel_listener(io.get_executor(), receiver);
  ASSERT_TRUE(started) << started.error().to_string();
  auto clock_started = start_tcp_data_channel_listener(io.get_executor(), clock_receiver);
  ASSERT_TRUE(clock_started) << clock_started.error().to_string();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const tcp::endpoint server(loopback, started->address.port());
  const tcp::endpoint clock_server(loopback, clock_started->address.port());
  auto run_until = [&io](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  FrameBudget& budget = *receiver->frame_budget;
  std::vector<std::optional<std::string>> replies(2);
  auto answer_into = [&replies](std::size_t i) {
    return [&replies, i](std::exception_ptr e, std::string got) {
      if (e) std::rethrow_exception(e);
      replies[i] = std::move(got);
    };
  };
  // A whole frame of 7 MiB of another peer, its handling held: 1 MiB of the 8 stays free.
  asio::co_spawn(io,
                 stream_test::exchange(
                     server, header("hold") + frames({chunk(0, std::string(7 * kMiB, 'h'))})),
                 answer_into(0));
  ASSERT_TRUE(run_until([&] { return budget.available() == kMiB; }));
  // A frame of 3 MiB takes the free MiB for its first piece, reads it, and then waits for the
  // whole in line, holding nothing.
  asio::co_spawn(io,
                 stream_test::exchange(
                     server, header("wait") + frames({chunk(1, std::string(3 * kMiB, 'w'))})),
                 answer_into(1));
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(transfers->mu);
    return transfers->bytes_noted[1] >= kMiB && budget.available() == kMiB;
  }));
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      trickle(clock_server,
              header("clock") + *encode_data_frame_head(2, 3 * kMiB) + std::string(kMiB + 1, 'c'),
              std::chrono::milliseconds(20), done),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ASSERT_TRUE(run_until(
      [&] { return !log.matching("Dropping a stream of transfer clock: frame 2 below").empty(); }));
  *done = true;
  EXPECT_TRUE(log.matching("Dropping a stream of transfer wait").empty());
  transfers->hold_deliveries = false;
  ASSERT_TRUE(run_until([&] {
    transfers->release_held();
    return replies[0] && replies[1];
  }));
  EXPECT_EQ(*replies[0], encode_data_channel_reply({true, std::nullopt, 1}));
  EXPECT_EQ(*replies[1], encode_data_channel_reply({true, std::nullopt, 1}));
  started->accept_task = TaskHandle<void>();
  clock_started->accept_task = TaskHandle<void>();
  io.run_for(std::chrono::milliseconds(100));
}

TEST(TcpReceiverHeaderTest, AConnectionThatDoesNotSendItsHeaderIsClosed) {
  testkit::LogCapture log;
  asio::io_context io;
  auto receiver = std::make_shared<DataChannelReceiver>(std::make_shared<FakeTransfers>());
  receiver->header_timeout = std::chrono::milliseconds(50);
  auto started = start_tcp_data_channel_listener(io.get_executor(), receiver);
  ASSERT_TRUE(started) << started.error().to_string();
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), started->address.port());
  // Part of a header, and the connection left open: only the receiver can end it.
  const std::string part = header("t1").substr(0, 9);
  EXPECT_EQ(testkit::run_on(io, stream_test::exchange(server, part, /*end_sending=*/false)), "");
  io.poll();
  EXPECT_EQ(log.matching(handler_error("tcp handshake: header read timed out")).size(), 1u);
}

TEST(TcpReceiverListenerTest, ADroppedListenerStopsWithoutAnAcceptError) {
  testkit::LogCapture log;
  asio::io_context io;
  auto started = start_tcp_data_channel_listener(
      io.get_executor(), std::make_shared<DataChannelReceiver>(std::make_shared<FakeTransfers>()));
  ASSERT_TRUE(started) << started.error().to_string();
  io.poll();
  started->accept_task = TaskHandle<void>();
  io.run();  // ends once the accept loop has ended
  EXPECT_TRUE(log.matching("[TcpDataChannel] accept error").empty());
}

}  // namespace
}  // namespace tarnbeck::datachannel
