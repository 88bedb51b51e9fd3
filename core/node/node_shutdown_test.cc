// What a node does once its run loop has ended: an answer ready only after the loop ended is
// dropped with its line, and every command and request is refused at once with its own text.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/spawn.h"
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

asio::awaitable<void> ask_status(TarnNode from, PeerId to) {
  protocols::TransferRequest request{protocols::TransferStatusRequest{"t1"}};
  (void)co_await from.send_transfer_request(std::move(to), std::move(request));
}

// |to| serves a transfer request of |from| that it answers only once its run loop has ended
// (while the node still flushes its closes). Answers whether the request was being served.
asio::awaitable<bool> answer_once_the_loop_ended(TarnNode from, TarnNode to,
                                                 std::shared_ptr<HeldTransferReceiver> held) {
  auto ex = co_await asio::this_coro::executor;
  spawn_detached(ex, ask_status(from, to.peer_id()), "status request");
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

}  // namespace
}  // namespace tarnbeck::p2p
