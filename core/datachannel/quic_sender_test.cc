// The QUIC sender against the real QUIC listener of the data channel on loopback: the sender's
// sockets, the pool of connections and the writers, with a transfer side that records what
// reaches it.
#include "core/datachannel/quic_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <unordered_set>

#include "core/base/async/channel.h"
#include "core/base/async/on_strand.h"
#include "core/crypto/sealing.h"
#include "core/datachannel/quic_receiver.h"
#include "core/datachannel/quic_stats.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/transport_settings.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using stream_test::FakeTransfers;
using stream_test::Identity;
using stream_test::make_identity;

// Copies the payload into the buffer's free room, then sets the buffer's length to the number of
// bytes written. The constructor is asked for exactly that much room, so the copy needs no growth.
transfer::ChunkBuffer chunk_buffer_of(const std::string& payload) {
  transfer::ChunkBuffer buffer(payload.size());
  std::copy(payload.begin(), payload.end(), buffer.room().begin());
  buffer.resize(payload.size());
  return buffer;
}

// The last two fields are the same for all chunks built here, so a test can tell chunks apart by
// index and payload alone.
transfer::DataChannelChunk chunk_of(std::uint32_t index, std::string payload) {
  return transfer::DataChannelChunk{index, chunk_buffer_of(payload), std::string(64, '0'),
                                    std::nullopt};
}

// What a test asks of the sender: the sockets, what to break before connecting, the chunks.
struct Plan {
  // The tests fill this struct by position, so inserting or reordering a field changes what their
  // brace lists mean. A new field with a default goes at the end.
  SocketLayout layout = SocketLayout::kPerConnection;
  std::uint32_t requested = 3;
  std::uint32_t offered = 3;
  // Left empty, it is replaced by the listener's address in run().
  std::vector<udp::endpoint> addrs;
  // Index into the prepared endpoints, counted from 0. It must be below the number of sockets the
  // layout gives, since it is used without a range check.
  std::optional<std::size_t> close_endpoint;  // a socket that is gone before the connect
  std::vector<transfer::DataChannelChunk> chunks;
  std::optional<transfer::ChunkKey> key;
  // The default is the transfer that SetUp offers. Another id has to be entered in
  // transfers_->offered before the run.
  std::string transfer_id = "t1";
};

// Carries a failure of any step in acked: preparing, connecting or sending. connections stays 0
// unless the pool opened, so it also tells how far the run came.
struct Outcome {
  Result<std::uint32_t> acked = Error(Errc::kInternal, "not run");
  std::uint64_t connections = 0;
};

// Does not switch executors itself: the caller has to run it through on_strand with the endpoint's
// own strand. The shared_ptr is taken by value so that the coroutine frame keeps the endpoint
// alive until the close has run.
asio::awaitable<void> close_on_strand(std::shared_ptr<quic::QuicEndpoint> e) {
  e->close();
  co_return;
}

