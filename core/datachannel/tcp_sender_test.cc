// The TCP sender against the real TCP listener on loopback, with a transfer side that records
// what reaches it.
#include "core/datachannel/tcp_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto/sealing.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/sender_context.h"
#include "core/datachannel/tcp_receiver.h"
#include "platform/refused_calls_for_testing.h"
#include "testing/log_capture.h"
#include "testing/private_mount.h"
#include "testing/run_sync.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using stream_test::FakeTransfers;

transfer::ChunkBuffer chunk_buffer_of_tcp_sender(const std::string& payload) {
  transfer::ChunkBuffer buffer(payload.size());
  std::copy(payload.begin(), payload.end(), buffer.room().begin());
  buffer.resize(payload.size());
  return buffer;
}

transfer::DataChannelChunk chunk_of_tcp_sender(std::uint32_t index, std::string payload,
                                               std::optional<std::string> manifest = std::nullopt) {
  return transfer::DataChannelChunk{index, chunk_buffer_of_tcp_sender(payload),
                                    std::string(64, '0'), std::move(manifest)};
}

asio::awaitable<Result<tcp::socket>> refuse_connect() {
  co_return Error(Errc::kIo, "connection refused");
}

// Feeds |chunks| round-robin to the connections, closes every queue and returns the
// collector's outcome.
asio::awaitable<Result<std::uint32_t>> send_all(transfer::DataChannelSenders senders,
                                                std::vector<transfer::DataChannelChunk> chunks) {
  const std::size_t n = senders.connections.size();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto& queue = senders.connections[i % n];
    auto [ec] =
        co_await queue->async_send(std::move(chunks[i]), asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // that connection gave up; the collector says why
  }
  for (auto& q : senders.connections) q->close();
  co_return co_await senders.finish.join();
}

asio::awaitable<Result<std::uint32_t>> connect_and_send(
    tcp::endpoint server, std::string id, std::uint32_t count,
    std::optional<transfer::ChunkKey> key, std::vector<transfer::DataChannelChunk> chunks,
    std::shared_ptr<BlockingPool> pool, TcpConnect connect) {
  auto op = connect_tcp_data_channel(server, std::move(id), count, std::move(connect));
  auto connected = co_await std::move(op);
  if (!connected) co_return std::move(connected).error();
  const auto ex = co_await asio::this_coro::executor;
  transfer::DataChannelSenders senders =
      spawn_tcp_sender_tasks(ex, std::move(*connected), key, 2, std::move(pool));
  co_return co_await send_all(std::move(senders), std::move(chunks));
}

class TcpSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfers_ = std::make_shared<FakeTransfers>();
    receiver_ = std::make_shared<DataChannelReceiver>(transfers_);
    auto started = start_tcp_data_channel_listener(io_.get_executor(), receiver_);
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), started->address.port());
    listener_.emplace(std::move(*started));
    transfers_->offered["t1"] =
        OfferedTransfer{"12D3KooWInitiator", {asio::ip::make_address("127.0.0.1")}, 3};
  }

  Result<std::uint32_t> send(std::vector<transfer::DataChannelChunk> chunks,
                             std::optional<transfer::ChunkKey> key = std::nullopt,
                             TcpConnect connect = {}) {
    return testkit::run_on(
        io_, connect_and_send(server_, "t1", 3, key, std::move(chunks), pool_, std::move(connect)));
  }

  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::set<std::uint32_t> delivered_indices() {
    std::lock_guard lock(transfers_->mu);
    std::set<std::uint32_t> out;
    for (const auto& [id, frame] : transfers_->delivered) out.insert(frame.chunk_index);
    return out;
  }
  // Connects |count| connections for t1 and starts their writers; a lost stream is opened again
  // when |reopen|.
  transfer::DataChannelSenders start_writers(std::uint32_t count, bool reopen,
                                             transfer::ChunkRefetch refetch = {}) {
    auto connected =
        testkit::run_on(io_, connect_tcp_data_channel(server_, "t1", count, TcpConnect{}));
    EXPECT_TRUE(connected) << connected.error().to_string();
    if (!connected) return {};
    const auto m = static_cast<std::uint32_t>(connected->size());
    transfer::DataChannelSenders senders = spawn_tcp_sender_tasks(
        io_.get_executor(), std::move(*connected), std::nullopt, 2, pool_,
        reopen ? tcp_reopener(server_, "t1", m) : LinkOpener{}, std::move(refetch), quick_);
    senders.finish.set_abort_on_drop(true);
    return senders;
  }

  testkit::LogCapture log_;
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 64);
  std::shared_ptr<FakeTransfers> transfers_;
  std::shared_ptr<DataChannelReceiver> receiver_;
  std::optional<TcpDataChannelListener> listener_;
  tcp::endpoint server_;
  // Tries every 50 ms, for as long as the tests may take to free an index.
  ReopenPolicy quick_{std::vector<std::chrono::milliseconds>(1200, std::chrono::milliseconds(50)),
                      std::chrono::seconds(30), 2000};
};

