// The QUIC listener of the data channel on loopback, with real QUIC connections from a client
// endpoint that presents a peer identity of its own.
#include "core/datachannel/quic_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/base/async/on_strand.h"
#include "core/datachannel/listener_punch.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/transport_settings.h"
#include "core/datachannel/wire_format.h"
#include "core/peer/multiaddr.h"
#include "core/protocols/byte_stream.h"
#include "quic-transport/nat_udp_socket.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using stream_test::FakeTransfers;
using stream_test::Identity;
using stream_test::make_identity;

// What the sender side saw of one stream.
struct Sent {
  // Set as soon as the client's own handshake wait succeeds, before the stream is opened. It does
  // not say whether the receiver went on to accept the stream: a refused stream shows as an empty
  // |reply|.
  bool connected = false;
  std::string reply;                       // every byte the receiver wrote back
  std::optional<std::string> write_error;  // of the stream's write, none when it was taken
};

// Reads to the end of the stream or to the first error and returns what came before it. The two
// ends look the same to the caller, so a connection that the receiver closes unanswered gives an
// empty string and not a failure.
asio::awaitable<std::string> read_all(p2p::Stream& s) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read_some(std::span(buf));
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

// Plays one sender connection from start to end: handshake, one stream, all of |bytes| in a single
// write, then the reply. Each early return hands back what |sent| holds so far, so a failed
// handshake reads as connected == false and a stream that could not be opened as connected with an
// empty reply.
asio::awaitable<Sent> connect_and_send(std::shared_ptr<quic::QuicEndpoint> client,
                                       udp::endpoint server, p2p::PeerId server_id,
                                       std::string bytes) {
  Sent sent;
  auto state = client->connect(server, server_id, quic::kQuicVersion1);
  if (!state) co_return sent;
  auto op = quic::wait_handshake(*state, std::chrono::seconds(5));
  // The coroutine runs on the plain io_context, while the connection's state belongs to the client
  // endpoint's strand, so the wait is carried out there.
  auto done = co_await on_strand(client->strand(), std::move(op));
  if (!done) co_return sent;
  sent.connected = true;
  auto conn = std::make_shared<quic::QuicConnection>(
      *state, client, p2p::quic_multiaddr_of(client->local_endpoint()),
      p2p::quic_multiaddr_of(server));
  auto stream = co_await conn->open_stream();
  if (!stream) co_return sent;
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
  auto written = co_await (*stream)->write(data);
  // A failed write is recorded but does not end the exchange.
  // AFailedFrameStopsTheSendersStreamWithCodeOne needs both halves: the write that was stopped and
  // the reply that still follows.
  if (!written) sent.write_error = written.error().message;
  (void)co_await (*stream)->close_write();
  // The reply is read to its end before the close below. That close also releases the receiver,
  // which after replying waits for its peer to close for up to kPeerCloseWait.
  sent.reply = co_await read_all(**stream);
  conn->close();
  co_return sent;
}