// Takes the sender through its whole life: prepare sockets, optionally break one, connect, start
// the writers, feed them, close the queues and join. The arguments are taken by value because the
// coroutine uses them after it has been suspended.
asio::awaitable<Outcome> prepare_connect_send(Identity sender, p2p::PeerId receiver, Plan plan,
                                              std::shared_ptr<BlockingPool> pool) {
  Outcome out;
  auto prepare =
      prepare_sender_sockets(sender.settings, StunClientSettings{}, plan.layout, plan.requested);
  auto prepared = co_await std::move(prepare);
  if (!prepared) {
    out.acked = std::move(prepared).error();
    co_return out;
  }
  // The socket goes after preparation succeeded and before the pool opens, so the failure shows up
  // in the connect step and not in the preparation. Waiting for the close makes sure of that
  // order.
  if (plan.close_endpoint) {
    auto e = prepared->endpoints->endpoints()[*plan.close_endpoint].endpoint;
    auto op = close_on_strand(e);
    co_await on_strand(e->strand(), std::move(op));
  }
  auto connect = connect_data_channel(plan.addrs, prepared->endpoints, plan.requested, plan.offered,
                                      plan.transfer_id, receiver);
  auto channel = co_await std::move(connect);
  if (!channel) {
    out.acked = std::move(channel).error();
    co_return out;
  }
  // Read before the channel is moved into the writers below.
  out.connections = channel->connections.size();
  const auto ex = co_await asio::this_coro::executor;
  transfer::DataChannelSenders senders =
      spawn_quic_sender_tasks(ex, std::move(*channel), plan.key, 2, std::move(pool));
  // Never 0 here, as connecting reports an error when no connection opened. The modulo in the loop
  // depends on that.
  const std::size_t n = senders.connections.size();
  // Deals the chunks out in turn: with four chunks and two connections, queue 0 gets chunks 0 and
  // 2, queue 1 gets 1 and 3.
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    auto& queue = senders.connections[i % n];
    // Waits while the queue is full. With as_tuple a closed queue comes back as an error code
    // instead of an exception, so the loop can stop and leave the cause to the join below.
    auto [ec] =
        co_await queue->async_send(std::move(plan.chunks[i]), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Closing says that no more chunks follow. It comes before the join, which waits for the writers
  // to finish what they were given.
  for (auto& q : senders.connections) q->close();
  out.acked = co_await senders.finish.join();
  co_return out;
}

// Runs a real listener on a loopback port and lets the sender code connect to it. The sender's
// coroutines and the test's waiting share io_, while connection work runs on other threads, so
// tests drive io_ until a result or a log line appears.
class QuicSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfers_ = std::make_shared<FakeTransfers>();
    auto gate = std::make_shared<p2p::PeerGate>();
    // The gate given to the listener knows this one sender as paired, under the id that the
    // sender's certificate stands for.
    gate->replace_paired_peers(std::unordered_set<p2p::PeerId>{sender_.id});
    // Port 0 lets the system pick a free port. The address actually bound is read back from
    // started->local below.
    udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto started =
        start_quic_data_channel_listener(std::move(socket), receiver_.settings,
                                         std::make_shared<DataChannelReceiver>(transfers_, gate));
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = started->local;
    listener_.emplace(std::move(*started));
    transfers_->offered["t1"] = OfferedTransfer{sender_.id.to_base58(), {}, 4};
  }

  // Because an empty address list is filled in here, a plan cannot test an offer without addresses
  // through this method.
  Outcome run(Plan plan) {
    if (plan.addrs.empty()) plan.addrs = {server_};
    return testkit::run_on(io_,
                           prepare_connect_send(sender_, receiver_.id, std::move(plan), pool_));
  }

  // Alternates between checking the condition and running io_ for up to 10 ms, for two minutes at
  // most. The condition is evaluated again for the return value, so one that came true in the last
  // slice still counts, and it must be harmless to call repeatedly.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // The listener's work runs on the connection threads: this context may run out of its own.
      if (io_.stopped()) io_.restart();
      // Returns early once the context has no work left, which also marks it stopped. Without the
      // restart above, later calls would return at once and run nothing.
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Takes the lock because chunks can arrive on other threads. The set folds repeats together and
  // ignores the transfer id, so a chunk delivered twice after a reopen appears once.
  std::set<std::uint32_t> delivered_indices() {
    std::lock_guard lock(transfers_->mu);
    std::set<std::uint32_t> out;
    for (const auto& [id, frame] : transfers_->delivered) out.insert(frame.chunk_index);
    return out;
  }

  testkit::LogCapture log_;
  // Declared ahead of listener_, so it is destroyed after it: members go in reverse order.
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 64);
  Identity receiver_ = make_identity();
  Identity sender_ = make_identity();
  std::shared_ptr<FakeTransfers> transfers_;
  std::optional<QuicDataChannelListener> listener_;
  udp::endpoint server_;
};

