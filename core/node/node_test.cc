// Two nodes in one process over loopback TCP and QUIC: connection, identify, the peer gate on
// inbound requests, the handlers' dispatch with the sending peer, idle connections, and the
// peer transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/async/select.h"
#include "core/node/peer_transport.h"
#include "core/node/tarn_node.h"
#include "core/p2p/event_queue.h"
#include "core/p2p/identify.h"
#include "core/p2p/tcp_transport.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::run_on;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

constexpr std::chrono::milliseconds kPoll{20};

asio::awaitable<int> pause(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return 0;
}

NodeConfig base_config(std::string_view listen) {
  NodeConfig c;
  c.listen_addrs.push_back(*Multiaddr::parse(listen));
  c.nat.stun_servers.clear();
  c.nat.keepalive_interval = 0ms;
  return c;
}

asio::awaitable<Result<TarnNode>> start_node(NodeConfig config) {
  co_return co_await TarnNode::start(co_await asio::this_coro::executor, std::move(config));
}

// The first listen address of |node|, with its peer id, once the listener is up.
asio::awaitable<Multiaddr> first_addr(TarnNode node) {
  for (int i = 0; i < 200; ++i) {
    auto addrs = co_await node.listen_addrs();
    if (!addrs.empty()) co_return addrs.front().with_peer_id(node.peer_id());
    co_await sleep_for(kPoll);
  }
  co_return Multiaddr();
}

asio::awaitable<bool> wait_connected(TarnNode node, PeerId peer, bool want) {
  for (int i = 0; i < 250; ++i) {
    if (co_await node.is_connected(peer) == want) co_return true;
    co_await sleep_for(kPoll);
  }
  co_return false;
}

asio::awaitable<bool> connect(TarnNode from, TarnNode to) {
  Multiaddr addr = co_await first_addr(to);
  if (addr.to_string().empty()) co_return false;
  auto dialled = co_await from.dial(to.peer_id(), addr);
  if (!dialled) co_return false;
  co_return co_await wait_connected(from, to.peer_id(), true);
}

asio::awaitable<Result<protocols::BrowseResponse>> browse(TarnNode from, PeerId to) {
  protocols::BrowseRequest request{protocols::BrowseList{"s1", "", 0, 100, std::nullopt}};
  co_return co_await from.send_browse_request(std::move(to), std::move(request));
}

asio::awaitable<int> stop(TarnNode node) {
  co_await node.shutdown();
  co_await node.wait_stopped();
  co_return 0;
}

// Share handlers of these tests answer browse only.
class BrowseOnlyShareHandler : public ShareRequestHandler {
 public:
  asio::awaitable<protocols::FileOpsResponse> file_ops(const PeerId&,
                                                       protocols::FileOpsRequest) override {
    co_return protocols::file_ops_error_response("unused");
  }
  asio::awaitable<protocols::DownloadResponse> download(const PeerId&,
                                                        protocols::DownloadRequest) override {
    co_return protocols::download_error_response("unused");
  }
  asio::awaitable<protocols::CommandResponse> command(const PeerId&,
                                                      protocols::CommandRequest) override {
    co_return protocols::command_error_response("unused");
  }
};

class RecordingShareHandler final : public BrowseOnlyShareHandler {
 public:
  std::vector<PeerId> peers;
  asio::awaitable<protocols::BrowseResponse> browse(const PeerId& peer,
                                                    protocols::BrowseRequest) override {
    peers.push_back(peer);
    protocols::BrowseResponse r;
    r.success = true;
    r.total_count = 7;
    co_return r;
  }
};

class NodeTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    auto a = run_on(io_, start_node(base_config(GetParam())));
    auto b = run_on(io_, start_node(base_config(GetParam())));
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    a_ = *a;
    b_ = *b;
  }
  void TearDown() override {
    if (a_.gate()) run_on(io_, stop(a_));
    if (b_.gate()) run_on(io_, stop(b_));
    io_.run_for(100ms);
  }

  asio::io_context io_;
  TarnNode a_;
  TarnNode b_;
};

// The gate refuses everyone until the list is loaded, then refuses unlisted peers and admits
// listed ones; every refusal asks for a refresh.
TEST_P(NodeTest, GateRefusesUntilLoadedThenAdmitsListedPeer) {
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  EXPECT_TRUE(run_on(io_, wait_connected(a_, b_.peer_id(), true)));

  auto r = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, std::string(kGateNotLoadedText));
  EXPECT_FALSE(r->total_count.has_value());

  a_.gate()->replace_paired_peers({});
  r = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, std::string(kGateNotPairedText));

  a_.gate()->replace_paired_peers({b_.peer_id()});
  r = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "share serving is not available on this endpoint");

  auto handler = std::make_shared<RecordingShareHandler>();
  a_.set_share_handler(handler);
  r = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->total_count, 7u);
  ASSERT_EQ(handler->peers.size(), 1u);
  EXPECT_EQ(handler->peers[0], b_.peer_id());
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeTest,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"));

