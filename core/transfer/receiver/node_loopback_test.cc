// Two nodes on loopback: one sends Initiate, chunks and Complete through the node's transfer
// protocol, the other serves them with a TransferReceiver.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/node/tarn_node.h"
#include "core/transfer/receiver/receiver_test_support.h"

namespace tarnbeck::transfer::testing {
namespace {

namespace asio = boost::asio;

// Port 0 lets the system pick a free port for each node, so two nodes from this config can run in
// one process without colliding. The real port is known only once the node has started.
p2p::NodeConfig loopback_config() {
  p2p::NodeConfig config;
  auto addr = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  EXPECT_TRUE(addr.has_value());
  config.listen_addrs = {*addr};
  config.enable_quic = false;
  return config;
}

// One answer per request that got one, in sending order. A non-empty failure means the exchange
// stopped early and the answers may be fewer than the requests.
struct Outcome {
  std::vector<TransferResponse> answers;
  std::string failure;
};

// The parameters are taken by value because the coroutine frame has to own them across its
// suspensions. The first failure ends the sending and is reported in the result, so the test body
// makes the assertions.
asio::awaitable<Outcome> run_transfer(asio::any_io_executor ex,
                                      std::shared_ptr<TransferReceiver> receiver,
                                      std::shared_ptr<p2p::ShareTable> shares,
                                      std::shared_ptr<p2p::PeerGate> gate,
                                      std::vector<TransferRequest> requests) {
  Outcome out;
  p2p::NodeConfig receiving_config = loopback_config();
  receiving_config.shares = shares;
  receiving_config.gate = gate;
  receiving_config.transfer_handler = receiver;
  auto receiving = co_await p2p::TarnNode::start(ex, std::move(receiving_config));
  p2p::NodeConfig sending_config = loopback_config();
  auto sending = co_await p2p::TarnNode::start(ex, std::move(sending_config));
  if (!receiving || !sending) {
    out.failure = "node start failed";
    co_return out;
  }
  // The receiving side admits exactly the sending node.
  gate->replace_paired_peers(std::unordered_set<p2p::PeerId>{sending->peer_id()});
  // Asked of the running node rather than taken from its config, which holds only port 0.
  std::vector<p2p::Multiaddr> addrs = co_await receiving->listen_addrs();
  const p2p::PeerId target = receiving->peer_id();
  auto dialled = co_await sending->dial_peer(target, std::move(addrs));
  if (!dialled) out.failure = dialled.error().message;
  for (auto& request : requests) {
    // A failed dial is caught here before the first request, so control still reaches the shutdown
    // of both nodes below.
    if (!out.failure.empty()) break;
    auto answer = co_await sending->send_transfer_request(target, std::move(request));
    if (!answer) {
      out.failure = answer.error().message;
      break;
    }
    out.answers.push_back(std::move(*answer));
  }
  // Reached after a failed dial or request as well as after success. Both nodes are told to stop
  // before either one is waited for.
  co_await sending->shutdown();
  co_await receiving->shutdown();
  co_await sending->wait_stopped();
  co_await receiving->wait_stopped();
  co_return out;
}

using NodeLoopbackTest = ReceiverTest;

TEST_F(NodeLoopbackTest, TransferThroughTheNodesTransferProtocol) {
  constexpr std::uint32_t kChunk = 65536;
  // 3 * 65536 + 5 = 196613 bytes: three full chunks and a last one of 5 bytes, so the short tail
  // is covered too.
  std::string content;
  while (content.size() < 3 * kChunk + 5) content += "loopback content, sent in chunks; ";
  content.resize(3 * kChunk + 5);
  auto init = initiate("n1", content, kChunk);
  std::vector<TransferRequest> requests = {init};
  // Sends the chunks from last to first, so the file cannot come out right by plain appending. The
  // test and decrement in one expression suit the unsigned index: the body sees total_chunks - 1
  // down to 0 and the loop ends without using a wrapped value.
  for (std::uint32_t i = init.total_chunks; i-- > 0;)
    requests.push_back(chunk("n1", content, kChunk, i));
  requests.push_back(complete("n1", b3(content)));

  asio::io_context io;
  auto gate = std::make_shared<p2p::PeerGate>();
  // The receiver and, inside run_transfer, the receiving node get the same gate object, which is
  // filled only once the sending node's id is known.
  receiver_->set_peer_gate(gate);
  Outcome out = testkit::run_on(
      io, run_transfer(io.get_executor(), receiver_, shares_, gate, std::move(requests)));
  ASSERT_EQ(out.failure, "");
  // One answer for Initiate, one per chunk and one for Complete. Being fatal, this check also
  // guarantees that back() below has an element.
  ASSERT_EQ(out.answers.size(), init.total_chunks + 2u);
  for (const auto& a : out.answers) EXPECT_TRUE(a.success) << error_of(a);
  EXPECT_EQ(out.answers.back().data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(content)}));
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
}

}  // namespace
}  // namespace tarnbeck::transfer::testing