// The pool's size is the smaller of what was requested and what was offered: min(4, 2) = 2 in the
// first case, min(3, 3) = 3 in the second.
TEST_F(QuicSenderTest, PoolCarriesEveryChunkToTheReceiver) {
  struct Case {
    const char* name;
    SocketLayout layout;
    std::uint32_t requested, offered;
    std::optional<transfer::ChunkKey> key;
    std::uint64_t connections;
  };
  transfer::ChunkKey key{};
  key.fill(9);
  const std::vector<Case> cases = {
      {"a socket per connection, the offer asks for fewer", SocketLayout::kPerConnection, 4, 2,
       std::nullopt, 2},
      {"one shared socket, sealed chunks", SocketLayout::kShared, 3, 3, key, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied between cases so that the count of six below covers the current case alone.
    transfers_->delivered.clear();
    std::vector<transfer::DataChannelChunk> chunks;
    std::vector<std::string> sent;
    for (std::uint32_t i = 0; i < 6; ++i) {
      // Lengths run from 1 to 15001 bytes in steps of 3000, and each chunk has its own letter, so
      // swapped or cut payloads are noticed. The copy in sent stays for comparison after the
      // chunks are moved away.
      sent.push_back(std::string(3000 * i + 1, static_cast<char>('a' + i)));
      chunks.push_back(chunk_of(i, sent.back()));
    }
    // Each case is a transfer of its own: the receiver holds each transfer's streams to its
    // offer.
    const std::string transfer_id = "t" + std::to_string(&c - cases.data() + 1);
    // Needed for "t2" in the second case; for "t1" it replaces the entry from SetUp with an equal
    // one.
    transfers_->offered[transfer_id] = OfferedTransfer{sender_.id.to_base58(), {}, 4};
    Plan plan{c.layout,     c.requested,       c.offered, {},
              std::nullopt, std::move(chunks), c.key,     transfer_id};
    const Outcome out = run(std::move(plan));
    ASSERT_TRUE(out.acked) << out.acked.error().to_string();
    EXPECT_EQ(*out.acked, 6u);
    EXPECT_EQ(out.connections, c.connections);
    // Exactly six frames: a chunk delivered twice would fail here even though the acknowledged
    // total is six.
    ASSERT_EQ(transfers_->delivered.size(), 6u);
    for (const auto& [id, frame] : transfers_->delivered) {
      EXPECT_EQ(id, transfer_id);
      Bytes payload = frame.payload;
      // With a key the frame arrives still sealed, so it is opened with the same key before
      // comparing with the plain text.
      if (c.key) {
        auto opened = crypto::open_sealed_data(*c.key, frame.payload);
        ASSERT_TRUE(opened);
        payload = *opened;
      }
      EXPECT_EQ(payload, to_bytes(sent[frame.chunk_index]));
    }
    // The captured log is not cleared between cases. The counts differ, 2 and 3, so each line is
    // still expected exactly once.
    EXPECT_EQ(
        log_.matching(fmt::format("[DataChannel] Pool connected: {} connections in", c.connections))
            .size(),
        1u);
    // The index in this line counts from 0, so the last of two connections reads "1/2". Finding it
    // shows that the whole pool was numbered against the final count.
    EXPECT_EQ(log_.matching(fmt::format("[DataChannel] Connection {}/{} for transfer {}",
                                        c.connections - 1, c.connections, transfer_id))
                  .size(),
              1u);
  }
}

// Opens a pool for "t1" on one shared socket. The prepared result ends with this coroutine; the
// channel's owner keeps the endpoints open for the caller.
asio::awaitable<Result<QuicDataChannel>> open_pool(Identity sender, p2p::PeerId receiver,
                                                   udp::endpoint server, std::uint32_t count) {
  auto prepare =
      prepare_sender_sockets(sender.settings, StunClientSettings{}, SocketLayout::kShared, count);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::move(prepared).error();
  auto connect =
      connect_data_channel({server}, prepared->endpoints, count, count, "t1", std::move(receiver));
  co_return co_await std::move(connect);
}

// Feeds chunk i of |payloads| to queue i modulo their count, then closes them.
asio::awaitable<void> feed_round_robin(std::vector<std::shared_ptr<transfer::DataChannelQueue>> qs,
                                       std::map<std::uint32_t, std::string> payloads) {
  // The map yields ascending chunk indices, and the queue is chosen by the index itself, not by
  // position.
  for (const auto& [i, payload] : payloads) {
    auto [ec] = co_await qs[i % qs.size()]->async_send(chunk_of(i, payload),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Also reached after a failed send, so the remaining queues are closed too.
  for (auto& q : qs) q->close();
}

// As over TCP: a pool connection that the receiver refuses because an earlier stream of its
// index still runs there is opened again from its socket and sends its chunks once more; once
// the earlier stream has ended it is taken, and the copy completes.
TEST_F(QuicSenderTest, AConnectionRefusedForAnIndexStillReceivingIsOpenedAgain) {
  auto first = testkit::run_on(io_, open_pool(sender_, receiver_.id, server_, 1));
  ASSERT_TRUE(first) << first.error().to_string();
  transfer::DataChannelSenders earlier =
      spawn_quic_sender_tasks(io_.get_executor(), std::move(*first), std::nullopt, 2, pool_);
  // A failed assertion leaves the test early. Dropping the handle then aborts the task instead of
  // leaving it running; the later pool and the feeder get the same setting.
  earlier.finish.set_abort_on_drop(true);
  // Index 100 lies outside the later pool's 0 to 5, so the two can be told apart. The queue stays
  // open, which keeps this stream unfinished.
  ASSERT_TRUE(earlier.connections[0]->try_send(chunk_of(100, "earlier")));
  // Delivery proves that the receiver holds stream 0 of "t1". Opening the second pool sooner could
  // let its connection 0 get there first.
  ASSERT_TRUE(run_until([&] { return delivered_indices().contains(100); }));

  std::map<std::uint32_t, std::string> payloads;
  for (std::uint32_t i = 0; i < 6; ++i) payloads[i] = std::string(1500 + i, 'k' + i);
  auto asked = std::make_shared<std::atomic<int>>(0);
  // Rebuilds a chunk from its index using the lambda's own copy of the payloads and ignores the
  // buffer passed in. An index that was never fed would make at() throw.
  transfer::ChunkRefetch refetch =
      [payloads, asked](std::uint32_t index,
                        transfer::ChunkBuffer) -> Result<transfer::DataChannelChunk> {
    asked->fetch_add(1);
    return chunk_of(index, payloads.at(index));
  };
  auto second = testkit::run_on(io_, open_pool(sender_, receiver_.id, server_, 2));
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->connections.size(), 2u);
  ReopenPolicy policy{std::vector<std::chrono::milliseconds>(1200, std::chrono::milliseconds(50)),
                      std::chrono::seconds(30), 2000};
  transfer::DataChannelSenders later = spawn_quic_sender_tasks(
      io_.get_executor(), std::move(*second), std::nullopt, 2, pool_, refetch, policy);
  later.finish.set_abort_on_drop(true);
  // Fed from a task of its own because each queue gets three chunks at depth 2, so a send may have
  // to wait while the refused connection is not draining its queue.
  TaskHandle<void> feeder =
      spawn_task(io_.get_executor(), feed_round_robin(later.connections, payloads), "feeder");
  feeder.set_abort_on_drop(true);
  // The refusal must have happened before the earlier stream is ended. Closing that first could
  // let connection 0 in at the first try, and reopening would go untested.
  ASSERT_TRUE(run_until([&] {
    return !log_.matching("stream refused: connection 0 of transfer t1 is still receiving").empty();
  }));
  earlier.connections[0]->close();
  auto earlier_total = testkit::run_on(io_, earlier.finish.join());
  ASSERT_TRUE(earlier_total) << earlier_total.error().to_string();
  EXPECT_EQ(*earlier_total, 1u);
  auto total = testkit::run_on(io_, later.finish.join());
  ASSERT_TRUE(total) << total.error().to_string();
  // Six, although some chunks were sent again: a resent chunk counts once in the total.
  EXPECT_EQ(*total, 6u);
  EXPECT_TRUE(testkit::run_on(io_, feeder.join()));
  EXPECT_EQ(delivered_indices(), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 100}));
  // How many chunks had to be fetched again depends on timing, so just the fact that some were is
  // checked.
  EXPECT_GT(asked->load(), 0);
  EXPECT_FALSE(log_.matching("[DataChannel] conn[0] lost its stream").empty());
}