asio::awaitable<bool> refresh_requested(std::shared_ptr<PeerGate> gate) {
  auto wait = gate->wait_for_refresh_request();
  auto timeout = sleep_for(2s);
  auto first = co_await select(std::move(wait), std::move(timeout));
  co_return first.index() == 0;
}

class NodePairTest : public ::testing::Test {
 protected:
  void start(NodeConfig a_config, NodeConfig b_config) {
    auto a = run_on(io_, start_node(std::move(a_config)));
    auto b = run_on(io_, start_node(std::move(b_config)));
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
  }
  void TearDown() override {
    if (a_.gate()) run_on(io_, stop(a_));
    if (b_.gate()) run_on(io_, stop(b_));
    io_.run_for(100ms);
  }
  asio::io_context io_;
  TarnNode a_;
  TarnNode b_;
};

TEST_F(NodePairTest, RefusalAsksForRefresh) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  testkit::LogCapture logs;
  auto r = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(run_on(io_, refresh_requested(a_.gate())));
  EXPECT_EQ(logs.matching("[P2P] Refusing browse from unpaired peer " + b_.peer_id().to_base58() +
                          ": " + std::string(kGateNotLoadedText))
                .size(),
            1u);
}

TEST_F(NodePairTest, IdleConnectionClosesAfterConfiguredTimeout) {
  auto a = base_config("/ip4/127.0.0.1/tcp/0");
  a.idle_timeout = 300ms;
  auto events = std::make_shared<Channel<NodeEvent>>(kNodeEventQueueCapacity);
  a.events = events;
  auto b = base_config("/ip4/127.0.0.1/tcp/0");
  b.idle_timeout = 300ms;
  start(std::move(a), std::move(b));
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  EXPECT_TRUE(run_on(io_, wait_connected(b_, a_.peer_id(), false)));
  EXPECT_TRUE(run_on(io_, wait_connected(a_, b_.peer_id(), false)));
  bool connected = false, disconnected = false;
  while (auto e = events->try_receive()) {
    if (std::holds_alternative<NodeEvent::PeerConnected>(e->event)) connected = true;
    if (std::holds_alternative<NodeEvent::PeerDisconnected>(e->event)) disconnected = true;
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(disconnected);
}

// Records the peer each transfer request and bulk chunk came from.
class RecordingReceiver final : public protocols::TransferRequestHandler,
                                public protocols::BulkChunkReceiver {
 public:
  std::vector<PeerId> transfer_peers;
  std::vector<PeerId> chunk_peers;
  std::optional<std::string> refuse_bulk;
  std::optional<std::string> refuse_payload;
  std::optional<std::string> offer_token;
  std::chrono::milliseconds delay{0};

  asio::awaitable<protocols::TransferResponse> handle_transfer_request(
      PeerId peer, protocols::TransferRequest) override {
    transfer_peers.push_back(peer);
    if (delay.count() > 0) co_await sleep_for(delay);
    protocols::TransferResponse r;
    r.success = true;
    if (offer_token) {
      r.data_channel_offer = protocols::DataChannelOffer{{"127.0.0.1:9"}, {}, 1, *offer_token};
    }
    co_return r;
  }
  std::optional<std::string> admit_bulk(const PeerId&, const std::string&) override {
    return refuse_bulk;
  }
  std::optional<std::string> check_payload_sender(const PeerId&,
                                                  const protocols::TransferRequest&) override {
    return refuse_payload;
  }
  asio::awaitable<protocols::TransferResponse> handle_request(PeerId peer,
                                                              protocols::TransferRequest) override {
    chunk_peers.push_back(peer);
    protocols::TransferResponse r;
    r.success = true;
    co_return r;
  }
};

class OneChunk final : public protocols::BulkChunkSource {
 public:
  bool given = false;
  asio::awaitable<std::optional<protocols::BulkChunk>> next() override {
    if (given) co_return std::nullopt;
    given = true;
    co_return protocols::BulkChunk{0, Bytes(10, 7), std::string(64, 'a'), false, nullptr};
  }
};

asio::awaitable<Result<protocols::BulkResponse>> send_bulk(TarnNode from, PeerId to) {
  protocols::BulkRequest request;
  request.transfer_id = "t1";
  request.total_chunks = 1;
  request.chunk_rx = std::make_shared<OneChunk>();
  co_return co_await from.send_bulk_transfer(std::move(to), std::move(request));
}

asio::awaitable<Result<protocols::TransferResponse>> send_status(PeerTransport& t, PeerId to) {
  protocols::TransferRequest request{protocols::TransferStatusRequest{"t1"}};
  co_return co_await t.send_transfer_request(std::move(to), std::move(request));
}

TEST_F(NodePairTest, TransferAndBulkReachTheReceiverWithTheSendingPeer) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  auto receiver = std::make_shared<RecordingReceiver>();
  a_.set_transfer_handler(receiver);
  a_.bulk_slot()->set(receiver);
  a_.gate()->replace_paired_peers({b_.peer_id()});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));

  P2pTransport p2p(b_);
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->success);
  CommandTransport direct(b_.commands());
  t = run_on(io_, send_status(direct, a_.peer_id()));
  ASSERT_TRUE(t);
  EXPECT_EQ(receiver->transfer_peers, (std::vector<PeerId>{b_.peer_id(), b_.peer_id()}));

  auto bulk = run_on(io_, send_bulk(b_, a_.peer_id()));
  ASSERT_TRUE(bulk) << bulk.error().to_string();
  EXPECT_TRUE(bulk->success);
  EXPECT_EQ(bulk->chunks_received, 1u);
  EXPECT_EQ(receiver->chunk_peers, std::vector<PeerId>{b_.peer_id()});

  // A stream the receiver does not take is read through and answered with the refusal.
  receiver->refuse_bulk = "unknown transfer";
  bulk = run_on(io_, send_bulk(b_, a_.peer_id()));
  ASSERT_TRUE(bulk);
  EXPECT_FALSE(bulk->success);
  EXPECT_EQ(bulk->chunks_received, 0u);
  EXPECT_EQ(bulk->error, "unknown transfer");
  EXPECT_EQ(receiver->chunk_peers.size(), 1u);
}

