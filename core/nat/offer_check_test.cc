/*
 * Exercises the offer checks mostly through tables of cases. Each offer case starts from a fresh
 * offer that would be accepted, applies one edit and expects either a named error or acceptance.
 * Several edits break two rules at once, which pins down the order of the checks as well as the
 * rules themselves. Time is passed in as a plain number, so the age limits are tested to the
 * millisecond without a real clock.
 */
#include "core/nat/offer_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/nat/test_support.h"

namespace tarnbeck::nat {
namespace {

using testing::host;
using testing::new_peer;
using testing::offer_of;
using testing::quic_addr;
using testing::reflexive;

constexpr std::uint64_t kNow = 1'000'000;

struct OfferCase {
  std::string name;
  // Receives the peer as an argument because the loop creates a new one for each case, after the
  // table has been built.
  std::function<void(NatTraversalOffer&, const p2p::PeerId& peer)> edit;
  std::optional<NatOfferError> want;  // none: accepted
  std::uint64_t now = kNow;
};

// Valid hosts differ only in port, counting up from 1000, so they are not duplicates of each
// other. The invalid ones all carry the same unreadable text, which would fail at the first parse
// if the count were not checked before it.
std::vector<NatCandidate> many_hosts(const p2p::PeerId& peer, int n, bool valid = true) {
  std::vector<NatCandidate> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(host(valid ? quic_addr("10.0.0.1", 1000 + i, peer) : "not an address"));
  }
  return out;
}

TEST(CheckOfferLimits, FirstBrokenRuleInOrder) {
  // Stands for a peer other than the one the offer is checked against; the lambdas that need it
  // capture it by value.
  auto third = new_peer();
  std::vector<OfferCase> cases = {
      {"accepted", [](auto&, auto&) {}, std::nullopt},
      {"version 2 checked before an empty candidate list",
       [](auto& o, auto&) {
         // Both edits break a rule, and the version has to be the one reported.
         o.version = 2;
         o.candidates.clear();
       },
       NatOfferError::kUnsupportedVersion},
      {"version 0", [](auto& o, auto&) { o.version = 0; }, NatOfferError::kUnsupportedVersion},
      {"empty session id before staleness",
       [](auto& o, auto&) {
         o.session_id.clear();
         // With now at 1,000,000 this makes the age 1,000,000 ms, far over the limit, so the offer
         // is stale too and the session ID must win.
         o.gathered_at_ms = 0;
       },
       NatOfferError::kInvalidSessionId},
      {"128-byte session id", [](auto& o, auto&) { o.session_id = std::string(128, 'a'); },
       std::nullopt},
      {"129-byte session id", [](auto& o, auto&) { o.session_id = std::string(129, 'a'); },
       NatOfferError::kInvalidSessionId},
      {"43 two-byte characters (86 bytes)",
       [](auto& o, auto&) {
         o.session_id.clear();
         // The limit counts bytes, not characters: 43 times 2 is 86, which is under 128.
         for (int i = 0; i < 43; ++i) o.session_id += "\xc3\xa9";
       },
       std::nullopt},
      {"gathered exactly 30 000 ms ago", [](auto& o, auto&) { o.gathered_at_ms = kNow - 30'000; },
       std::nullopt},
      {"gathered 30 001 ms ago", [](auto& o, auto&) { o.gathered_at_ms = kNow - 30'001; },
       NatOfferError::kStale},
      {"gathered in the future", [](auto& o, auto&) { o.gathered_at_ms = 5'000'000; },
       std::nullopt},
      {"stale checked before an empty candidate list",
       [](auto& o, auto&) {
         // The age becomes 999,999 ms, so staleness competes with the empty list and is reported
         // first.
         o.gathered_at_ms = 1;
         o.candidates.clear();
       },
       NatOfferError::kStale},
      {"clock before 1970 reads 0: any offer time passes", [](auto& o, auto&) {}, std::nullopt, 0},
      {"no candidates", [](auto& o, auto&) { o.candidates.clear(); }, NatOfferError::kNoCandidates},
      {"16 candidates", [](auto& o, auto& p) { o.candidates = many_hosts(p, 16); }, std::nullopt},
      {"17 candidates, all invalid",
       [](auto& o, auto& p) { o.candidates = many_hosts(p, 17, false); },
       NatOfferError::kTooManyCandidates},
      {"257-byte address is not parsed",
       [](auto& o, auto&) { o.candidates[0].multiaddr = std::string(257, 'x'); },
       NatOfferError::kAddressTooLong},
      {"256-byte address goes on to parsing",
       [](auto& o, auto&) { o.candidates[0].multiaddr = std::string(256, 'x'); },
       NatOfferError::kInvalidMultiaddr},
      {"257-byte base is checked before the address is parsed",
       [](auto& o, auto&) {
         // This text would give kInvalidMultiaddr if it were parsed before the length of the base
         // was checked.
         o.candidates[0].multiaddr = "garbage";
         o.candidates[0].base_multiaddr = std::string(257, 'x');
       },
       NatOfferError::kAddressTooLong},
      {"not a multiaddress", [](auto& o, auto&) { o.candidates[0].multiaddr = "10.0.0.1:5000"; },
       NatOfferError::kInvalidMultiaddr},
      {"dns component",
       [](auto& o, auto& p) {
         // The parser itself refuses the host name, so this case covers the translation of its
         // message and not the component checks.
         o.candidates[0].multiaddr = "/dns4/example.test/udp/5000/quic-v1/p2p/" + p.to_base58();
       },
       NatOfferError::kNotExactQuicAddress},
      {"tcp component",
       [](auto& o, auto& p) {
         // Leaves three components, so the component count already refuses it.
         o.candidates[0].multiaddr = "/ip4/10.0.0.1/tcp/5000/p2p/" + p.to_base58();
       },
       NatOfferError::kNotExactQuicAddress},
      {"no peer id",
       [](auto& o, auto&) { o.candidates[0].multiaddr = "/ip4/10.0.0.1/udp/5000/quic-v1"; },
       NatOfferError::kNotExactQuicAddress},
      {"component after the peer id",
       [](auto& o, auto& p) {
         // The valid address with one more component has five, which the exact count refuses.
         o.candidates[0].multiaddr = quic_addr("10.0.0.1", 5000, p) + "/udp/1";
       },
       NatOfferError::kNotExactQuicAddress},
      {"draft QUIC",
       [](auto& o, auto& p) {
         // The count of four is right here; it is the third component that is not QUIC v1.
         o.candidates[0].multiaddr = "/ip4/10.0.0.1/udp/5000/quic/p2p/" + p.to_base58();
       },
       NatOfferError::kNotExactQuicAddress},
      {"port 0", [](auto& o, auto& p) { o.candidates[0].multiaddr = quic_addr("10.0.0.1", 0, p); },
       NatOfferError::kZeroPort},
      {"own peer id is not the signaling peer",
       [third](auto& o, auto&) { o.candidates[0].multiaddr = quic_addr("10.0.0.1", 5000, third); },
       NatOfferError::kPeerMismatch},
      {"same address twice",
       [](auto& o, auto& p) { o.candidates.push_back(host(quic_addr("10.0.0.1", 5000, p))); },
       NatOfferError::kDuplicateCandidate},
      {"two texts of one address",
       [](auto& o, auto& p) {
         // The texts differ but parse to the same bytes, so this fails if duplicates are ever
         // compared as text.
         o.candidates = {host(quic_addr("fe80::1", 5000, p)),
                         host(quic_addr("fe80:0:0::1", 5000, p))};
       },
       NatOfferError::kDuplicateCandidate},
      {"host and reflexive on one address",
       [](auto& o, auto& p) {
         // The reflexive candidate's base is a proper host address; it is its own address that
         // repeats, and that is tested before the base is read.
         o.candidates.push_back(
             reflexive(quic_addr("10.0.0.1", 5000, p), quic_addr("10.0.0.1", 5000, p)));
       },
       NatOfferError::kDuplicateCandidate},
      {"reflexive without base",
       [](auto& o, auto& p) {
         o.candidates.push_back(reflexive(quic_addr("198.51.100.7", 6000, p), std::nullopt));
       },
       NatOfferError::kMissingHostBase},
      {"host with base",
       [](auto& o, auto& p) { o.candidates[0].base_multiaddr = quic_addr("10.0.0.2", 5000, p); },
       NatOfferError::kHostWithBase},
      {"host with malformed base reports the base first",
       [](auto& o, auto&) { o.candidates[0].base_multiaddr = "/ip4/10.0.0.2"; },
       NatOfferError::kNotExactQuicAddress},
      {"base of another peer",
       [third](auto& o, auto& p) {
         // The base has the right IP and port but carries another peer ID, which shows that bases
         // are held to the expected peer as well.
         o.candidates.push_back(
             reflexive(quic_addr("198.51.100.7", 6000, p), quic_addr("10.0.0.1", 5000, third)));
       },
       NatOfferError::kPeerMismatch},
      {"base that no host candidate has",
       [](auto& o, auto& p) {
         // Everything about this base is well formed, so it gets through the first pass and fails
         // only in the final comparison with the host addresses.
         o.candidates.push_back(
             reflexive(quic_addr("198.51.100.7", 6000, p), quic_addr("10.0.0.9", 5000, p)));
       },
       NatOfferError::kBaseNotHost},
      {"base listed after the reflexive candidate",
       [](auto& o, auto& p) {
         o.candidates = {
             reflexive(quic_addr("198.51.100.7", 6000, p), quic_addr("10.0.0.1", 5000, p)),
             host(quic_addr("10.0.0.1", 5000, p))};
       },
       std::nullopt},
      {"base equal to another reflexive candidate",
       [](auto& o, auto& p) {
         o.candidates.push_back(
             reflexive(quic_addr("198.51.100.7", 6000, p), quic_addr("10.0.0.1", 5000, p)));
         // The base is an address in this offer, but that candidate has a base of its own and so
         // does not count as a host. The candidate added just before is valid, which leaves this
         // one as the only cause.
         o.candidates.push_back(
             reflexive(quic_addr("198.51.100.8", 6000, p), quic_addr("198.51.100.7", 6000, p)));
       },
       NatOfferError::kBaseNotHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = new_peer();
    auto offer = offer_of("s1", 3, kNow, {host(quic_addr("10.0.0.1", 5000, peer))});
    c.edit(offer, peer);
    // The offer is passed as a copy, so its candidate count is still there to compare with the
    // result.
    auto got = check_offer_limits(offer, peer, c.now);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      // Comparing texts lets a failure print readable messages. It is as strict as comparing the
      // codes, since each code has its own text.
      EXPECT_EQ(nat_offer_error_text(got.error()), nat_offer_error_text(*c.want));
    } else {
      ASSERT_TRUE(got.has_value()) << nat_offer_error_text(got.error());
      EXPECT_EQ(got->candidates.size(), offer.candidates.size());
    }
  }
}

TEST(CheckOfferLimits, CandidateIpRules) {
  struct IpCase {
    std::string ip;
    bool forbidden;
  };
  std::vector<IpCase> cases = {
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"::", true},
      {"ff02::1", true},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"223.255.255.255", false},
      {"240.0.0.1", false},
  };
  auto peer = new_peer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = parse_candidate_address(quic_addr(c.ip, 4000, peer), peer);
    if (c.forbidden) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), NatOfferError::kForbiddenIp);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->port, 4000);
      EXPECT_EQ(got->ip, boost::asio::ip::make_address(c.ip));
    }
  }
}