// A frame the receiver refuses stops the stream's sending at once; the writer then reads the
// receiver's answer and ends with it: the refusal is the copy's end, the connection is not
// opened again.
TEST_F(QuicSenderTest, AFrameTheReceiverRefusesEndsTheCopyWithItsAnswer) {
  {
    // The block releases the mutex before the loop runs; the transfer side needs it to record what
    // arrives.
    std::lock_guard lock(transfers_->mu);
    transfers_->refuse[0] = "disk full";
  }
  auto pool = testkit::run_on(io_, open_pool(sender_, receiver_.id, server_, 1));
  ASSERT_TRUE(pool) << pool.error().to_string();
  // A working refetch is supplied on purpose: that the writer does not start over must come from
  // the refusal, not from having no way to resend.
  transfer::ChunkRefetch refetch = [](std::uint32_t index,
                                      transfer::ChunkBuffer) -> Result<transfer::DataChannelChunk> {
    return chunk_of(index, std::string(1000 * 1024, 'r'));
  };
  transfer::DataChannelSenders senders = spawn_quic_sender_tasks(
      io_.get_executor(), std::move(*pool), std::nullopt, 2, pool_, refetch, ReopenPolicy{});
  senders.finish.set_abort_on_drop(true);
  // Far more than the stream's 8 MiB window.
  std::map<std::uint32_t, std::string> payloads;
  // 24 chunks of 1,024,000 bytes make about 23.4 MiB, so the sender is sure to be held up by flow
  // control unless the refusal stops it.
  for (std::uint32_t i = 0; i < 24; ++i) payloads[i] = std::string(1000 * 1024, 'r');
  auto fed = std::make_shared<bool>(false);
  asio::co_spawn(io_, feed_round_robin(senders.connections, payloads),
                 [fed](std::exception_ptr) { *fed = true; });
  auto total = testkit::run_on(io_, senders.finish.join());
  ASSERT_FALSE(total);
  // The index appears twice because the collector puts its own "conn[0]: " in front of the
  // writer's text, which begins with "conn[0] response".
  EXPECT_EQ(total.error().message, "conn[0]: conn[0] response: chunk 0 failed: disk full");
  EXPECT_TRUE(log_.matching("lost its stream").empty());
  // The feeder may still wait for room on a queue nobody reads any more: closed, it ends.
  for (auto& q : senders.connections) q->close();
  // Runs the loop until the feeder coroutine has ended, so it is not left suspended when the test
  // returns.
  EXPECT_TRUE(run_until([&] { return *fed; }));
}