// The chunks of a send by index, read again as the send's reader would.
transfer::ChunkRefetch refetch_from(std::map<std::uint32_t, std::string> payloads,
                                    std::shared_ptr<std::vector<std::uint32_t>> asked) {
  auto mu = std::make_shared<std::mutex>();
  return [payloads = std::move(payloads), asked, mu](
             std::uint32_t index, transfer::ChunkBuffer) -> Result<transfer::DataChannelChunk> {
    {
      std::lock_guard lock(*mu);
      asked->push_back(index);
    }
    auto it = payloads.find(index);
    if (it == payloads.end()) return Error(Errc::kIo, "no such chunk");
    return chunk_of_tcp_sender(index, it->second);
  };
}

// Feeds |chunks| round-robin into |senders| and closes the queues.
asio::awaitable<void> feed(transfer::DataChannelSenders* senders,
                           std::vector<transfer::DataChannelChunk> chunks) {
  const std::size_t n = senders->connections.size();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto [ec] = co_await senders->connections[i % n]->async_send(
        std::move(chunks[i]), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  for (auto& q : senders->connections) q->close();
}

// A sender opens connection 0 of a transfer while an earlier one of the same index still runs
// at the receiver (an earlier attempt's connection, not yet gone): the receiver refuses it. The
// refused connection is opened again and sends its chunks once more; once the earlier stream has
// ended, it is taken and the copy completes with every chunk acknowledged once.
TEST_F(TcpSenderTest, AConnectionRefusedForAnIndexStillReceivingIsOpenedAgainAndCompletes) {
  transfer::DataChannelSenders earlier = start_writers(1, /*reopen=*/false);
  ASSERT_EQ(earlier.connections.size(), 1u);
  ASSERT_TRUE(earlier.connections[0]->try_send(chunk_of_tcp_sender(100, "earlier")));
  ASSERT_TRUE(run_until([&] { return delivered_indices().contains(100); }));

  std::map<std::uint32_t, std::string> payloads;
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 6; ++i) {
    payloads[i] = std::string(2000 + i, static_cast<char>('a' + i));
    chunks.push_back(chunk_of_tcp_sender(i, payloads[i]));
  }
  auto asked = std::make_shared<std::vector<std::uint32_t>>();
  transfer::DataChannelSenders later =
      start_writers(2, /*reopen=*/true, refetch_from(payloads, asked));
  ASSERT_EQ(later.connections.size(), 2u);
  TaskHandle<void> feeder =
      spawn_task(io_.get_executor(), feed(&later, std::move(chunks)), "feeder");
  feeder.set_abort_on_drop(true);
  ASSERT_TRUE(run_until([&] {
    return !log_.matching("stream refused: connection 0 of transfer t1 is still receiving").empty();
  }));
  // The earlier stream ends; the later connection 0 gets in on one of its next tries.
  earlier.connections[0]->close();
  auto earlier_total = testkit::run_on(io_, earlier.finish.join());
  ASSERT_TRUE(earlier_total) << earlier_total.error().to_string();
  EXPECT_EQ(*earlier_total, 1u);
  auto total = testkit::run_on(io_, later.finish.join());
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 6u);
  EXPECT_TRUE(testkit::run_on(io_, feeder.join()));
  EXPECT_FALSE(log_.matching("[TcpDataChannel] conn[0] lost its stream").empty());
  EXPECT_EQ(delivered_indices(), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 100}));
  {
    std::lock_guard lock(transfers_->mu);
    for (const auto& [id, frame] : transfers_->delivered) {
      if (frame.chunk_index < 6) {
        EXPECT_EQ(frame.payload, to_bytes(payloads[frame.chunk_index]));
      }
    }
  }
  // Only connection 0's chunks were read again (those its refused streams carried).
  ASSERT_FALSE(asked->empty());
  for (std::uint32_t index : *asked) EXPECT_EQ(index % 2, 0u) << index;
}