asio::awaitable<Result<protocols::TransferResponse>> send_chunk(PeerTransport& t, PeerId to) {
  protocols::TransferChunk chunk;
  chunk.transfer_id = "t1";
  chunk.checksum = "c";
  chunk.data = Bytes(100000, 7);
  protocols::TransferRequest request{std::move(chunk)};
  co_return co_await t.send_transfer_request(std::move(to), std::move(request));
}

// A transfer request passes the gate before anything of it is read, and a payload the sender's
// check refuses is never read: the receiver sees neither.
TEST_F(NodePairTest, TransferRequestsPassTheGateBeforeTheirBodyIsRead) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  auto receiver = std::make_shared<RecordingReceiver>();
  a_.set_transfer_handler(receiver);
  a_.gate()->replace_paired_peers({});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  P2pTransport p2p(b_);

  auto t = run_on(io_, send_chunk(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->error, "initiation refused: " + std::string(kGateNotPairedText));

  a_.gate()->replace_paired_peers({b_.peer_id()});
  receiver->refuse_payload = "transfer t1 was initiated by a different peer";
  t = run_on(io_, send_chunk(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->error, *receiver->refuse_payload);
  EXPECT_TRUE(receiver->transfer_peers.empty());

  receiver->refuse_payload.reset();
  t = run_on(io_, send_chunk(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->success);
  EXPECT_EQ(receiver->transfer_peers, std::vector<PeerId>{b_.peer_id()});
}

// Holds the browse requests of one peer until released; answers every other at once.
class HoldingShareHandler final : public BrowseOnlyShareHandler {
 public:
  explicit HoldingShareHandler(PeerId held) : held_(std::move(held)) {}
  std::shared_ptr<Channel<int>> started = std::make_shared<Channel<int>>(64);
  std::shared_ptr<Channel<int>> release = std::make_shared<Channel<int>>(64);

  asio::awaitable<protocols::BrowseResponse> browse(const PeerId& peer,
                                                    protocols::BrowseRequest) override {
    if (peer == held_) {
      int one = 1;
      started->try_send(one);
      auto go = release;
      (void)co_await go->receive();
    }
    protocols::BrowseResponse r;
    r.success = true;
    co_return r;
  }

 private:
  PeerId held_;
};

// True once |n| values arrived on |ch|; false when they do not within |limit|.
asio::awaitable<bool> receive_n(std::shared_ptr<Channel<int>> ch, std::size_t n,
                                std::chrono::milliseconds limit) {
  for (std::size_t i = 0; i < n; ++i) {
    auto got = ch->receive();
    auto late = sleep_for(limit);
    auto first = co_await select(std::move(got), std::move(late));
    if (first.index() != 0) co_return false;
  }
  co_return true;
}

// Share requests are served side by side: a peer's held requests stall neither another peer's
// requests nor transfers, and a request over the peer's bound is answered busy at once.
TEST_F(NodePairTest, ShareRequestsRunSideBySideAndAPeerOverItsBoundIsBusy) {
  auto c_config = base_config("/ip4/127.0.0.1/tcp/0");
  c_config.protocol_timeouts.browse = 5s;
  c_config.protocol_timeouts.transfer = 5s;
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  auto c = run_on(io_, start_node(std::move(c_config)));
  ASSERT_TRUE(c);
  TarnNode c_node = *c;
  auto handler = std::make_shared<HoldingShareHandler>(b_.peer_id());
  a_.set_share_handler(handler);
  auto receiver = std::make_shared<RecordingReceiver>();
  a_.set_transfer_handler(receiver);
  a_.gate()->replace_paired_peers({b_.peer_id(), c_node.peer_id()});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  ASSERT_TRUE(run_on(io_, connect(c_node, a_)));

  using Answer = std::optional<Result<protocols::BrowseResponse>>;
  auto held = std::make_shared<std::vector<Answer>>(kSharePerPeerLimit);
  for (std::size_t i = 0; i < kSharePerPeerLimit; ++i) {
    asio::co_spawn(io_, browse(b_, a_.peer_id()),
                   [held, i](std::exception_ptr, Result<protocols::BrowseResponse> r) {
                     (*held)[i].emplace(std::move(r));
                   });
  }
  EXPECT_TRUE(run_on(io_, receive_n(handler->started, kSharePerPeerLimit, 5s)));

  auto over = run_on(io_, browse(b_, a_.peer_id()));
  ASSERT_TRUE(over) << over.error().to_string();
  EXPECT_FALSE(over->success);
  EXPECT_EQ(over->error, std::string(kShareBusyText));

  auto other = run_on(io_, browse(c_node, a_.peer_id()));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_TRUE(other->success);
  P2pTransport p2p(c_node);
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->success);

  for (std::size_t i = 0; i < kSharePerPeerLimit; ++i) {
    int one = 1;
    handler->release->try_send(one);
  }
  auto all_answered = [&held] {
    return std::all_of(held->begin(), held->end(), [](const Answer& a) { return a.has_value(); });
  };
  while (!all_answered()) io_.run_one();
  for (const auto& answer : *held) {
    ASSERT_TRUE(*answer) << answer->error().to_string();
    EXPECT_TRUE((*answer)->success);
  }
  run_on(io_, stop(c_node));
}

TEST_F(NodePairTest, LateDeferredAnswerIsLoggedWithoutItsSessionToken) {
  auto a = base_config("/ip4/127.0.0.1/tcp/0");
  a.protocol_timeouts.transfer = 200ms;
  start(std::move(a), base_config("/ip4/127.0.0.1/tcp/0"));
  auto receiver = std::make_shared<RecordingReceiver>();
  receiver->delay = 600ms;
  receiver->offer_token = "s3cret-session-token";
  a_.set_transfer_handler(receiver);
  a_.gate()->replace_paired_peers({b_.peer_id()});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  testkit::LogCapture logs;
  P2pTransport p2p(b_);
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  EXPECT_FALSE(t);
  // The receiver answers 600 ms in, after the requester gave up; wait for that answer's line
  // (a loaded machine may take longer than the delay itself).
  auto lines = logs.matching("Failed to send deferred transfer response: ");
  for (int i = 0; i < 200 && lines.empty(); ++i) {
    run_on(io_, pause(50ms));
    lines = logs.matching("Failed to send deferred transfer response: ");
  }
  run_on(io_, pause(200ms));  // no second line follows
  lines = logs.matching("Failed to send deferred transfer response: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
}

// Answers a transfer request only once released.
class HeldTransferReceiver final : public protocols::TransferRequestHandler {
 public:
  std::shared_ptr<Channel<int>> started = std::make_shared<Channel<int>>(64);
  std::shared_ptr<Channel<int>> release = std::make_shared<Channel<int>>(64);

  asio::awaitable<protocols::TransferResponse> handle_transfer_request(
      PeerId, protocols::TransferRequest) override {
    int one = 1;
    started->try_send(one);
    auto go = release;
    (void)co_await go->receive();
    protocols::TransferResponse r;
    r.success = true;
    co_return r;
  }
};

asio::awaitable<int> ask_status(TarnNode from, PeerId to) {
  protocols::TransferRequest request{protocols::TransferStatusRequest{"t1"}};
  (void)co_await from.send_transfer_request(std::move(to), std::move(request));
  co_return 0;
}

// |to| serves a transfer request of |from| that it answers only once its run loop has ended
// (while the node still flushes its closes). Answers whether the request was being served.
asio::awaitable<bool> answer_once_the_loop_ended(TarnNode from, TarnNode to,
                                                 std::shared_ptr<HeldTransferReceiver> held) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ask_status(from, to.peer_id()), asio::detached);
  const bool serving = co_await receive_n(held->started, 1, 30s);
  co_await to.shutdown();
  while ((co_await to.status()).running) co_await sleep_for(std::chrono::milliseconds(1));
  int one = 1;
  held->release->try_send(one);
  co_await to.wait_stopped();
  co_return serving;
}