TEST_F(QuicSenderTest, ConnectionsThatFailAfterTheFirstAreLeftOut) {
  // The second of three sockets is gone: the pool goes on with two, numbered 0 and 1 of 2.
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 4; ++i) chunks.push_back(chunk_of(i, "x"));
  // The fifth value is close_endpoint: index 1, the second of three sockets.
  Plan plan{SocketLayout::kPerConnection, 3, 3, {}, 1, std::move(chunks), std::nullopt};
  const Outcome out = run(std::move(plan));
  ASSERT_TRUE(out.acked) << out.acked.error().to_string();
  EXPECT_EQ(*out.acked, 4u);
  EXPECT_EQ(out.connections, 2u);
  EXPECT_EQ(transfers_->delivered.size(), 4u);
  // One line, two ways of counting: "2/3" starts at 1, while "connect[1]" starts at 0. Both mean
  // the second connection.
  EXPECT_EQ(log_.matching("[DataChannel] connection 2/3 failed (connect[1]").size(), 1u);
  // The third socket's connection moves up to index 1 of 2, so the numbers that reach the receiver
  // have no gap.
  EXPECT_EQ(log_.matching("[DataChannel] Connection 1/2 for transfer t1").size(), 1u);
  EXPECT_EQ(log_.matching("[DataChannel] Pool connected: 2 connections").size(), 1u);
}

