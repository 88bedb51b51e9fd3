// How the peers sending to one receiver share its frame budget, over the real TCP listener:
// progress judged per peer, holds above a shrunken share given back, a line for each peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/tcp_receiver.h"
#include "core/datachannel/tcp_sender.h"
#include "core/datachannel/wire_format.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using stream_test::FakeTransfers;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

std::string stream_header(const std::string& id, std::uint32_t index = 0, std::uint32_t count = 1) {
  auto h = encode_data_stream_header({id, index, count});
  EXPECT_TRUE(h);
  return *h;
}

std::string frame_bytes(std::uint32_t index, std::size_t len) {
  auto bytes =
      encode_data_frame(DataFrame{index, Bytes(len, static_cast<std::uint8_t>('a' + index)),
                                  std::string(64, '0'), std::nullopt});
  EXPECT_TRUE(bytes);
  return *bytes;
}

// Connects to |server|, writes |first| at once and then |rest| at |rate| bytes a second (each
// 20 ms what is due since the first byte, so a late wake-up catches up), ends sending and
// returns what the receiver wrote back until it closed.
asio::awaitable<std::string> paced(tcp::endpoint server, std::string first, std::string rest,
                                   std::uint64_t rate) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "";
  auto [wec, n] =
      co_await asio::async_write(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(s.get_executor());
  std::size_t sent = 0;
  while (!wec && sent < rest.size()) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min<std::size_t>(rest.size(), static_cast<std::size_t>(seconds * rate));
    if (due <= sent) continue;
    auto [e, m] = co_await asio::async_write(s, asio::buffer(rest.data() + sent, due - sent),
                                             asio::as_tuple(asio::use_awaitable));
    wec = e;
    sent = due;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  std::string got;
  char buf[4096];
  for (;;) {
    auto [rec, m] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, m);
    if (rec) break;
  }
  co_return got;
}

// Between a sender and the receiver: passes each connection's bytes from the sender on at |rate|
// bytes a second (each 20 ms what is due since it was accepted), taking them from the sender
// only as fast, and the receiver's bytes back at once; either side's end ends both.
class PacedRelay {
 public:
  PacedRelay(asio::io_context& io, tcp::endpoint server, std::uint64_t rate)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server),
        rate_(rate) {
    // Closing the acceptor and the sockets ends these tasks; an abort would reach them only
    // after the relay is gone.
    accepting_ = spawn_task(io.get_executor(), accept_all(), "relay accept");
  }
  ~PacedRelay() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : open_) s->close(ignored);
  }
  tcp::endpoint address() const { return acceptor_.local_endpoint(); }
  // Connects to the relay: a connection of the sender.
  TcpConnect connect() const {
    const tcp::endpoint to = address();
    return [to](tcp::endpoint) { return connect_tcp_address(to); };
  }

 private:
  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, from] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto up = std::make_shared<tcp::socket>(std::move(from));
      auto down = std::make_shared<tcp::socket>(acceptor_.get_executor());
      auto [cec] = co_await down->async_connect(server_, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      open_.push_back(up);
      open_.push_back(down);
      pump(paced_up(up, down));
      pump(back_down(down, up));
    }
  }
  void pump(asio::awaitable<void> task) {
    pumps_.push_back(spawn_task(acceptor_.get_executor(), std::move(task), "relay pump"));
  }
  asio::awaitable<void> paced_up(std::shared_ptr<tcp::socket> from,
                                 std::shared_ptr<tcp::socket> to) {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer pause(from->get_executor());
    std::vector<char> buf(64 * 1024);
    std::uint64_t sent = 0;
    boost::system::error_code ignored;
    for (;;) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = static_cast<std::uint64_t>(seconds * static_cast<double>(rate_));
      while (sent < due) {
        const std::size_t want = std::min<std::uint64_t>(buf.size(), due - sent);
        auto [rec, n] = co_await from->async_read_some(asio::buffer(buf.data(), want),
                                                       asio::as_tuple(asio::use_awaitable));
        if (rec) {
          to->shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
        auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) {
          from->close(ignored);
          co_return;
        }
        sent += n;
      }
    }
  }
  asio::awaitable<void> back_down(std::shared_ptr<tcp::socket> from,
                                  std::shared_ptr<tcp::socket> to) {
    char buf[4096];
    boost::system::error_code ignored;
    for (;;) {
      auto [rec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf, n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      if (rec) break;
    }
    // The receiver ended the stream (its reply sent, or the stream cut): so does the sender's
    // side.
    to->close(ignored);
    from->close(ignored);
  }

  tcp::acceptor acceptor_;
  tcp::endpoint server_;
  std::uint64_t rate_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  TaskHandle<void> accepting_;
  std::vector<TaskHandle<void>> pumps_;
};

class TcpReceiverShareTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<FrameBudget> budget) {
    receiver_ = std::make_shared<DataChannelReceiver>(transfers_);
    receiver_->frame_budget = std::move(budget);
    receiver_->idle_timeout = std::chrono::minutes(10);
    auto started = start_tcp_data_channel_listener(io_.get_executor(), receiver_);
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), started->address.port());
    listener_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (listener_) listener_->accept_task = TaskHandle<void>();
    io_.run_for(std::chrono::milliseconds(100));
  }

  // Offers transfer |id| of |peer| on |count| connections.
  void offer(const std::string& id, const std::string& peer, std::uint32_t count = 1) {
    transfers_->offered[id] = OfferedTransfer{peer, {asio::ip::make_address("127.0.0.1")}, count};
  }
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::uint64_t held() const {
    return receiver_->frame_budget->capacity() - receiver_->frame_budget->available();
  }
  // Sends |bytes| on a connection of its own; its reply lands in |replies|[i].
  void exchange_into(std::size_t i, std::string bytes) {
    asio::co_spawn(io_, stream_test::exchange(server_, std::move(bytes)), answer_into(i));
  }
  std::function<void(std::exception_ptr, std::string)> answer_into(std::size_t i) {
    return [this, i](std::exception_ptr e, std::string got) {
      if (e) std::rethrow_exception(e);
      replies_[i] = std::move(got);
    };
  }
  std::size_t dropped(const std::string& id, const std::string& why) {
    return log_.matching("Dropping a stream of transfer " + id + ": " + why).size();
  }

  testkit::LogCapture log_;
  asio::io_context io_;
  std::shared_ptr<FakeTransfers> transfers_ = std::make_shared<FakeTransfers>();
  std::shared_ptr<DataChannelReceiver> receiver_;
  std::optional<TcpDataChannelListener> listener_;
  tcp::endpoint server_;
  std::map<std::size_t, std::string> replies_;
};

// An honest peer on a slow uplink: sixteen streams, each of its chunks coming at a sixteenth of
// the frame rate, so the peer as a whole sends at the rate. With no other peer waiting, every
// chunk lands, however long past the grace each one takes. A second peer whose frame does not
// fit what is left then waits, and the first peer holds more than its share now: its slowest
// streams give way until it is back within it (two of its piece pairs here), the second peer's
// frame is read, and the first peer's other streams still finish.
TEST_F(TcpReceiverShareTest, SixteenSlowStreamsOfOnePeerFinishAndGiveWayToAPeerThatWaits) {
  constexpr std::uint32_t kStreams = 16;
  constexpr std::uint64_t kRate = 384 * kKiB;
  constexpr std::size_t kPayload = 144 * kKiB;  // six seconds at a sixteenth of the rate
  start(std::make_shared<FrameBudget>(12 * kMiB, kMiB));
  receiver_->min_frame_rate = kRate;
  receiver_->frame_rate_grace = std::chrono::seconds(3);
  transfers_->take_in_pieces = true;
  transfers_->frame_limit = 4 * kMiB;
  const std::string answered = encode_data_channel_reply({true, std::nullopt, 1});
  struct Case {
    const char* name;
    bool another_waits;
    std::size_t give_way;
  };
  int n = 0;
  for (const Case c : {Case{"alone", false, 0}, Case{"another peer waits", true, 2}}) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    const std::string id = "slow-" + std::to_string(n++);
    offer(id, "12D3KooWSlowUplink", kStreams);
    const std::size_t head_len = encode_data_frame_head(0, kPayload)->size();
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      const std::string frame = frame_bytes(i, kPayload);
      asio::co_spawn(io_,
                     paced(server_, stream_header(id, i, kStreams) + frame.substr(0, head_len),
                           frame.substr(head_len), kRate / kStreams),
                     answer_into(i));
    }
    // Every stream holds its two pieces.
    ASSERT_TRUE(run_until([&] { return held() == kStreams * 2 * kPayload; })) << held();
    if (c.another_waits) {
      // Two 4 MiB pieces: more than is free now, and more than the waiter's share.
      offer("waiter", "12D3KooWWaiter");
      exchange_into(kStreams, stream_header("waiter") + frame_bytes(kStreams, 4 * kMiB));
      ASSERT_TRUE(run_until([&] { return replies_.contains(kStreams); }));
      EXPECT_EQ(replies_[kStreams], answered);
    }
    ASSERT_TRUE(run_until([&] { return replies_.size() == kStreams + (c.another_waits ? 1 : 0); }));
    std::size_t finished = 0;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      if (replies_[i] == answered) {
        ++finished;
      } else {
        EXPECT_EQ(replies_[i], "") << "stream " << i;
      }
    }
    EXPECT_EQ(finished, kStreams - c.give_way);
    const std::vector<std::string> drops = log_.matching("Dropping a stream of transfer " + id);
    EXPECT_EQ(drops.size(), c.give_way);
    for (const std::string& line : drops) {
      EXPECT_NE(line.find("gives way to another peer"), std::string::npos) << line;
    }
    EXPECT_EQ(held(), 0u);
  }
}

