// Two nodes in one process over loopback TCP and QUIC: connection, identify, the peer gate on
// inbound requests, the handlers' dispatch with the sending peer, idle connections, time-outs and
// handlers that fail. What a node refuses once stopped is tested in node_shutdown_test.cc, the
// addresses it offers in node_addresses_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/base/async/select.h"
#include "core/node/node_pair_test_support.h"
#include "core/node/peer_transport.h"
#include "core/node/tarn_node.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::run_on;
using namespace pair_test;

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