// An answer that is ready only after the run loop has ended is not sent: the task says so once.
TEST_F(NodePairTest, AnswerReadyAfterTheLoopEndedIsDroppedWithItsLine) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  auto held = std::make_shared<HeldTransferReceiver>();
  a_.set_transfer_handler(held);
  a_.gate()->replace_paired_peers({b_.peer_id()});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  testkit::LogCapture logs;
  ASSERT_TRUE(run_on(io_, answer_once_the_loop_ended(b_, a_, held)));
  const std::string line = "Failed to queue transfer response: channel closed";
  auto lines = logs.matching(line);
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    run_on(io_, pause(kPoll));
    lines = logs.matching(line);
  }
  run_on(io_, pause(200ms));  // no second line follows
  EXPECT_EQ(logs.matching(line).size(), 1u);
}

asio::awaitable<Result<protocols::FolderSyncResponse>> send_sync(TarnNode from, PeerId to,
                                                                 protocols::FolderSyncRequest r) {
  co_return co_await from.send_folder_sync_request(std::move(to), std::move(r));
}

asio::awaitable<int> register_pair(TarnNode node, std::string id, std::string share, PeerId peer) {
  InboundSyncPair pair{share, peer};
  co_await node.sync_pairs()->register_inbound_pair(std::move(id), std::move(pair));
  co_return 0;
}
asio::awaitable<int> hold_back(TarnNode node, std::string id) {
  std::set<std::string> ids{id};
  co_await node.sync_pairs()->set_lock_pending(std::move(ids));
  co_return 0;
}

