/*
 * Table-driven check of offer_on_same_lan: each case pairs offered address-and-port strings with
 * local interface subnets and states whether both ends count as sharing a LAN. One offered address
 * that is private and lies inside a local subnet is enough, while input that is empty or cannot be
 * parsed is expected to give false.
 */
#include "core/transfer/backends/data_channel_connector.h"

#include <gtest/gtest.h>

namespace tarnbeck::transfer {
namespace {

platform::Ipv4Subnet subnet(platform::Ipv4Bytes address, platform::Ipv4Bytes mask) {
  return platform::Ipv4Subnet{address, mask};
}

TEST(SameLanTest, APrivateOfferedAddressInsideAnInterfaceSubnet) {
  const auto lan = subnet({192, 168, 1, 20}, {255, 255, 255, 0});
  const auto wide = subnet({10, 1, 2, 3}, {255, 0, 0, 0});
  const auto cgnat = subnet({100, 64, 0, 1}, {255, 192, 0, 0});
  const auto doc = subnet({192, 0, 2, 2}, {255, 255, 255, 0});
  const auto loop = subnet({127, 0, 0, 1}, {255, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<platform::Ipv4Subnet> local;
    bool same;
  };
  const std::vector<Case> cases = {
      {"same /24", {"192.168.1.7:4000"}, {lan}, true},
      {"another /24", {"192.168.2.7:4000"}, {lan}, false},
      {"the second address matches", {"8.8.8.8:1", "10.200.0.9:2"}, {lan, wide}, true},
      {"172.16/12 inside a /12",
       {"172.31.0.1:1"},
       {subnet({172, 16, 0, 9}, {255, 240, 0, 0})},
       true},
      {"shared address space is not private", {"100.64.0.2:4000"}, {cgnat}, false},
      {"a documentation interface does not count", {"192.0.2.9:4000"}, {doc}, false},
      {"a loopback interface does not count", {"127.0.0.1:4000"}, {loop}, false},
      {"no addresses", {}, {lan}, false},
      {"not an address", {"nonsense"}, {lan}, false},
  };
  for (const auto& c : cases) {
    // Streaming the name identifies the failing row, since the rows share this one assertion.
    EXPECT_EQ(offer_on_same_lan(c.offered, c.local), c.same) << c.name;
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