// A send that lets its channel go mid-copy (its attempt failed) closes the channel's connections
// with it: the receiver's stream ends, and the next attempt's connection of the same index is
// taken at once.
TEST_F(TcpSenderTest, AChannelLetGoClosesItsConnectionsForTheNextAttempt) {
  // Only the channel's own end may end the stream here.
  receiver_->idle_timeout = std::chrono::minutes(10);
  {
    transfer::DataChannelSenders earlier = start_writers(1, /*reopen=*/false);
    ASSERT_EQ(earlier.connections.size(), 1u);
    ASSERT_TRUE(earlier.connections[0]->try_send(chunk_of_tcp_sender(100, "earlier")));
    ASSERT_TRUE(run_until([&] { return delivered_indices().contains(100); }));
    EXPECT_EQ(receiver_->admission.transfers_counted(), 1u);
  }
  ASSERT_TRUE(run_until([&] { return receiver_->admission.transfers_counted() == 0; },
                        std::chrono::seconds(30)))
      << "the let-go channel's stream still runs at the receiver";
  transfer::DataChannelSenders next = start_writers(1, /*reopen=*/false);
  ASSERT_EQ(next.connections.size(), 1u);
  std::vector<transfer::DataChannelChunk> chunks;
  chunks.push_back(chunk_of_tcp_sender(0, "next attempt"));
  TaskHandle<void> feeder =
      spawn_task(io_.get_executor(), feed(&next, std::move(chunks)), "feeder");
  feeder.set_abort_on_drop(true);
  auto total = testkit::run_on(io_, next.finish.join());
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 1u);
  EXPECT_TRUE(testkit::run_on(io_, feeder.join()));
  EXPECT_TRUE(log_.matching("still receiving").empty());
}

TEST_F(TcpSenderTest, ChunksOfEveryConnectionReachTheReceiverAndAreCounted) {
  const std::string manifest = R"([{"path":"p","size":9}])";
  std::vector<std::string> payloads;
  for (std::uint32_t i = 0; i < 7; ++i) payloads.push_back(std::string(1000 * i, 'a' + i));
  payloads.push_back("packbytes");
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 7; ++i) chunks.push_back(chunk_of_tcp_sender(i, payloads[i]));
  chunks.push_back(chunk_of_tcp_sender(7, payloads[7], manifest));
  auto total = send(std::move(chunks));
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 8u);
  ASSERT_EQ(transfers_->delivered.size(), 8u);
  for (const auto& [id, frame] : transfers_->delivered) {
    EXPECT_EQ(id, "t1");
    EXPECT_EQ(frame.payload, to_bytes(payloads[frame.chunk_index]));
    EXPECT_EQ(frame.manifest,
              frame.chunk_index == 7 ? std::optional<std::string>(manifest) : std::nullopt);
  }
  EXPECT_EQ(log_.matching("[TcpDataChannel] connected to 127.0.0.1:").size(), 1u);
  EXPECT_EQ(log_.matching(" for t1 (3 connections)").size(), 1u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] conn[2] writer done: sent=2, received=2").size(), 1u);
}

TEST_F(TcpSenderTest, WithAKeyPayloadsTravelSealedAndTheChecksumInTheClear) {
  transfer::ChunkKey key{};
  key.fill(7);
  std::vector<transfer::DataChannelChunk> chunks;
  chunks.push_back(chunk_of_tcp_sender(0, "secret payload"));
  auto total = send(std::move(chunks), key);
  ASSERT_TRUE(total) << total.error().to_string();
  ASSERT_EQ(transfers_->delivered.size(), 1u);
  const DataFrame& got = transfers_->delivered[0].second;
  EXPECT_EQ(got.payload.size(), std::string("secret payload").size() + 28);
  EXPECT_EQ(got.checksum, std::string(64, '0'));
  auto opened = crypto::open_sealed_data(key, got.payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret payload");
}

TEST_F(TcpSenderTest, TheFirstFailingConnectionInOrderIsTheChannelsError) {
  // Chunk 4 goes to connection 1, chunk 5 to connection 2: connection 1's refusal is reported.
  transfers_->refuse[4] = "disk full";
  transfers_->refuse[5] = "bad luck";
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 6; ++i) chunks.push_back(chunk_of_tcp_sender(i, "x"));
  auto total = send(std::move(chunks));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message, "tcp conn[1]: tcp conn[1] response: chunk 4 failed: disk full");
}

// Connects for real, except that the |fail_from|-th attempt on (counted from 1) is refused.
TcpConnect failing_from(int fail_from) {
  auto attempts = std::make_shared<int>(0);
  return [attempts, fail_from](tcp::endpoint address) -> asio::awaitable<Result<tcp::socket>> {
    return ++*attempts >= fail_from ? refuse_connect() : connect_tcp_address(address);
  };
}

TEST_F(TcpSenderTest, ConnectionsThatFailAfterTheFirstAreLeftOut) {
  auto five = [] {
    std::vector<transfer::DataChannelChunk> chunks;
    for (std::uint32_t i = 0; i < 5; ++i)
      chunks.push_back(chunk_of_tcp_sender(i, std::string(100, 'a' + i)));
    return chunks;
  };
  auto total = send(five(), std::nullopt, failing_from(3));
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 5u);
  EXPECT_EQ(transfers_->delivered.size(), 5u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] extra connection 3/3 to 127.0.0.1:").size(), 1u);
  EXPECT_EQ(log_.matching("failed (connection refused), continuing with 2").size(), 1u);
  EXPECT_EQ(log_.matching("(2 connections)").size(), 1u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] conn[1] writer done").size(), 1u);

  // Without a first connection there is no channel.
  auto none = send(five(), std::nullopt, failing_from(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "connection refused");
}