TEST_F(NodePairTest, FolderSyncPairCheck) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  a_.gate()->replace_paired_peers({b_.peer_id()});
  const protocols::FolderSyncRequest manifest{protocols::SyncManifest{
      "p1", std::nullopt, "push", "src", std::nullopt, "dst", {}, {}, {}, false, false}};
  const protocols::FolderSyncRequest complete{protocols::SyncComplete{"t1", std::nullopt, 1, 2}};
  auto error_of = [&](const protocols::FolderSyncRequest& r) {
    auto answer = run_on(io_, send_sync(b_, a_.peer_id(), r));
    EXPECT_TRUE(answer) << answer.error().to_string();
    EXPECT_FALSE(answer->success);
    return answer->error.value_or("");
  };
  EXPECT_EQ(error_of(manifest), kPairNotRegisteredText);
  // "sync_complete" names no pair: its peer must have one registered.
  EXPECT_EQ(error_of(complete), kPairNotRegisteredText);
  run_on(io_, register_pair(a_, "p1", "other", b_.peer_id()));
  EXPECT_EQ(error_of(manifest), kPairShareMismatchText);
  run_on(io_, register_pair(a_, "p1", "dst", a_.peer_id()));
  EXPECT_EQ(error_of(manifest), kPairPeerMismatchText);
  run_on(io_, register_pair(a_, "p1", "dst", b_.peer_id()));
  EXPECT_EQ(error_of(manifest), kFolderSyncUnavailableText);
  EXPECT_EQ(error_of(complete), kFolderSyncUnavailableText);
  run_on(io_, hold_back(a_, "p1"));
  EXPECT_EQ(error_of(manifest), kPairLockPendingText);
  EXPECT_EQ(error_of(complete), kPairLockPendingText);
}

asio::awaitable<Result<void>> dial_via(PeerTransport& t, PeerId peer) {
  Result<Multiaddr> addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/9");
  co_return co_await t.dial(std::move(peer), std::move(*addr));
}
asio::awaitable<Result<protocols::FolderSyncResponse>> sync_via(PeerTransport& t, PeerId peer) {
  protocols::FolderSyncRequest r{protocols::SyncComplete{"t1", std::nullopt, 0, 0}};
  co_return co_await t.send_folder_sync_request(std::move(peer), std::move(r));
}

