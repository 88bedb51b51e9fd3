// The addresses a node offers: its QUIC candidates when STUN fails, and the listen addresses its
// identify answer announces when bound to every interface.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/node/node_pair_test_support.h"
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
using namespace pair_test;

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
