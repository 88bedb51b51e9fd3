// The external addresses announced from the listen addresses and the public IPv4 address.
#include "apps/endpoint/agent/daemon/external_addrs.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(ExternalAddrsTest, RewritesOnlyPrivateLoopbackAndUnspecified) {
  const auto pub = boost::asio::ip::make_address_v4("203.0.113.7");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/ip4/192.168.1.20/tcp/50123", "/ip4/203.0.113.7/tcp/50123"},
      {"/ip4/0.0.0.0/udp/50124/quic-v1", "/ip4/203.0.113.7/udp/50124/quic-v1"},
      {"/ip4/10.1.2.3/tcp/1", "/ip4/203.0.113.7/tcp/1"},
      {"/ip4/127.0.0.1/tcp/1", "/ip4/203.0.113.7/tcp/1"},
      {"/ip4/172.20.0.5/tcp/4001", "/ip4/203.0.113.7/tcp/4001"},
      {"/ip4/172.32.0.5/tcp/4001", "/ip4/172.32.0.5/tcp/4001"},
      {"/ip4/198.51.100.9/tcp/4001", "/ip4/198.51.100.9/tcp/4001"},
      {"/ip4/169.254.1.1/tcp/1", "/ip4/169.254.1.1/tcp/1"},
      {"/ip4/100.64.0.1/tcp/1", "/ip4/100.64.0.1/tcp/1"},
      {"/ip6/::1/tcp/1", "/ip6/::1/tcp/1"},
  };
  for (const auto& [in, want] : cases) {
    auto addr = p2p::Multiaddr::parse(in);
    ASSERT_TRUE(addr) << in;
    EXPECT_EQ(external_address_for(*addr, pub).to_string(), want) << in;
  }
}

}  // namespace
}  // namespace tarnbeck::agent