// In a network namespace of the test's own, connection attempts to the listener's port on
// 127.0.0.2 vanish (their SYNs are dropped), while 127.0.0.1 answers.
constexpr char kDroppedSynChild[] = "TARNBECK_TEST_TCP_SENDER_DROPPED_SYN";

asio::awaitable<Result<std::uint32_t>> connect_offered_and_send(
    std::vector<std::string> offered, std::shared_ptr<BlockingPool> pool) {
  DataChannelSenderContext context;
  auto op = context.connect_tcp("t1", std::move(offered), 3);
  auto opened = co_await std::move(op);
  if (!opened) co_return std::move(opened).error();
  const auto ex = co_await asio::this_coro::executor;
  DataChannelSenderLauncher launcher(std::move(pool));
  transfer::DataChannelSenders senders =
      launcher.start_data_channel_senders(ex, opened->channel, {}, 2, {});
  std::vector<transfer::DataChannelChunk> chunks;
  for (std::uint32_t i = 0; i < 3; ++i) chunks.push_back(chunk_of_tcp_sender(i, "through"));
  co_return co_await send_all(std::move(senders), std::move(chunks));
}

// A count of none still opens one connection: a channel without connections carries nothing
// and is no success.
TEST_F(TcpSenderTest, ACountOfNoneOpensOneConnection) {
  auto connected = testkit::run_on(io_, connect_tcp_data_channel(server_, "t1", 0, TcpConnect{}));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(connected->size(), 1u);
  EXPECT_EQ(log_.matching("(1 connections)").size(), 1u);
  EXPECT_TRUE(log_.matching("(0 connections)").empty());
}

TEST_F(TcpSenderTest, AnAddressThatDropsConnectionAttemptsIsGivenUpForTheNext) {
  if (std::getenv(kDroppedSynChild) == nullptr) {
    testkit::rerun_in_private_network_namespace(
        kDroppedSynChild, "TcpSenderTest.AnAddressThatDropsConnectionAttemptsIsGivenUpForTheNext");
    return;
  }
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const std::string port = std::to_string(server_.port());
  const std::string rules =
      "nft add table inet dropsyn && nft add chain inet dropsyn out '{ type filter hook output "
      "priority 0; }' && nft add rule inet dropsyn out ip daddr 127.0.0.2 tcp dport " +
      port + " tcp flags syn drop";
  if (std::system(rules.c_str()) != 0) GTEST_SKIP() << "cannot add nftables rules here";
  const std::string dropped = "127.0.0.2:" + port;
  const std::string answering = "127.0.0.1:" + port;

  // The sender leaves the silent address after its bound and connects to the next one.
  auto total = testkit::run_on(io_, connect_offered_and_send({dropped, answering}, pool_));
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 3u);
  EXPECT_EQ(transfers_->delivered.size(), 3u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] connect to " + dropped + " failed: " + dropped +
                          ": connect timed out")
                .size(),
            1u);
  EXPECT_EQ(log_.matching("[TcpDataChannel] connected to " + answering + " for t1 (3 connections)")
                .size(),
            1u);

  // When no offered address answers, the channel fails with that text and the caller goes on
  // without it.
  auto none = testkit::run_on(io_, connect_offered_and_send({dropped}, pool_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Errc::kTimeout);
  EXPECT_EQ(none.error().message, dropped + ": connect timed out");
}

// A socket that cannot be made fails with the address it was meant for.
TEST(TcpSenderSocketTest, ASocketThatCannotBeMadeNamesItsAddress) {
  EXPECT_EXIT(
      {
        asio::io_context io;
        if (!platform::refuse_sockets_from_now_on(EMFILE)) std::_Exit(2);
        const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
        auto made = testkit::run_on(io, connect_tcp_address(to));
        std::fprintf(stderr, "%s\n", made ? "connected" : made.error().message.c_str());
        std::_Exit(made ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "127\\.0\\.0\\.1:9: Too many open files");
}

TEST(TcpSenderReplyLimitTest, OneSecondPer256KiBWithinThirtyAndSixHundred) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t secs;
  };
  for (const Case& c : std::vector<Case>{{0, 30},
                                         {262144 * 30, 30},
                                         {262144 * 30 + 1, 31},
                                         {100ull << 20, 400},
                                         {1ull << 30, 600}}) {
    EXPECT_EQ(reply_deadline(c.bytes).count(), c.secs) << c.bytes;
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