// The same honest peer with a real sender: its sixteen connections go through a relay at a
// sixteenth of the rate each. While a second peer waits, two of its streams give way; their
// connections are opened again and send their chunks once more, so giving way costs the sender
// those frames, not its copy: every chunk arrives and the channel ends with all sixteen
// acknowledged. Alone, no stream gives way and none is opened again.
TEST_F(TcpReceiverShareTest, AnHonestSenderMadeToGiveWayCompletesItsCopy) {
  constexpr std::uint32_t kStreams = 16;
  constexpr std::uint64_t kRate = 384 * kKiB;
  constexpr std::size_t kPayload = 144 * kKiB;
  start(std::make_shared<FrameBudget>(12 * kMiB, kMiB));
  // The frames come at the rate; only the shares are at stake here.
  receiver_->min_frame_rate = kRate / 4;
  receiver_->frame_rate_grace = std::chrono::seconds(3);
  transfers_->take_in_pieces = true;
  transfers_->frame_limit = 4 * kMiB;
  PacedRelay relay(io_, server_, kRate / kStreams);
  auto pool = std::make_shared<BlockingPool>(2, 64);
  struct Case {
    const char* name;
    bool another_waits;
  };
  int n = 0;
  for (const Case c : {Case{"alone", false}, Case{"another peer waits", true}}) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    const std::string id = "honest-" + std::to_string(n++);
    offer(id, "12D3KooWHonestSender", kStreams);
    {
      std::lock_guard lock(transfers_->mu);
      transfers_->delivered.clear();
    }
    const std::size_t lost_before = log_.matching("lost its stream").size();
    auto connected =
        testkit::run_on(io_, connect_tcp_data_channel(server_, id, kStreams, relay.connect()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_EQ(connected->size(), kStreams);
    std::map<std::uint32_t, std::string> payloads;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      payloads[i] = std::string(kPayload, static_cast<char>('a' + i));
    }
    transfer::ChunkRefetch refetch =
        [payloads](std::uint32_t index,
                   transfer::ChunkBuffer) -> Result<transfer::DataChannelChunk> {
      const std::string& p = payloads.at(index);
      transfer::ChunkBuffer buffer(p.size());
      std::copy(p.begin(), p.end(), buffer.room().begin());
      buffer.resize(p.size());
      return transfer::DataChannelChunk{index, std::move(buffer), std::string(64, '0'),
                                        std::nullopt};
    };
    ReopenPolicy policy{std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(50)),
                        std::chrono::seconds(30), 20};
    transfer::DataChannelSenders senders = spawn_tcp_sender_tasks(
        io_.get_executor(), std::move(*connected), std::nullopt, 2, pool,
        tcp_reopener(server_, id, kStreams, relay.connect()), refetch, policy);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto chunk = refetch(i, transfer::ChunkBuffer());
      ASSERT_TRUE(senders.connections[i]->try_send(std::move(*chunk)));
      senders.connections[i]->close();
    }
    // Every stream holds its two pieces.
    ASSERT_TRUE(run_until([&] { return held() == kStreams * 2 * kPayload; })) << held();
    if (c.another_waits) {
      offer("waiter-" + id, "12D3KooWWaiter");
      exchange_into(kStreams, stream_header("waiter-" + id) + frame_bytes(kStreams, 4 * kMiB));
      ASSERT_TRUE(run_until([&] { return replies_.contains(kStreams); }));
      EXPECT_EQ(replies_[kStreams], encode_data_channel_reply({true, std::nullopt, 1}));
    }
    auto total = testkit::run_on(io_, senders.finish.join());
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_EQ(*total, kStreams);
    std::set<std::uint32_t> arrived;
    {
      std::lock_guard lock(transfers_->mu);
      for (const auto& [tid, frame] : transfers_->delivered) {
        if (tid != id) continue;
        arrived.insert(frame.chunk_index);
        EXPECT_EQ(frame.payload, to_bytes(payloads[frame.chunk_index]));
      }
    }
    EXPECT_EQ(arrived.size(), kStreams);
    const std::size_t gave_way = log_.matching("Dropping a stream of transfer " + id).size();
    const std::size_t lost = log_.matching("lost its stream").size() - lost_before;
    if (c.another_waits) {
      EXPECT_EQ(log_.matching(id + ": frame").size(), gave_way);
      EXPECT_GE(gave_way, 1u);
      EXPECT_GE(lost, gave_way);
    } else {
      EXPECT_EQ(gave_way, 0u);
      EXPECT_EQ(lost, 0u);
    }
    EXPECT_EQ(held(), 0u);
  }
}

