#include "core/node/listen_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnbeck::p2p {
namespace {

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

std::vector<Multiaddr> parse_all(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(*Multiaddr::parse(t));
  return out;
}

TEST(ListenExpansionTest, UnspecifiedAddressesBecomeOnePerInterface) {
  const std::vector<platform::Ipv4Bytes> interfaces{{127, 0, 0, 1}, {192, 168, 1, 20}};
  struct Case {
    std::vector<std::string> bound;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4002/quic-v1"},
       {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001", "/ip4/127.0.0.1/udp/4002/quic-v1",
        "/ip4/192.168.1.20/udp/4002/quic-v1"}},
      // A concrete address stays, and is not repeated by the expansion of another listener.
      {{"/ip4/127.0.0.1/tcp/4001", "/ip4/0.0.0.0/tcp/4001"},
       {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
      {{"/ip6/::/tcp/4001"}, {"/ip6/::/tcp/4001"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(expand_unspecified_ipv4(parse_all(c.bound), interfaces)), c.expected);
  }
}

TEST(ListenExpansionTest, WithoutInterfacesTheBoundAddressIsKept) {
  const auto bound = parse_all({"/ip4/0.0.0.0/tcp/4001"});
  EXPECT_EQ(texts(expand_unspecified_ipv4(bound, {})),
            std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"});
}

TEST(ListenExpansionTest, ThisMachineListsItsLoopbackAddress) {
  const auto interfaces = platform::local_ipv4_addresses();
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), platform::Ipv4Bytes{127, 0, 0, 1}),
            interfaces.end());
}

}  // namespace
}  // namespace tarnbeck::p2p