TEST_F(QuicSenderTest, TheAnsweringAddressIsSelectedAmongSeveral) {
  // Nothing answers on the first address; the second, the listener, is chosen.
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<transfer::DataChannelChunk> chunks;
  chunks.push_back(chunk_of(0, "only"));
  // The silent socket stays bound but is never read, so probes to it go unanswered rather than
  // drawing a port-unreachable error. It stands first in the list, so taking the first address
  // blindly would fail.
  Plan plan{SocketLayout::kShared, 1,           1, {silent.local_endpoint(), server_}, std::nullopt,
            std::move(chunks),     std::nullopt};
  const Outcome out = run(std::move(plan));
  ASSERT_TRUE(out.acked) << out.acked.error().to_string();
  EXPECT_EQ(*out.acked, 1u);
  EXPECT_EQ(log_.matching(fmt::format("[DataChannel] selected 127.0.0.1:{} of 2 candidate(s)",
                                      server_.port()))
                .size(),
            1u);
}

TEST_F(QuicSenderTest, BothSidesLogEachConnectionsStatsOnceItEnds) {
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 4; ++i) chunks.push_back(chunk_of(i, std::string(5000, 'z')));
  Plan plan{SocketLayout::kShared, 2, 2, {}, std::nullopt, std::move(chunks), std::nullopt};
  const Outcome out = run(std::move(plan));
  ASSERT_TRUE(out.acked) << out.acked.error().to_string();
  ASSERT_EQ(out.connections, 2u);

  // The receiver logs its line once the sender has closed: run until both lines are there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stops after 30 seconds even if a line is missing; the size checks below then report it. A
  // stopped context is restarted first, or the call would return without waiting.
  while (log_.matching("recv stats: ").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(50));
  }

  // A socket call carries one datagram or (batched, segmented) several.
  const std::string udp_fields =
      R"(udp_tx_datagrams=([1-9]\d*) udp_tx_ios=[1-9]\d* udp_tx_datagrams_per_io=[1-9]\d*\.\d\d )"
      R"(udp_rx_datagrams=([1-9]\d*) udp_rx_ios=[1-9]\d* udp_rx_datagrams_per_io=[1-9]\d*\.\d\d$)";
  // Loss and congestion counted (none on the loopback, or a few), the packets written; lost
  // bytes are not known.
  const std::string head = R"(rtt=\d+\.\d{3}ms cwnd=[1-9]\d* mtu=[1-9]\d* lost_pkts=\d+ )";
  // Congestion events may be 0, but the count of sent packets must start with a nonzero digit.
  const std::string counted = R"(congestion_events=\d+ sent_pkts=[1-9]\d* )";
  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto sent = log_.matching(fmt::format("[DataChannel] conn[{}] stats: ", i));
    ASSERT_EQ(sent.size(), 1u);
    // The sender's line has "lost_bytes=n/a" between the two halves; the receiver's, checked
    // below, goes straight from one to the other. The closing $ in the UDP fields allows nothing
    // after them.
    EXPECT_TRUE(
        std::regex_search(sent[0], std::regex(head + "lost_bytes=n/a " + counted + udp_fields)))
        << sent[0];
    const auto received = log_.matching(fmt::format("[DataChannel] conn {}/2 recv stats: ", i));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(std::regex_search(received[0], std::regex(head + counted + udp_fields)))
        << received[0];
  }
}

// No calls gives "0.00" whatever the datagram count, so there is no division by zero. Other values
// are rounded, not cut: 2/3 becomes "0.67".
TEST(QuicStatsTest, DatagramsPerCallHaveTwoDecimals) {
  struct Case {
    std::uint64_t datagrams, ios;
    const char* text;
  };
  for (const Case& c : {Case{0, 0, "0.00"}, Case{5, 0, "0.00"}, Case{3, 2, "1.50"},
                        Case{1, 3, "0.33"}, Case{2, 3, "0.67"}}) {
    EXPECT_EQ(datagrams_per_io(c.datagrams, c.ios), c.text) << c.datagrams << "/" << c.ios;
  }
}