// The reflexive candidate comes first and has the lower priority, 100 against 200, so a result
// sorted by priority or with hosts first would fail.
TEST(CheckOfferLimits, ValidatedFormKeepsOrderBasesAndFields) {
  auto peer = new_peer();
  auto srflx = quic_addr("198.51.100.7", 6000, peer);
  auto base = quic_addr("10.0.0.1", 5000, peer);
  auto got = check_offer_limits(
      offer_of("sid", 9, kNow - 5, {reflexive(srflx, base, 100), host(base, 200)}), peer, kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->session_id, "sid");
  EXPECT_EQ(got->generation, 9u);
  EXPECT_EQ(got->gathered_at_ms, kNow - 5);
  ASSERT_EQ(got->candidates.size(), 2u);
  EXPECT_EQ(got->candidates[0].address->to_string(), srflx);
  ASSERT_TRUE(got->candidates[0].base);
  EXPECT_EQ(got->candidates[0].base->to_string(), base);
  EXPECT_TRUE(got->candidates[0].reflexive);
  EXPECT_EQ(got->candidates[0].priority, 100u);
  // A host candidate has neither a base nor the reflexive flag; the two are set together.
  EXPECT_FALSE(got->candidates[1].base);
  EXPECT_FALSE(got->candidates[1].reflexive);
}