// Runs a real listener on loopback and sends to it under different identities. The listener works
// on the connection threads by itself, while the client endpoints live on io_ and make progress
// only while the test runs it.
class QuicReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfers_ = std::make_shared<FakeTransfers>();
    gate_ = std::make_shared<p2p::PeerGate>();
    // stranger_ is paired and unpaired_ is not, which separates the two refusals: stranger_ passes
    // the gate and fails at the stream's admission, unpaired_ is closed at the gate before its
    // stream is accepted.
    gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{sender_.id, stranger_.id});
    // Port 0 lets the system choose a free port; the clients learn it from the listener's |local|,
    // kept in server_.
    udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto started =
        start_quic_data_channel_listener(std::move(socket), receiver_id_.settings,
                                         std::make_shared<DataChannelReceiver>(transfers_, gate_));
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = started->local;
    // The listener can be move-constructed but not move-assigned, so the optional is filled with
    // emplace. The moved-from |started| is left with a null endpoint, and its destructor closes
    // nothing.
    listener_.emplace(std::move(*started));
  }

  // Blocks until one sender's whole exchange is over. Each call makes a new endpoint on a port of
  // its own, with the settings of |who| as its identity.
  Sent send_as(const Identity& who, std::string bytes) {
    auto strand = asio::make_strand(io_);
    udp::socket socket(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto parts = quic::NatAwareUdpSocket::create(std::move(socket));
    EXPECT_TRUE(parts);
    auto client = std::make_shared<quic::QuicEndpoint>(strand, parts->socket, who.settings, false);
    asio::post(strand, [client] { client->start(); });
    Sent sent = testkit::run_on(io_, connect_and_send(client, server_, receiver_id_.id, bytes));
    // The close belongs on the endpoint's strand, so it is posted there; the poll then gives io_ a
    // turn without waiting for anything.
    asio::post(strand, [client] { client->close(); });
    io_.poll();
    return sent;
  }

  testkit::LogCapture log_;
  asio::io_context io_;
  Identity receiver_id_ = make_identity();
  Identity sender_ = make_identity();
  Identity stranger_ = make_identity();
  Identity unpaired_ = make_identity();
  std::shared_ptr<FakeTransfers> transfers_;
  std::shared_ptr<p2p::PeerGate> gate_;
  // Optional so that a test can drop the listener midway, as DroppedListenerClosesItsSocket does.
  std::optional<QuicDataChannelListener> listener_;
  udp::endpoint server_;
};

// Builds all that a sender puts on its stream: the header first, then the frames in order. The
// header says connection 0 of 1, which is why the log lines looked for below read "Connection
// 0/1". The encoders' results are dereferenced directly, so the id and frames have to be ones they
// accept.
std::string stream_bytes(const std::string& id, std::vector<DataFrame> frames) {
  std::string out = *encode_data_stream_header({id, 0, 1});
  for (const auto& f : frames) out += *encode_data_frame(f);
  return out;
}

// The 64-character text is the same for each frame and the last field stays empty, so two frames
// differ by index and payload alone.
DataFrame frame(std::uint32_t index, std::string payload) {
  return DataFrame{index, Bytes(payload.begin(), payload.end()), std::string(64, 'c'),
                   std::nullopt};
}

TEST_F(QuicReceiverTest, StreamOfTheInitiatorIsAnsweredAndItsFramesReachTheTransfer) {
  transfers_->offered["t1"] =
      OfferedTransfer{sender_.id.to_base58(), {asio::ip::make_address("10.1.1.1")}, 2};
  // 200000 bytes do not fit in one UDP datagram, so the second frame arrives in many pieces and
  // the comparison below shows that it was put together whole.
  const std::vector<DataFrame> frames = {frame(0, "zero"), frame(1, std::string(200000, 'q'))};
  const Sent sent = send_as(sender_, stream_bytes("t1", frames));
  ASSERT_TRUE(sent.connected);
  // The 2 counts the frames received, here both of those sent.
  EXPECT_EQ(sent.reply, encode_data_channel_reply({true, std::nullopt, 2}));
  ASSERT_EQ(transfers_->delivered.size(), 2u);
  EXPECT_EQ(transfers_->delivered[1].second, frames[1]);
  EXPECT_EQ(log_.matching("[DataChannel] Connection 0/1 for transfer t1").size(), 1u);
  // The client's port is chosen by the system, so the text to match stops at the colon before it.
  EXPECT_EQ(
      log_.matching("[DataChannelPeerSocket] transfer_id=t1 conn=0 remote_addr=127.0.0.1:").size(),
      1u);
}

