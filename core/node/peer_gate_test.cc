/*
 * Drives the gate directly and through its waiting coroutines, which run_sync runs to a result,
 * and feeds the row readers hand-made records. The waiting tests use a second thread or a short
 * limit to decide how a wait ends. The binding tests sign rows with a key pair made for the test
 * and then alter single fields, so that each refusal has one known cause; captured log lines tell
 * the silent skips from the reported ones.
 */
#include "core/node/peer_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/base64.h"
#include "core/peer/identity_key.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::p2p {
namespace {

using namespace std::chrono_literals;

// Each call makes a new key pair, so the ids in a test differ from one another.
PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate()->public_key()); }

TEST(PeerGateTest, RefusesUntilLoadedThenOnlyUnlisted) {
  PeerGate gate;
  const PeerId a = new_peer(), b = new_peer();
  EXPECT_FALSE(gate.is_loaded());
  EXPECT_EQ(gate.check_peer(a), std::string(kGateNotLoadedText));
  // An empty list is still a load: the refusal changes from "not loaded" to "not paired".
  gate.replace_paired_peers({});
  EXPECT_TRUE(gate.is_loaded());
  EXPECT_EQ(gate.check_peer(a), std::string(kGateNotPairedText));
  gate.replace_paired_peers({a});
  EXPECT_EQ(gate.check_peer(a), std::nullopt);
  EXPECT_EQ(gate.check_peer(b), std::string(kGateNotPairedText));
  // The replacement is whole.
  gate.replace_paired_peers({b});
  EXPECT_EQ(gate.check_peer(a), std::string(kGateNotPairedText));
  // One step for each of the three replacements above, the empty one included; checks do not move
  // the counter.
  EXPECT_EQ(gate.generation(), 3u);
}

boost::asio::awaitable<std::optional<std::string>> check_with_wait(
    PeerGate& gate, PeerId peer, std::chrono::milliseconds limit) {
  co_return co_await gate.check_peer_with_wait(std::move(peer), limit);
}

// Declared ahead because the loader thread below needs it before its definition.
boost::asio::awaitable<int> wait_refresh(PeerGate& gate);

TEST(PeerGateTest, WaitAdmitsAPeerLoadedDuringTheWait) {
  PeerGate gate;
  const PeerId a = new_peer();
  // The loader acts once the wait has asked for a refresh, as the refresh task would; the limit
  // is far beyond the test's run time, so ending before it means the change ended the wait.
  std::thread loader([&gate, a] {
    testkit::run_sync(wait_refresh(gate));
    // This list lacks |a|, so a waiter that wakes for it has to keep waiting. If both replacements
    // land before it looks, the counter has gone from 0 to 2 and a single check finds |a|.
    gate.replace_paired_peers({new_peer()});
    gate.replace_paired_peers({a});
  });
  constexpr auto kLimit = std::chrono::milliseconds(60s);
  const auto start = std::chrono::steady_clock::now();
  auto answer = testkit::run_sync(check_with_wait(gate, a, kLimit));
  // Joined before the expectations, so the thread has finished with |gate| before the test can
  // leave its scope.
  loader.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  EXPECT_FALSE(gate.check_peer(a).has_value());
}

// Nobody takes the refresh request here, so the limit runs out and the gate is still unloaded.
TEST(PeerGateTest, WaitEndsWithTheLastRefusal) {
  PeerGate gate;
  auto answer = testkit::run_sync(check_with_wait(gate, new_peer(), 100ms));
  EXPECT_EQ(answer, std::string(kGateNotLoadedText));
}

boost::asio::awaitable<int> wait_refresh(PeerGate& gate) {
  co_await gate.wait_for_refresh_request();
  co_return 1;
}

// Both requests come before anyone waits, the second through the other name. The wait can complete
// only because a request stays pending until it is taken.
TEST(PeerGateTest, RefreshRequestsMerge) {
  PeerGate gate;
  gate.request_peer_list_refresh();
  gate.request_gate_refresh();
  EXPECT_EQ(testkit::run_sync(wait_refresh(gate)), 1);
}

TEST(PeerRowsTest, PlainReadingSkipsMissingAndUnparsableAndMergesDuplicates) {
  testkit::LogCapture logs;
  const PeerId a = new_peer();
  // e1 and e4 carry the same id and give one set entry; e2 is skipped without a log line and e3
  // with one.
  std::vector<PeerRow> rows{{"e1", a.to_base58(), {}, {}},
                            {"e2", std::nullopt, {}, {}},
                            {"e3", std::string("not-a-peer-id"), {}, {}},
                            {"e4", a.to_base58(), {}, {}}};
  auto set = parse_peer_rows(rows);
  EXPECT_EQ(set, std::unordered_set<PeerId>{a});
  EXPECT_EQ(
      logs.matching("[PeerGate] Ignoring unparsable peerId not-a-peer-id on endpoint e3").size(),
      1u);
}