// Samples the exact wording, which the table test cannot check because it takes both sides from
// the same function.
TEST(CheckOfferLimits, ErrorTextsAreWholeMessages) {
  EXPECT_EQ(nat_offer_error_text(NatOfferError::kUnsupportedVersion),
            "unsupported NAT traversal offer version");
  EXPECT_EQ(nat_offer_error_text(NatOfferError::kStale), "NAT traversal offer is stale");
  EXPECT_EQ(nat_offer_error_text(NatOfferError::kHostWithBase),
            "host candidate must not declare a base address");
}

// The offer goes through validation first, which also shows that loopback addresses are accepted
// there. All candidates share port 5000 and differ by IP, so none is a duplicate.
TEST(DropLoopbackCandidates, RemovesOnlyLoopbackAddresses) {
  auto peer = new_peer();
  auto got = check_offer_limits(
      offer_of("s", 1, kNow,
               {host(quic_addr("127.0.0.1", 5000, peer)), host(quic_addr("127.9.9.9", 5000, peer)),
                host(quic_addr("::1", 5000, peer)), host(quic_addr("::ffff:127.0.0.1", 5000, peer)),
                host(quic_addr("10.0.0.1", 5000, peer)), host(quic_addr("169.254.3.4", 5000, peer)),
                host(quic_addr("fe80::1", 5000, peer))}),
      peer, kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(drop_loopback_candidates(*got), 4u);
  std::vector<std::string> left;
  for (const auto& c : got->candidates) left.push_back(c.address->to_string());
  // Link-local addresses stay, and the three that remain keep their received order.
  EXPECT_EQ(left, (std::vector<std::string>{quic_addr("10.0.0.1", 5000, peer),
                                            quic_addr("169.254.3.4", 5000, peer),
                                            quic_addr("fe80::1", 5000, peer)}));
}

}  // namespace
}  // namespace tarnbeck::nat
