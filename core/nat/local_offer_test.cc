#include "core/nat/local_offer.h"

#include <gtest/gtest.h>

#include "core/nat/test_support.h"

namespace tarnbeck::nat {
namespace {

namespace ip = boost::asio::ip;
using testing::new_peer;
using testing::quic_addr;

p2p::Multiaddr ma(const std::string& text) { return *p2p::Multiaddr::parse(text); }

std::vector<ip::address> ips(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (auto t : texts) out.push_back(ip::make_address(t));
  return out;
}

quic::ReflexiveObservation obs(const char* base_ip, int base_port, const char* mapped_ip,
                               int mapped_port, const char* server = "203.0.113.1") {
  quic::ReflexiveObservation o;
  o.base = ip::udp::endpoint(ip::make_address(base_ip), base_port);
  o.server = ip::udp::endpoint(ip::make_address(server), 3478);
  o.mapped = ip::udp::endpoint(ip::make_address(mapped_ip), mapped_port);
  return o;
}

// The candidates as "<kind> <address> [<- base]" lines, with the peer part cut off.
std::vector<std::string> summary(const NatTraversalOffer& offer, const p2p::PeerId& peer) {
  auto cut = [&](std::string s) {
    auto suffix = "/quic-v1/p2p/" + peer.to_base58();
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
  };
  std::vector<std::string> out;
  for (const auto& c : offer.candidates) {
    std::string line = (c.kind == NatCandidateKind::kHost ? "host " : "srflx ") + cut(c.multiaddr);
    EXPECT_EQ(c.priority, c.kind == NatCandidateKind::kHost ? 200u : 100u);
    if (c.base_multiaddr) line += " <- " + cut(*c.base_multiaddr);
    out.push_back(line);
  }
  return out;
}

struct BuildCase {
  std::string name;
  std::vector<std::string> listen;  // texts; "{peer}" and "{other}" stand for peer ids
  std::vector<ip::address> interfaces;
  std::vector<quic::ReflexiveObservation> observations;
  std::vector<std::string> want;  // summary(); empty: kNoCandidates
  bool include_loopback = false;
};

TEST(BuildLocalOffer, Candidates) {
  std::vector<BuildCase> cases = {
      {"unspecified IPv4 listener: filtered interface addresses",
       {"/ip4/0.0.0.0/udp/5000/quic-v1"},
       ips({"10.0.0.5", "127.0.0.1", "169.254.3.4", "192.0.2.10", "224.0.0.1", "255.255.255.255",
            "198.51.100.1", "203.0.113.9", "fd00::7"}),
       {},
       {"host /ip4/10.0.0.5/udp/5000", "host /ip4/169.254.3.4/udp/5000"}},
      {"unspecified IPv6 listener",
       {"/ip6/::/udp/5000/quic-v1"},
       ips({"::1", "fe80::1", "fd00::7", "ff02::1", "10.0.0.5"}),
       {},
       {"host /ip6/fd00::7/udp/5000"}},
      {"specific address skips the interface filter",
       {"/ip4/127.0.0.1/udp/5000/quic-v1"},
       {},
       {},
       {"host /ip4/127.0.0.1/udp/5000"}},
      {"same socket with and without the peer id",
       {"/ip4/10.0.0.5/udp/5000/quic-v1", "/ip4/10.0.0.5/udp/5000/quic-v1/p2p/{peer}"},
       {},
       {},
       {"host /ip4/10.0.0.5/udp/5000"}},
      {"tcp, port 0 and another peer give nothing",
       {"/ip4/10.0.0.5/tcp/5000", "/ip4/10.0.0.5/udp/0/quic-v1",
        "/ip4/10.0.0.5/udp/5000/quic-v1/p2p/{other}", "/ip4/10.0.0.5/udp/5000/quic"},
       {},
       {},
       {}},
      {"reflexive tied to the first host of its family and port; ordered best first",
       {"/ip4/0.0.0.0/udp/5000/quic-v1", "/ip6/::/udp/5000/quic-v1"},
       ips({"10.0.0.6", "10.0.0.5", "fd00::7"}),
       {obs("0.0.0.0", 5000, "198.51.100.20", 40000),
        obs("0.0.0.0", 5000, "198.51.100.20", 40000, "203.0.113.2"),
        obs("0.0.0.0", 5001, "198.51.100.21", 40001), obs("0.0.0.0", 5000, "10.0.0.6", 5000),
        obs("0.0.0.0", 5000, "198.51.100.22", 0), obs("0.0.0.0", 5000, "224.0.0.9", 4000),
        obs("::", 5000, "2001:db8::1", 41000)},
       {"host /ip4/10.0.0.5/udp/5000", "host /ip4/10.0.0.6/udp/5000", "host /ip6/fd00::7/udp/5000",
        "srflx /ip4/198.51.100.20/udp/40000 <- /ip4/10.0.0.5/udp/5000",
        "srflx /ip6/2001:db8::1/udp/41000 <- /ip6/fd00::7/udp/5000"}},
      {"peers on this machine allowed: loopback interfaces are offered too",
       {"/ip4/0.0.0.0/udp/5000/quic-v1", "/ip6/::/udp/5000/quic-v1"},
       ips({"127.0.0.1", "192.0.2.10", "::1", "fe80::1"}),
       {},
       {"host /ip4/127.0.0.1/udp/5000", "host /ip6/::1/udp/5000"},
       true},
      {"observations without any host candidate give nothing",
       {"/ip4/10.0.0.5/tcp/5000"},
       {},
       {obs("0.0.0.0", 5000, "198.51.100.20", 40000)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = new_peer();
    auto other = new_peer();
    LocalOfferInputs in;
    in.local_peer = peer;
    in.session_id = "sess";
    for (auto text : c.listen) {
      for (auto [key, id] : {std::pair{"{peer}", &peer}, std::pair{"{other}", &other}}) {
        if (auto at = text.find(key); at != std::string::npos) {
          text.replace(at, std::string_view(key).size(), id->to_base58());
        }
      }
      in.listen_addrs.push_back(ma(text));
    }
    in.interface_addrs = c.interfaces;
    in.include_loopback = c.include_loopback;
    in.snapshot.observations = c.observations;
    in.snapshot.generation = 7;
    in.gathered_at_ms = 123;
    auto got = build_local_offer(std::move(in));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), NatOfferError::kNoCandidates);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << nat_offer_error_text(got.error());
    EXPECT_EQ(summary(*got, peer), c.want);
    EXPECT_EQ(got->version, 1);
    EXPECT_EQ(got->session_id, "sess");
    EXPECT_EQ(got->generation, 7u);
    EXPECT_EQ(got->gathered_at_ms, 123u);
    // What this end sends, the other end accepts.
    auto checked = check_offer_limits(*got, peer, 123);
    EXPECT_TRUE(checked.has_value()) << nat_offer_error_text(checked.error());
  }
}

TEST(BuildLocalOffer, CapsAtSixteenSmallestHostTexts) {
  auto peer = new_peer();
  LocalOfferInputs in;
  in.local_peer = peer;
  in.session_id = "s";
  for (int i = 0; i < 20; ++i) {
    in.listen_addrs.push_back(ma(fmt::format("/ip4/10.0.0.{}/udp/5000/quic-v1", 10 + i)));
  }
  in.snapshot.observations = {obs("0.0.0.0", 5000, "198.51.100.20", 40000)};
  auto got = build_local_offer(std::move(in));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->candidates.size(), 16u);
  std::vector<std::string> texts;
  for (const auto& c : got->candidates) {
    EXPECT_EQ(c.kind, NatCandidateKind::kHost);
    texts.push_back(c.multiaddr);
  }
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(texts.front(), quic_addr("10.0.0.10", 5000, peer));
  EXPECT_EQ(texts.back(), quic_addr("10.0.0.25", 5000, peer));
}

TEST(BuildLocalOffer, SessionIdAndGenerationRules) {
  auto peer = new_peer();
  auto make = [&](std::string session) {
    LocalOfferInputs in;
    in.local_peer = peer;
    in.session_id = std::move(session);
    in.listen_addrs = {ma("/ip4/10.0.0.5/udp/5000/quic-v1")};
    in.snapshot.generation = 42;
    return in;
  };
  auto long_id = build_local_offer(make(std::string(129, 'a')));
  ASSERT_FALSE(long_id.has_value());
  EXPECT_EQ(long_id.error(), NatOfferError::kInvalidSessionId);
  auto empty_id = build_local_offer(make(""));
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error(), NatOfferError::kInvalidSessionId);
  auto ok = build_local_offer(make(std::string(128, 'a')));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->generation, 42u);  // also without observations
}

}  // namespace
}  // namespace tarnbeck::nat