TEST(PeerRowsTest, RegisteredPeerOfAnEndpoint) {
  const PeerId a = new_peer();
  const PeerId b = new_peer();
  std::vector<PeerRow> rows{{"e1", a.to_base58(), {}, {}},
                            {"e2", std::nullopt, {}, {}},
                            {"e3", std::string("not-a-peer-id"), {}, {}},
                            {"e4", b.to_base58(), {}, {}}};
  PeerGate gate;
  // Before any replacement the map is empty, so even e1 has no registered peer.
  EXPECT_EQ(gate.registered_peer_of("e1"), std::nullopt);
  gate.replace_endpoint_peers(endpoint_peer_rows(rows));
  EXPECT_EQ(gate.registered_peer_of("e1"), a);
  EXPECT_EQ(gate.registered_peer_of("e4"), b);
  EXPECT_EQ(gate.registered_peer_of("e2"), std::nullopt);
  EXPECT_EQ(gate.registered_peer_of("e3"), std::nullopt);
  EXPECT_EQ(gate.registered_peer_of("e5"), std::nullopt);
}

class VerifyRowsTest : public ::testing::Test {
 protected:
  // Signs the same text that verify_peer_rows rebuilds from the row, with the default label and
  // kOrg, so an unaltered row verifies. Changing a signed field afterwards breaks the match.
  PeerRow signed_row(const std::string& endpoint, const PeerId& peer) {
    const std::string text = peer_binding_text(kDefaultPeerBindingLabel, "challenge-" + endpoint,
                                               kOrg, endpoint, peer.to_base58());
    Bytes sig = org_.sign(as_bytes(text));
    return PeerRow{endpoint, peer.to_base58(), "challenge-" + endpoint, base64_encode(sig)};
  }
  std::string org_key() const {
    const auto& pub = org_.public_bytes();
    return base64_encode(ByteSpan(pub.data(), pub.size()));
  }
  static constexpr std::string_view kOrg = "org-1";
  // GoogleTest builds a new fixture object for each test, so each test gets its own organisation
  // key.
  Ed25519KeyPair org_ = *Ed25519KeyPair::generate();
};

TEST_F(VerifyRowsTest, AdmitsOnlySignedBindings) {
  testkit::LogCapture logs;
  const PeerId good = new_peer(), forged = new_peer(), bare = new_peer();
  PeerRow tampered = signed_row("e2", forged);
  tampered.binding_challenge = "challenge-other";  // the signature no longer covers the text
  PeerRow swapped = signed_row("e3", new_peer());
  swapped.peer_id = forged.to_base58();  // a signed binding moved to another peer id
  // e4 has no challenge and is dropped silently. e5 has all three fields but an unreadable peer
  // id, so it is reported for the id before its signature is looked at.
  std::vector<PeerRow> rows{signed_row("e1", good), tampered, swapped,
                            PeerRow{"e4", bare.to_base58(), std::nullopt, std::string("sig")},
                            PeerRow{"e5", std::string("bad"), std::string("c"), std::string("s")}};
  auto set = verify_peer_rows(rows, org_key(), kOrg);
  EXPECT_EQ(set, std::unordered_set<PeerId>{good});
  EXPECT_EQ(logs.matching("[PeerGate] Ignoring endpoint e2 with invalid EPK peer binding").size(),
            1u);
  EXPECT_EQ(logs.matching("[PeerGate] Ignoring endpoint e3 with invalid EPK peer binding").size(),
            1u);
  EXPECT_TRUE(logs.matching("endpoint e4").empty());
  EXPECT_EQ(logs.matching("[PeerGate] Ignoring invalid peerId bad on endpoint e5").size(), 1u);

  // Another organisation id, or another key, admits nothing.
  EXPECT_TRUE(verify_peer_rows(rows, org_key(), "org-2").empty());
  auto other = Ed25519KeyPair::generate();
  const auto& pub = other->public_bytes();
  EXPECT_TRUE(
      verify_peer_rows(rows, base64_encode(ByteSpan(pub.data(), pub.size())), kOrg).empty());
  // A key that cannot be decoded gives an empty set, as a wrong key does.
  EXPECT_TRUE(verify_peer_rows(rows, "not base64", kOrg).empty());
}

TEST(PeerBindingText, FieldsJoinedByLineFeeds) {
  EXPECT_EQ(peer_binding_text("L", "c", "o", "e", "p"), "L\nc\no\ne\np");
}

}  // namespace
}  // namespace tarnbeck::p2p