// The listener's connections run at once, each on a strand of its own: several senders
// streaming together each get their own answer, and every frame reaches its transfer whole.
TEST_F(QuicReceiverTest, ConnectionsAtOnceAreEachAnsweredWithTheirFrames) {
  constexpr int kSenders = 4;
  std::vector<std::shared_ptr<quic::QuicEndpoint>> clients;
  std::vector<std::vector<DataFrame>> frames(kSenders);
  std::vector<std::optional<Sent>> sent(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    const std::string id = "t" + std::to_string(i);
    transfers_->offered[id] = OfferedTransfer{sender_.id.to_base58(), {}, 1};
    // Lengths and letters differ by sender: the second payload has 70000 to 70003 bytes and the
    // letters run from 'a' to 'd' and from 'k' to 'n'. Data that crossed from one connection to
    // another would therefore fail the comparison at the end.
    frames[i] = {frame(0, std::string(300000, static_cast<char>('a' + i))),
                 frame(1, std::string(70000 + i, static_cast<char>('k' + i)))};
    auto strand = asio::make_strand(io_);
    udp::socket socket(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto parts = quic::NatAwareUdpSocket::create(std::move(socket));
    ASSERT_TRUE(parts);
    clients.push_back(
        std::make_shared<quic::QuicEndpoint>(strand, parts->socket, sender_.settings, false));
    asio::post(strand, [client = clients.back()] { client->start(); });
    // co_spawn returns at once, so the senders are all under way together when io_ is run below;
    // send_as would take them one after another.
    asio::co_spawn(
        io_,
        connect_and_send(clients.back(), server_, receiver_id_.id, stream_bytes(id, frames[i])),
        [&sent, i](std::exception_ptr, Sent s) { sent[i] = std::move(s); });
  }
  // A sender that throws still fills its slot, with a default Sent, so the wait ends and the check
  // of |connected| fails in its place.
  const auto all_sent = [&] {
    return std::all_of(sent.begin(), sent.end(), [](const auto& s) { return s.has_value(); });
  };
  // run_one returns 0 once io_ has no work left. The loop then ends with a slot unfilled, which
  // the ASSERT_TRUE below reports.
  while (!all_sent() && io_.run_one() > 0) {
  }
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sent[i]);
    EXPECT_TRUE(sent[i]->connected);
    EXPECT_EQ(sent[i]->reply, encode_data_channel_reply({true, std::nullopt, 2}));
  }
  for (auto& client : clients) asio::post(client->strand(), [client] { client->close(); });
  io_.poll();

  // The frames are delivered on the connection threads, so the list is read under its lock.
  std::lock_guard lock(transfers_->mu);
  ASSERT_EQ(transfers_->delivered.size(), 2u * kSenders);
  for (int i = 0; i < kSenders; ++i) {
    const std::string id = "t" + std::to_string(i);
    std::vector<DataFrame> got;
    // Frames of different transfers may interleave in |delivered|, so they are sorted out by id;
    // within one transfer the comparison also checks their order.
    for (const auto& [transfer, f] : transfers_->delivered) {
      if (transfer == id) got.push_back(f);
    }
    EXPECT_EQ(got, frames[i]) << id;
  }
}

// A frame the transfer refuses ends the reading: the sender is told at once to stop sending (the
// stream stopped with application code 1), so its write of the many frames after it fails
// instead of waiting on a window that no reading opens, and it still reads the reply with the
// refusal.
TEST_F(QuicReceiverTest, AFailedFrameStopsTheSendersStreamWithCodeOne) {
  transfers_->offered["t1"] = OfferedTransfer{sender_.id.to_base58(), {}, 1};
  // Refuses frame 0 with this text, which comes back in the reply as "chunk 0 failed: disk full".
  transfers_->refuse[0] = "disk full";
  std::vector<DataFrame> frames = {frame(0, "refused")};
  // Far more than the stream's 8 MiB window.
  for (std::uint32_t i = 1; i <= 24; ++i) {
    // 24 payloads of 1024000 bytes make about 23.4 MiB, nearly three windows, so the write cannot
    // finish merely by being buffered.
    frames.push_back(frame(i, std::string(1000 * 1024, 'p')));
  }
  const Sent sent = send_as(sender_, stream_bytes("t1", frames));
  ASSERT_TRUE(sent.connected);
  EXPECT_EQ(sent.write_error, "stream stopped by the peer");
  std::lock_guard lock(transfers_->mu);
  // How far the receiver got before it stopped depends on timing, so the count is not fixed in
  // advance: it must be below the 24 frames that follow the refused one, and the reply must carry
  // the same number.
  const auto handled = static_cast<std::uint32_t>(transfers_->delivered.size());
  EXPECT_LT(handled, 24u);
  EXPECT_EQ(sent.reply, encode_data_channel_reply({false, "chunk 0 failed: disk full", handled}));
}