TEST_F(NodePairTest, TransportTextsAfterShutdown) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  P2pTransport p2p(b_);
  CommandTransport direct(b_.commands());
  auto d = run_on(io_, dial_via(direct, a_.peer_id()));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "dial is not available from command transport");
  EXPECT_TRUE(run_on(io_, dial_via(p2p, a_.peer_id())));

  run_on(io_, stop(b_));
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Failed to send transfer command");
  t = run_on(io_, send_status(direct, a_.peer_id()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "node command channel closed");
  auto s = run_on(io_, sync_via(p2p, a_.peer_id()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to send folder sync command");
  d = run_on(io_, dial_via(p2p, a_.peer_id()));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Failed to send dial command");
  auto status = run_on(io_, b_.status());
  EXPECT_FALSE(status.running);
}

// The commands a caller sends once the node has stopped running are refused at once, not taken
// and dropped while the node's last closes go out.
asio::awaitable<std::vector<std::string>> commands_once_stopped(TarnNode node, PeerId peer) {
  co_await node.shutdown();
  for (int i = 0; i < 1500 && (co_await node.status()).running; ++i) co_await sleep_for(kPoll);
  std::vector<std::string> texts;
  auto d = co_await node.dial(peer, *Multiaddr::parse("/ip4/127.0.0.1/tcp/9"));
  texts.push_back(d ? "queued" : d.error().message);
  auto e = co_await node.add_external_address(*Multiaddr::parse("/ip4/203.0.113.7/tcp/4001"));
  texts.push_back(e ? "queued" : e.error().message);
  co_return texts;
}

TEST_F(NodePairTest, CommandsAreRefusedOnceTheNodeHasStoppedRunning) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  EXPECT_EQ(run_on(io_, commands_once_stopped(b_, a_.peer_id())),
            (std::vector<std::string>{"Failed to send dial command",
                                      "Failed to send add_external_address command"}));
  EXPECT_FALSE(run_on(io_, b_.status()).running);
  run_on(io_, stop(b_));
}

// One request of each kind through the node's named methods; nothing when the peer answered,
// else the error text.
template <class R>
std::optional<std::string> error_text(const Result<R>& r) {
  if (r) return std::nullopt;
  return r.error().message;
}
asio::awaitable<std::optional<std::string>> browse_kind(TarnNode from, PeerId to) {
  auto r = co_await browse(std::move(from), std::move(to));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> command_kind(TarnNode from, PeerId to) {
  protocols::CommandRequest request{"ping", std::nullopt};
  auto r = co_await from.send_command_request(std::move(to), std::move(request));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> download_kind(TarnNode from, PeerId to) {
  protocols::DownloadRequest request{"s1", "a.txt", std::nullopt, std::nullopt, std::nullopt};
  auto r = co_await from.send_download_request(std::move(to), std::move(request));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> file_ops_kind(TarnNode from, PeerId to) {
  protocols::FileOpsRequest request{protocols::FileOpsMkdir{"s1", "d"}};
  auto r = co_await from.send_file_ops_request(std::move(to), std::move(request));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> transfer_kind(TarnNode from, PeerId to) {
  protocols::TransferRequest request{protocols::TransferStatusRequest{"t1"}};
  auto r = co_await from.send_transfer_request(std::move(to), std::move(request));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> bulk_kind(TarnNode from, PeerId to) {
  auto r = co_await send_bulk(std::move(from), std::move(to));
  co_return error_text(r);
}
asio::awaitable<std::optional<std::string>> folder_sync_kind(TarnNode from, PeerId to) {
  protocols::FolderSyncRequest request{protocols::SyncComplete{"t1", std::nullopt, 0, 0}};
  auto r = co_await from.send_folder_sync_request(std::move(to), std::move(request));
  co_return error_text(r);
}

struct RequestKind {
  std::string_view name;
  asio::awaitable<std::optional<std::string>> (*send)(TarnNode from, PeerId to);
  std::string_view after_stop;
};
constexpr RequestKind kRequestKinds[] = {
    {"browse", browse_kind, "Failed to send browse command"},
    {"command", command_kind, "Failed to send command command"},
    {"download", download_kind, "Failed to send download command"},
    {"file_ops", file_ops_kind, "Failed to send fileops command"},
    {"transfer", transfer_kind, "Failed to send transfer command"},
    {"bulk", bulk_kind, "Failed to send bulk transfer command"},
    {"folder_sync", folder_sync_kind, "Failed to send folder sync command"},
};

// Every kind of request reaches the peer and its answer comes back to its own caller while the
// node runs (a kind the run loop did not take would stop the node); once the node has stopped,
// each fails with its own text.
TEST_F(NodePairTest, EveryRequestKindIsAnsweredThenRefusedByNameAfterShutdown) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  a_.gate()->replace_paired_peers({b_.peer_id()});
  a_.set_share_handler(std::make_shared<RecordingShareHandler>());
  auto receiver = std::make_shared<RecordingReceiver>();
  a_.set_transfer_handler(receiver);
  a_.bulk_slot()->set(receiver);
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  for (const RequestKind& kind : kRequestKinds) {
    EXPECT_EQ(run_on(io_, kind.send(b_, a_.peer_id())), std::nullopt) << kind.name;
  }
  EXPECT_TRUE(run_on(io_, b_.status()).running);

  run_on(io_, stop(b_));
  for (const RequestKind& kind : kRequestKinds) {
    EXPECT_EQ(run_on(io_, kind.send(b_, a_.peer_id())), std::string(kind.after_stop)) << kind.name;
  }
}

TEST_F(NodePairTest, OutboundTimeoutCarriesTheFailureKind) {
  auto a = base_config("/ip4/127.0.0.1/tcp/0");
  auto b = base_config("/ip4/127.0.0.1/tcp/0");
  b.protocol_timeouts.transfer = 200ms;
  start(std::move(a), std::move(b));
  auto receiver = std::make_shared<RecordingReceiver>();
  receiver->delay = 1s;
  a_.set_transfer_handler(receiver);
  a_.gate()->replace_paired_peers({b_.peer_id()});
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  P2pTransport p2p(b_);
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Transfer request failed: Timeout");
}

// Handlers that throw instead of answering.
class ThrowingShareHandler final : public BrowseOnlyShareHandler {
 public:
  asio::awaitable<protocols::BrowseResponse> browse(const PeerId&,
                                                    protocols::BrowseRequest) override {
    throw std::runtime_error("disk went away");
    co_return protocols::BrowseResponse{};
  }
};
class ThrowingTransferHandler final : public protocols::TransferRequestHandler {
 public:
  asio::awaitable<protocols::TransferResponse> handle_transfer_request(
      PeerId, protocols::TransferRequest) override {
    throw std::runtime_error("disk went away");
    co_return protocols::TransferResponse{};
  }
};
class ThrowingFolderSyncHandler final : public FolderSyncRequestHandler {
 public:
  asio::awaitable<protocols::FolderSyncResponse> handle(PeerId,
                                                        protocols::FolderSyncRequest) override {
    throw std::runtime_error("disk went away");
    co_return protocols::FolderSyncResponse{};
  }
};

// A handler that throws is a request that cannot be served: its peer gets its protocol's failed
// answer with the reason (not a reset stream or a time-out), and the peer's place among the share
// requests in progress is given back, so that it is never answered busy for requests that ended.
TEST_F(NodePairTest, AHandlerThatThrowsStillAnswersItsPeer) {
  auto b = base_config("/ip4/127.0.0.1/tcp/0");
  b.protocol_timeouts.browse = 3s;
  b.protocol_timeouts.transfer = 3s;
  b.protocol_timeouts.folder_sync = 3s;
  start(base_config("/ip4/127.0.0.1/tcp/0"), std::move(b));
  a_.gate()->replace_paired_peers({b_.peer_id()});
  a_.set_share_handler(std::make_shared<ThrowingShareHandler>());
  a_.set_transfer_handler(std::make_shared<ThrowingTransferHandler>());
  a_.set_folder_sync_handler(std::make_shared<ThrowingFolderSyncHandler>());
  run_on(io_, register_pair(a_, "p1", "dst", b_.peer_id()));
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  testkit::LogCapture logs;
  const std::string expected = "internal error while serving the request: disk went away";

  for (std::size_t i = 0; i <= kSharePerPeerLimit; ++i) {
    auto r = run_on(io_, browse(b_, a_.peer_id()));
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, expected) << i;
  }
  P2pTransport p2p(b_);
  auto t = run_on(io_, send_status(p2p, a_.peer_id()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->error, expected);
  const protocols::FolderSyncRequest requests[] = {
      protocols::SyncManifest{
          "p1", std::nullopt, "push", "src", std::nullopt, "dst", {}, {}, {}, false, false},
      protocols::SyncComplete{"t1", std::nullopt, 1, 2},
  };
  for (const auto& request : requests) {
    auto s = run_on(io_, send_sync(b_, a_.peer_id(), request));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(s->success);
    EXPECT_EQ(s->error, expected);
  }
  EXPECT_EQ(logs.matching("[P2P] browse request from " + b_.peer_id().to_base58() +
                          " failed in its handler: disk went away")
                .size(),
            kSharePerPeerLimit + 1);
}

asio::awaitable<int> close_peer(TarnNode node, PeerId peer) {
  co_await node.close_peer(std::move(peer));
  co_return 0;
}

// Closing the connections to a peer (one a request found dead) takes it out of the connected
// peers on both sides, and a later dial links it again; a peer without connections and a stopped
// node are no error.
TEST_F(NodePairTest, ClosePeerEndsItsConnectionsAndTheNextDialLinksAgain) {
  start(base_config("/ip4/127.0.0.1/tcp/0"), base_config("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  ASSERT_TRUE(run_on(io_, wait_connected(a_, b_.peer_id(), true)));
  run_on(io_, close_peer(b_, a_.peer_id()));
  EXPECT_TRUE(run_on(io_, wait_connected(b_, a_.peer_id(), false)));
  EXPECT_TRUE(run_on(io_, wait_connected(a_, b_.peer_id(), false)));
  run_on(io_, close_peer(b_, a_.peer_id()));  // nothing left to close
  ASSERT_TRUE(run_on(io_, connect(b_, a_)));
  run_on(io_, stop(b_));
  run_on(io_, close_peer(b_, a_.peer_id()));
}

TEST(RemoveInFlightSendBacks, RemovesOnlyListedPathsFromPlans) {
  protocols::SyncPlan plan;
  plan.files_to_send = {"a", "b", "c"};
  plan.files_to_send_sizes = {{"a", 1}, {"b", 2}, {"c", 3}};
  protocols::FolderSyncResponseData data{plan};
  EXPECT_EQ(remove_in_flight_send_backs(data, {}), 0u);
  EXPECT_EQ(remove_in_flight_send_backs(data, {"x"}), 0u);
  EXPECT_EQ(remove_in_flight_send_backs(data, {"b", "x"}), 1u);
  const auto& p = std::get<protocols::SyncPlan>(data);
  EXPECT_EQ(p.files_to_send, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(p.files_to_send_sizes.size(), 2u);
  protocols::FolderSyncResponseData other{protocols::SyncCompleted{true}};
  EXPECT_EQ(remove_in_flight_send_backs(other, {"a"}), 0u);
}

}  // namespace
}  // namespace tarnbeck::p2p

namespace tarnbeck::p2p {
namespace {

asio::awaitable<Result<TarnNode::QuicCandidates>> gather(TarnNode node) {
  co_return co_await node.gather_quic_candidates();
}

// Without an answering STUN server the offer still carries the QUIC listener's own address; a
// node without QUIC has nothing to offer.
TEST(QuicCandidates, HostOnlyWhenStunFailsAndNoneWithoutQuic) {
  asio::io_context io;
  testkit::LogCapture logs("tarnbeck=debug");
  auto quic = run_on(io, start_node(base_config("/ip4/127.0.0.1/udp/0/quic-v1")));
  ASSERT_TRUE(quic) << quic.error().to_string();
  run_on(io, first_addr(*quic));
  auto candidates = run_on(io, gather(*quic));
  ASSERT_TRUE(candidates) << candidates.error().to_string();
  ASSERT_EQ(candidates->host.size(), 1u);
  EXPECT_EQ(candidates->host[0].address().to_string(), "127.0.0.1");
  EXPECT_NE(candidates->host[0].port(), 0);
  EXPECT_TRUE(candidates->reflexive.empty());
  EXPECT_EQ(
      logs.matching("STUN gathering failed; continuing with host-only QUIC candidates").size(), 1u);

  auto tcp = run_on(io, start_node(base_config("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(tcp);
  auto none = run_on(io, gather(*tcp));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no active QUIC listener is available");
  run_on(io, stop(*quic));
  run_on(io, stop(*tcp));
  io.run_for(100ms);
}

}  // namespace
}  // namespace tarnbeck::p2p

namespace tarnbeck::p2p {
namespace {

asio::awaitable<std::vector<Multiaddr>> addrs_of(TarnNode node) {
  co_return co_await node.listen_addrs();
}

// What a plain peer learns from the node's identify answer after dialling it.
asio::awaitable<std::optional<IdentifyInfo>> identify_of(
    TarnNode node, std::shared_ptr<Swarm> swarm,
    std::shared_ptr<EventQueue<IdentifyEvent>> events) {
  Multiaddr addr = co_await first_addr(node);
  if (addr.to_string().empty() || !swarm->dial({node.peer_id(), {addr}})) co_return std::nullopt;
  for (;;) {
    auto e = co_await events->pop_for(10s);
    if (!e) co_return std::nullopt;
    if (auto* got = std::get_if<IdentifyEvent::Received>(&e->event)) co_return got->info;
  }
}

// A node bound to 0.0.0.0 announces to peers the same per-interface addresses it reports to the
// cloud, never the unspecified address nobody can dial.
TEST(IdentifyAnnouncement, ListenAddressesAreTheDialableOnes) {
  asio::io_context io;
  auto node = run_on(io, start_node(base_config("/ip4/0.0.0.0/tcp/0")));
  ASSERT_TRUE(node) << node.error().to_string();
  run_on(io, first_addr(*node));
  const std::vector<Multiaddr> reported = run_on(io, addrs_of(*node));
  ASSERT_FALSE(reported.empty());
  if (reported.front().to_string().starts_with("/ip4/0.0.0.0/")) {
    run_on(io, stop(*node));
    GTEST_SKIP() << "this machine reports no IPv4 interface address";
  }

  auto key = Ed25519KeyPair::generate();
  ASSERT_TRUE(key);
  auto swarm = Swarm::create(io.get_executor(), *key);
  ASSERT_TRUE(swarm);
  (*swarm)->add_transport(std::make_shared<TcpTransport>(io.get_executor()));
  auto identify = Identify::create(*swarm, *key);
  auto events = std::make_shared<EventQueue<IdentifyEvent>>((*swarm)->executor());
  identify->set_event_sink(events->sink());

  std::optional<IdentifyInfo> info = run_on(io, identify_of(*node, *swarm, events));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->listen_addrs, reported);
  for (const auto& a : info->listen_addrs) {
    EXPECT_FALSE(a.to_string().starts_with("/ip4/0.0.0.0/")) << a.to_string();
  }
  (*swarm)->shutdown();
  run_on(io, stop(*node));
  io.run_for(100ms);
}

}  // namespace
}  // namespace tarnbeck::p2p
