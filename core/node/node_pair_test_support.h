// What the tests of two nodes in one process share: starting nodes on loopback, connecting one
// to another, stopping them, share and transfer handlers that record the peer each request came
// from, and a fixture holding two nodes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/select.h"
#include "core/node/peer_transport.h"
#include "core/node/tarn_node.h"
#include "testing/run_sync.h"

namespace tarnbeck::p2p::pair_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::run_on;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

inline constexpr std::chrono::milliseconds kPoll{20};

inline asio::awaitable<int> pause(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return 0;
}

inline NodeConfig base_config(std::string_view listen) {
  NodeConfig c;
  c.listen_addrs.push_back(*Multiaddr::parse(listen));
  c.nat.stun_servers.clear();
  c.nat.keepalive_interval = 0ms;
  return c;
}

inline asio::awaitable<Result<TarnNode>> start_node(NodeConfig config) {
  co_return co_await TarnNode::start(co_await asio::this_coro::executor, std::move(config));
}

// The first listen address of |node|, with its peer id, once the listener is up.
inline asio::awaitable<Multiaddr> first_addr(TarnNode node) {
  for (int i = 0; i < 200; ++i) {
    auto addrs = co_await node.listen_addrs();
    if (!addrs.empty()) co_return addrs.front().with_peer_id(node.peer_id());
    co_await sleep_for(kPoll);
  }
  co_return Multiaddr();
}

inline asio::awaitable<bool> wait_connected(TarnNode node, PeerId peer, bool want) {
  for (int i = 0; i < 250; ++i) {
    if (co_await node.is_connected(peer) == want) co_return true;
    co_await sleep_for(kPoll);
  }
  co_return false;
}

inline asio::awaitable<bool> connect(TarnNode from, TarnNode to) {
  Multiaddr addr = co_await first_addr(to);
  if (addr.to_string().empty()) co_return false;
  auto dialled = co_await from.dial(to.peer_id(), addr);
  if (!dialled) co_return false;
  co_return co_await wait_connected(from, to.peer_id(), true);
}

inline asio::awaitable<Result<protocols::BrowseResponse>> browse(TarnNode from, PeerId to) {
  protocols::BrowseRequest request{protocols::BrowseList{"s1", "", 0, 100, std::nullopt}};
  co_return co_await from.send_browse_request(std::move(to), std::move(request));
}

inline asio::awaitable<int> stop(TarnNode node) {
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

inline asio::awaitable<Result<protocols::BulkResponse>> send_bulk(TarnNode from, PeerId to) {
  protocols::BulkRequest request;
  request.transfer_id = "t1";
  request.total_chunks = 1;
  request.chunk_rx = std::make_shared<OneChunk>();
  co_return co_await from.send_bulk_transfer(std::move(to), std::move(request));
}

inline asio::awaitable<Result<protocols::TransferResponse>> send_status(PeerTransport& t,
                                                                        PeerId to) {
  protocols::TransferRequest request{protocols::TransferStatusRequest{"t1"}};
  co_return co_await t.send_transfer_request(std::move(to), std::move(request));
}

// True once |n| values arrived on |ch|; false when they do not within |limit|.
inline asio::awaitable<bool> receive_n(std::shared_ptr<Channel<int>> ch, std::size_t n,
                                       std::chrono::milliseconds limit) {
  for (std::size_t i = 0; i < n; ++i) {
    auto got = ch->receive();
    auto late = sleep_for(limit);
    auto first = co_await select(std::move(got), std::move(late));
    if (first.index() != 0) co_return false;
  }
  co_return true;
}

}  // namespace tarnbeck::p2p::pair_test
