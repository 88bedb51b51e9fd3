/*
 * Polls two nodes into a connected state and takes them down again. Between polls a timer suspends
 * the coroutine, which leaves its executor free for other work.
 */
#include "core/node/node_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace tarnbeck::p2p::testsupport {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

NodeConfig loopback_config() {
  NodeConfig config;
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  EXPECT_TRUE(addr);
  config.listen_addrs.push_back(*addr);
  config.enable_quic = false;
  config.nat = quic::NatSettings{};
  return config;
}

asio::awaitable<void> pair_and_connect(TarnNode& from, TarnNode& to) {
  // Both gates are filled before the dial, so the connection is judged against the new lists.
  // Peers paired earlier on either node are dropped.
  to.gate()->replace_paired_peers({from.peer_id()});
  from.gate()->replace_paired_peers({to.peer_id()});
  std::vector<Multiaddr> addrs;
  // Up to 100 tries, 20 ms apart, give the listener about two seconds to report an address.
  for (int i = 0; i < 100 && addrs.empty(); ++i) {
    addrs = co_await to.listen_addrs();
    if (addrs.empty()) co_await sleep_ms(20);
  }
  EXPECT_FALSE(addrs.empty());
  auto dialled = co_await from.dial_peer(to.peer_id(), addrs);
  EXPECT_TRUE(dialled);
  for (int i = 0; i < 250; ++i) {
    if (co_await to.is_connected(from.peer_id()) && co_await from.is_connected(to.peer_id())) {
      break;
    }
    co_await sleep_ms(20);
  }
}

asio::awaitable<void> stop_both(TarnNode& a, TarnNode& b) {
  // Both nodes are asked to stop before the end of either is awaited.
  co_await a.shutdown();
  co_await b.shutdown();
  co_await a.wait_stopped();
  co_await b.wait_stopped();
}

}  // namespace tarnbeck::p2p::testsupport