// Three peers arrive one after another at a 64 MiB budget (each peer's share the budget over one
// more than the peers holding; with room for the task charge of each frame, kFrameTaskCharge,
// beside it) with frames read whole: the first takes four 8 MiB frames (its share alone,
// 32 MiB), the second two of 8 MiB and one of 5 MiB (21 of its 21.3), the third one of 8 MiB;
// its second frame fits its share (16 MiB now) but not the 3 MiB left, and waits. The frames of
// the second and third peers are read to their end and wait for their handling.
class FourPeersTest : public TcpReceiverShareTest {
 protected:
  struct Frame {
    const char* id;
    const char* peer;
    std::uint64_t length;
    std::uint64_t sent;  // of its payload, before the stream stops sending
    std::uint64_t held;  // by all streams once this one holds its frame, less the task charges
  };
  // What the frames read to their end among the first |n| arrivals hold beside their payloads.
  static std::uint64_t task_charges(const std::vector<Frame>& frames, std::size_t n) {
    std::uint64_t charges = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (frames[i].sent == frames[i].length) charges += kFrameTaskCharge;
    }
    return charges;
  }
  // The frames of the three peers, in the order they arrive, each on a stream of its own: the
  // first peer's sent whole, or each stopping part-way (the later ones further on).
  static std::vector<Frame> arrivals(bool first_whole) {
    const auto part = [first_whole](std::uint64_t n) { return first_whole ? 8 * kMiB : n; };
    return {
        {"a0", "12D3KooWFirst", 8 * kMiB, part(kMiB + 1), 8 * kMiB},
        {"a1", "12D3KooWFirst", 8 * kMiB, part(kMiB + kMiB / 2), 16 * kMiB},
        {"a2", "12D3KooWFirst", 8 * kMiB, part(2 * kMiB), 24 * kMiB},
        {"a3", "12D3KooWFirst", 8 * kMiB, part(2 * kMiB + kMiB / 2), 32 * kMiB},
        {"b0", "12D3KooWSecond", 8 * kMiB, 8 * kMiB, 40 * kMiB},
        {"b1", "12D3KooWSecond", 8 * kMiB, 8 * kMiB, 48 * kMiB},
        {"b2", "12D3KooWSecond", 5 * kMiB, 5 * kMiB, 53 * kMiB},
        {"c0", "12D3KooWThird", 8 * kMiB, 8 * kMiB, 61 * kMiB},
        {"c1", "12D3KooWThird", 8 * kMiB, 8 * kMiB, 0},
    };
  }
  static constexpr std::uint32_t kC1 = 8;  // the waiting frame's place in the arrivals
  void SetUp() override {
    start(std::make_shared<FrameBudget>(64 * kMiB + 8 * kFrameTaskCharge, kMiB));
    // Only the shares are at stake here: any byte is progress enough.
    receiver_->min_frame_rate = 1;
    receiver_->frame_rate_grace = std::chrono::milliseconds(200);
    transfers_->frame_limit = 8 * kMiB;
    transfers_->hold_deliveries = true;
  }
  // Sends the arrivals, each once the one before holds its frame. Each arrival's index (and its
  // frame's) is its place in the list.
  void arrive(bool first_whole) {
    const std::vector<Frame> frames = arrivals(first_whole);
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      SCOPED_TRACE(f.id);
      offer(f.id, f.peer);
      const std::string bytes = stream_header(f.id) + frame_bytes(i, f.length);
      if (f.sent == f.length) {
        exchange_into(i, bytes);
      } else {
        const std::size_t head =
            stream_header(f.id).size() + encode_data_frame_head(i, f.length)->size();
        open_.push_back(testkit::run_on(
            io_, stream_test::open_stream(server_, bytes.substr(0, head + f.sent))));
      }
      if (f.held > 0) {
        const std::uint64_t want = f.held + task_charges(frames, i + 1);
        ASSERT_TRUE(run_until([&] { return held() == want; })) << held() << " of " << want;
      }
    }
  }
  std::size_t holding() {
    std::lock_guard lock(transfers_->mu);
    return transfers_->holding.size();
  }
  void TearDown() override {
    for (auto& s : open_) s->close();
    TcpReceiverShareTest::TearDown();
  }

  std::vector<std::shared_ptr<tcp::socket>> open_;
};