// The two offers fail at different steps: 33 sockets are refused during preparation, while zero
// offered connections pass it and are refused by the connect. Both errors arrive through acked.
TEST_F(QuicSenderTest, OffersThatCannotBeUsedFailBeforeAnyConnection) {
  struct Case {
    const char* name;
    SocketLayout layout;
    std::uint32_t requested, offered;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no connection offered", SocketLayout::kShared, 3, 0,
       "data channel offer has zero connections"},
      {"more sockets than one per connection allows", SocketLayout::kPerConnection, 33, 33,
       "per-connection sockets require 1..=32 connections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan{c.layout, c.requested, c.offered, {}, std::nullopt, {}, std::nullopt};
    const Outcome out = run(std::move(plan));
    ASSERT_FALSE(out.acked);
    EXPECT_EQ(out.acked.error().message, c.error);
  }
  EXPECT_TRUE(log_.matching("[DataChannel] Pool connected").empty());
}

// A stream whose writes wait until the test lets one through (or resets it).
class StalledStream final : public p2p::Stream {
 public:
  // Fails at once, so a writer that looks for a reply on this stream never gets one.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_return Error(Errc::kCancelled, "reset");
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override {
    // Counted before the wait, so a write that is stuck is already included.
    ++writes_started;
    // One value sent into the gate lets one write finish; a closed gate turns the write into an
    // error.
    auto [ec, v] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "reset");
    co_return ok();
  }
  asio::awaitable<Result<void>> close_write() override { co_return ok(); }
  // Closing the gate wakes a waiting write with an error and makes later writes fail as well.
  void reset() override { gate->close(); }

  int writes_started = 0;
  std::shared_ptr<Channel<int>> gate = std::make_shared<Channel<int>>(1);
};

TEST(QuicSenderInflightTest, AWriterHoldsAtMostItsQueueDepthOfChunks) {
  // While the connection cannot write, the writer has taken exactly |depth| chunks off the
  // caller: the one it is writing and depth - 1 in its queue.
  for (std::uint64_t depth : {1u, 2u, 4u}) {
    SCOPED_TRACE(depth);
    asio::io_context io;
    auto stream = std::make_unique<StalledStream>();
    // Kept because ownership moves into the channel. The pointer is good as long as the writer
    // holds the stream, so it is not used after the join.
    StalledStream* stalled = stream.get();
    QuicDataChannel channel;
    // There is no QUIC connection behind this stream, and neither reopen nor refetch is set, so a
    // lost stream cannot be replaced.
    channel.connections.push_back(QuicChannelConnection{nullptr, std::move(stream)});
    transfer::DataChannelSenders senders =
        spawn_quic_sender_tasks(io.get_executor(), std::move(channel), std::nullopt, depth,
                                std::make_shared<BlockingPool>(1, 8));
    auto& queue = senders.connections.at(0);
    std::uint64_t taken = 0;
    for (std::uint32_t i = 0; i < 10; ++i) {
      auto chunk = chunk_of(i, std::string(1024, 'z'));
      // try_send does not wait: its refusal marks the point where writer and queue are both full.
      if (!queue->try_send(chunk)) break;
      ++taken;
      // Lets the writer take a chunk from the queue before the next attempt. Without it the loop
      // would measure the queue alone and miss the chunk being written.
      io.poll();
    }
    EXPECT_EQ(stalled->writes_started, 1);
    // Depths 1, 2 and 4 give 2, 2 and 4. Even at depth 1 the queue has room for one chunk besides
    // the one being written.
    EXPECT_EQ(taken, std::max<std::uint64_t>(depth, 2));
    // Fails the stuck write so that the writer can end; otherwise the join below would wait on it
    // for good. The lost stream then makes the total an error.
    stalled->reset();
    queue->close();
    auto finished = testkit::run_on(io, senders.finish.join());
    EXPECT_FALSE(finished);
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
