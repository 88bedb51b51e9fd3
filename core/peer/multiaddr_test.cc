/*
 * Checks that addresses survive conversion between text, bytes and endpoints, and that malformed
 * input is refused in both forms. The fixed byte strings pin the wire encoding, which round trips
 * alone could not do, since a matching mistake in reader and writer would cancel out.
 */
#include "core/peer/multiaddr.h"

#include <gtest/gtest.h>

namespace tarnbeck::p2p {
namespace {

TEST(MultiaddrTest, TextAndBinaryRoundTrip) {
  // Each text is already in the spelling that to_string produces, such as "::1", because the
  // result is compared with the input character by character.
  const char* cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/0.0.0.0/tcp/0",
      "/ip6/::1/tcp/65535",
      "/ip6/2001:db8::1/udp/4433/quic-v1",
      "/ip4/192.0.2.7/udp/1/quic",
      "/ip4/192.0.2.7/tcp/80/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
  };
  for (const char* text : cases) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a) << text << ": " << a.error().to_string();
    EXPECT_EQ(a->to_string(), text);
    auto bytes = a->to_bytes();
    auto b = Multiaddr::from_bytes(bytes);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, *a);
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      auto prefix = Multiaddr::from_bytes(ByteView(bytes).first(n));
      // A prefix that ends exactly on a component boundary is itself a valid address.
      if (prefix) {
        EXPECT_LT(prefix->components().size(), a->components().size()) << text << " " << n;
      }
    }
  }
}

TEST(MultiaddrTest, KnownBinaryForm) {
  auto a = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  ASSERT_TRUE(a);
  // 04 is ip4, then four address bytes, 06 is tcp, and 0fa1 is 4001 in big-endian order.
  EXPECT_EQ(to_hex(a->to_bytes()), "047f000001060fa1");
  auto q = Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1");
  // Codes above 127 take two varint bytes: udp 273 is 91 02 and quic-v1 461 is cd 03, which ends
  // the address because it has no value.
  EXPECT_EQ(to_hex(q->to_bytes()), "040102030491020001cd03");
}

TEST(MultiaddrTest, RefusesHostNamesAndGarbage) {
  for (const char* text :
       {"/dns4/example.com/tcp/1", "/dns/x/tcp/1", "/dns6/x/udp/1/quic-v1", "/dnsaddr/x"}) {
    auto a = Multiaddr::parse(text);
    ASSERT_FALSE(a) << text;
    EXPECT_NE(a.error().message.find("host names are not supported"), std::string::npos);
  }
  // dns4 in binary form (code 54, length 1, "x").
  auto bin = Multiaddr::from_bytes(Bytes{54, 1, 'x'});
  ASSERT_FALSE(bin);
  EXPECT_NE(bin.error().message.find("host names"), std::string::npos);
  for (const char* text :
       {"", "ip4/1.2.3.4", "/ip4", "/ip4/256.0.0.1", "/tcp/65536", "/tcp/-1", "/tcp/08", "/udp/x",
        "/ip6/fe80::1%eth0", "/unknown/1", "//", "/p2p/notanid"}) {
    EXPECT_FALSE(Multiaddr::parse(text)) << text;
  }
  // Unknown code, oversized p2p length, too many components.
  EXPECT_FALSE(Multiaddr::from_bytes(Bytes{0x7f}));
  // a5 03 is the p2p code 421, and ff ff 03 announces 65535 bytes, of which none follow.
  EXPECT_FALSE(Multiaddr::from_bytes(Bytes{0xa5, 0x03, 0xff, 0xff, 0x03}));
  Bytes many;
  // Twenty copies of /tcp/1 take 60 bytes, far below the byte limit, so the component count is
  // what refuses them.
  for (int i = 0; i < 20; ++i) {
    many.push_back(0x06);
    many.push_back(0);
    many.push_back(1);
  }
  EXPECT_FALSE(Multiaddr::from_bytes(many));
}

TEST(MultiaddrTest, EndpointsAndPeerIds) {
  auto a = Multiaddr::parse(
      "/ip4/10.1.2.3/tcp/99/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(a);
  auto ep = tcp_endpoint_of(*a);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port(), 99);
  EXPECT_EQ(ep->address().to_string(), "10.1.2.3");
  ASSERT_TRUE(a->peer_id());
  EXPECT_EQ(a->peer_id()->to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(a->without_peer_id().to_string(), "/ip4/10.1.2.3/tcp/99");
  EXPECT_EQ(multiaddr_of(*ep), a->without_peer_id());
  EXPECT_FALSE(tcp_endpoint_of(*Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1")));
  EXPECT_TRUE(quic_endpoint_of(*Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1")));
  EXPECT_FALSE(quic_endpoint_of(*Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic")));
}

}  // namespace
}  // namespace tarnbeck::p2p