TEST_F(QuicReceiverTest, StreamsNotFromTheInitiatorAreClosedUnanswered) {
  transfers_->offered["t1"] = OfferedTransfer{sender_.id.to_base58(), {}, 4};
  struct Case {
    const char* name;
    const Identity* who;
    std::string transfer;
    std::string logged;  // the connection handler's error, none when the gate closed it
  };
  const std::vector<Case> cases = {
      {"a paired peer that did not initiate the transfer", &stranger_, "t1",
       "stream refused: peer " + stranger_.id.to_base58() + " is not the initiator of transfer t1"},
      {"the initiator, for a transfer not offered", &sender_, "t2",
       "stream refused: transfer t2 is not offered"},
      {"a peer the gate does not admit", &unpaired_, "t1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent sent = send_as(*c.who, stream_bytes(c.transfer, {frame(0, "zero")}));
    // The three cases look alike to the sender, which gets no reason; what tells them apart is the
    // receiver's log.
    EXPECT_EQ(sent.reply, "");
    // The gate's refusal is a debug line of its own and not a connection handler error, so that
    // case has no text to look for.
    if (!c.logged.empty()) {
      EXPECT_EQ(log_.matching("[DataChannel] Connection handler error: " + c.logged).size(), 1u)
          << c.logged;
    }
  }
  // The "Connection 0/1" line is logged only once a stream is admitted, so its absence shows that
  // the refusals came before any frame was read.
  EXPECT_TRUE(transfers_->delivered.empty());
  EXPECT_TRUE(log_.matching("[DataChannel] Connection 0/1 for transfer").empty());
}

// The result true says only that the punch returned. A failure appears in the log and not here.
asio::awaitable<bool> punch(std::shared_ptr<quic::QuicEndpoint> from, udp::endpoint to) {
  co_await punch_from_listener(std::move(from), to, std::chrono::milliseconds(300));
  co_return true;
}

// The punch toward a sender leaves from the listener's own socket, so the sender sees the port
// the receiver offered; an address the endpoint refuses ends the punch with a debug line.
TEST_F(QuicReceiverTest, PunchTowardASenderLeavesFromTheOfferedPort) {
  // A plain UDP socket plays the sender. It does not answer, and the datagrams sent to it wait in
  // its buffer until they are read below.
  udp::socket sender(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  testkit::run_on(io_, punch(listener_->endpoint, sender.local_endpoint()));
  ASSERT_GT(sender.available(), 0u);
  std::array<char, 2048> buf{};
  udp::endpoint from;
  const std::size_t n = sender.receive_from(asio::buffer(buf), from);
  EXPECT_GE(n, 1200u);  // a padded client Initial
  EXPECT_EQ(from.port(), server_.port());

  // The listener's socket is bound to an IPv4 address, so an IPv6 destination is one that it
  // cannot send to.
  const udp::endpoint other_family(asio::ip::make_address("::1"), 9);
  testkit::run_on(io_, punch(listener_->endpoint, other_family));
  EXPECT_EQ(log_.matching("[Receiver] Punch error to [::1]:9: ").size(), 1u);
}

// A stream that stays open, its header sent: what ends its connection, from the sender's side.
asio::awaitable<std::string> held_open_until_closed(std::shared_ptr<quic::QuicEndpoint> client,
                                                    udp::endpoint server, p2p::PeerId server_id,
                                                    std::string header,
                                                    std::shared_ptr<bool> streaming) {
  auto state = client->connect(server, server_id, quic::kQuicVersion1);
  if (!state) co_return "no connection";
  auto op = quic::wait_handshake(*state, std::chrono::seconds(5));
  auto done = co_await on_strand(client->strand(), std::move(op));
  if (!done) co_return "no handshake";
  auto conn = std::make_shared<quic::QuicConnection>(
      *state, client, p2p::quic_multiaddr_of(client->local_endpoint()),
      p2p::quic_multiaddr_of(server));
  auto stream = co_await conn->open_stream();
  if (!stream) co_return "no stream";
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(header.data()),
                                     header.size());
  (void)co_await (*stream)->write(data);
  *streaming = true;
  // The sending side stays open and no frame follows, so the receiver has nothing to answer. The
  // read is expected to end with the connection, and its error text then carries the reason for
  // the close.
  std::uint8_t buf[64];
  auto n = co_await (*stream)->read_some(std::span(buf));
  co_return n ? std::string("read ") + std::to_string(*n) : n.error().message;
}

// Letting the listener go stops it: the connections it holds are closed with "shutdown", its
// accept loop ends and its socket closes, so the port can be bound again.
TEST_F(QuicReceiverTest, DroppedListenerClosesItsSocket) {
  // An ordinary connection goes first, while no transfer is offered yet, so the listener has
  // already handled one by the time it is dropped.
  Sent sent = send_as(sender_, std::string(1000, 'x'));
  (void)sent;
  transfers_->offered["t1"] = OfferedTransfer{sender_.id.to_base58(), {}, 1};
  auto strand = asio::make_strand(io_);
  udp::socket socket(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto parts = quic::NatAwareUdpSocket::create(std::move(socket));
  ASSERT_TRUE(parts);
  auto client =
      std::make_shared<quic::QuicEndpoint>(strand, parts->socket, sender_.settings, false);
  asio::post(strand, [client] { client->start(); });
  auto streaming = std::make_shared<bool>(false);
  std::optional<std::string> ended;
  asio::co_spawn(io_,
                 held_open_until_closed(client, server_, receiver_id_.id,
                                        *encode_data_stream_header({"t1", 0, 1}), streaming),
                 [&ended](std::exception_ptr, std::string why) { ended = std::move(why); });
  // Runs io_ in slices of 10 milliseconds until |done| holds or a minute has passed. Once io_ runs
  // out of work it is stopped and run_for would return at once, hence the restart.
  const auto run_until = [this](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (io_.stopped()) io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // This line is logged after admission, so the listener is dropped with a stream in progress and
  // not in the middle of a handshake.
  ASSERT_TRUE(run_until(
      [&] { return !log_.matching("[DataChannel] Connection 0/1 for transfer t1").empty(); }));
  const udp::endpoint port = server_;
  // The destructor only posts the endpoint's close to its strand, so each effect checked from here
  // on has to be waited for.
  listener_.reset();
  ASSERT_TRUE(run_until([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "connection closed by the peer (application code 0): shutdown");
  asio::post(strand, [client] { client->close(); });
  io_.poll();
  bool bound = false;
  // The old socket closes on another thread at a time of its own, so the bind is retried: 3000
  // tries 20 milliseconds apart make about a minute. Each try uses a new socket.
  for (int i = 0; i < 3000 && !bound; ++i) {
    udp::socket again(io_);
    boost::system::error_code ec;
    again.open(udp::v4(), ec);
    if (!ec) again.bind(port, ec);
    bound = !ec;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(bound) << "port " << port.port() << " still held";
  // The accept loop ends on the connection threads too, possibly after the port is free, so its
  // last line is polled for in the same way.
  for (int i = 0; i < 3000 && log_.matching("[DataChannel] Listener stopped").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(log_.matching("[DataChannel] Listener stopped").empty());
}

}  // namespace
}  // namespace tarnbeck::datachannel