// Every frame of the three peers is read and waits for its handling, so none of their holds can
// go, and the third peer's second frame waits for bytes they hold. A fourth peer's 64 KiB chunk
// fits in what is free and does not wait behind that frame: it is read while the frame still
// waits. Once the frames are handled, every stream is answered.
TEST_F(FourPeersTest, AFourthPeersChunkDoesNotWaitBehindAnotherPeersFrame) {
  arrive(/*first_whole=*/true);
  const std::size_t held_frames = arrivals(true).size() - 1;
  const std::uint64_t charged = 61 * kMiB + task_charges(arrivals(true), held_frames);
  // The third peer's second frame has read its first piece and waits for its whole.
  ASSERT_TRUE(run_until([&] {
    if (holding() != held_frames || held() != charged) return false;
    std::lock_guard lock(transfers_->mu);
    return transfers_->bytes_noted[kC1] >= kMiB;
  }));
  offer("d0", "12D3KooWFourth");
  const std::uint32_t d0 = kC1 + 1;
  exchange_into(d0, stream_header("d0") + frame_bytes(d0, 64 * kKiB));
  ASSERT_TRUE(run_until([&] { return holding() == held_frames + 1; }))
      << "the fourth peer's chunk was not read";
  EXPECT_EQ(held(), charged + 64 * kKiB + kFrameTaskCharge) << "the third peer's frame still waits";
  ASSERT_TRUE(run_until([&] {
    transfers_->release_held();
    return replies_.size() == arrivals(true).size() + 1;
  }));
  for (const auto& [i, reply] : replies_) {
    EXPECT_EQ(reply, encode_data_channel_reply({true, std::nullopt, 1})) << i;
  }
  EXPECT_TRUE(log_.matching("Dropping a stream").empty());
}

// The first peer's frames stop coming part-way, each still read, while the others' wait for
// their handling. The third peer's second frame waits for bytes the others hold, so the first
// peer, above its share now (16 MiB), gives way, its slowest frames first (the ones that began
// first with the fewest bytes) until it is back within its share. The frame then gets its bytes,
// and a fourth peer's chunk is read too. Frames that are read to their end do not give way.
TEST_F(FourPeersTest, HoldsAboveAShrunkenShareGiveWaySlowestFirst) {
  arrive(/*first_whole=*/false);
  // The first peer's two frames kept are still read; the others' five are read to their end.
  const std::uint64_t settled = (16 + 21 + 16) * kMiB + 5 * kFrameTaskCharge;
  ASSERT_TRUE(run_until([&] { return held() == settled; }))
      << held() << testing::PrintToString(log_.matching("Dropping a stream"));
  offer("d0", "12D3KooWFourth");
  const std::uint32_t d0 = kC1 + 1;
  exchange_into(d0, stream_header("d0") + frame_bytes(d0, 64 * kKiB));
  ASSERT_TRUE(run_until([&] { return held() == settled + 64 * kKiB + kFrameTaskCharge; }));
  for (const auto& [id, index] : std::map<std::string, int>{{"a0", 0}, {"a1", 1}}) {
    EXPECT_EQ(dropped(id, "frame " + std::to_string(index) + " gives way to another peer"), 1u)
        << id;
  }
  EXPECT_EQ(log_.matching("Dropping a stream").size(), 2u);
  // The others' streams are answered once their frames are handled.
  ASSERT_TRUE(run_until([&] {
    transfers_->release_held();
    return replies_.size() == 6;
  }));
  for (const auto& [i, reply] : replies_) {
    EXPECT_EQ(reply, encode_data_channel_reply({true, std::nullopt, 1})) << i;
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
