/*
 * Checks the failure texts first as pure string work and then the whole linking coroutine against
 * a fake connector. The fake stores the arguments of a call and answers with a fixed result, so a
 * test can tell a refusal made before the connector from a failure reported by it. The coroutine
 * test changes one pair step by step, so its blocks depend on their order.
 */
#include "core/sync/direct/peer_link.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/peer/identity_key.h"
#include "testing/run_sync.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;

TEST(TranslateNatFailureTest, RecognisedCodesGetACodeAndAHint) {
  const std::string answer = "punch failed (stage=wait_for_answer, code=quic_hole_punch_timeout)";
  const std::string punch = "punch failed (stage=punch_quic, code=quic_hole_punch_timeout)";
  // The spaces around the code must be trimmed before the lookup, or the code would not be
  // recognised.
  const std::string padded = "x (stage=gather, code= stun_unreachable )";
  // Well-formed fields with an unlisted code: the text must come back unchanged.
  const std::string other = "x (stage=verify, code=peer_identity_mismatch)";
  EXPECT_EQ(translate_nat_failure(answer),
            "[code:peer_no_answer] The other endpoint never answered the request to open a direct "
            "link (" +
                answer +
                "). Hint: Check that the other endpoint is powered on and its TarnBeck agent is "
                "running. Or switch this sync pair to Shuttle, which relays through the TarnBeck "
                "network and works in any network environment.");
  EXPECT_EQ(translate_nat_failure(punch),
            "[code:nat_traversal_failed] A direct connection could not be established (" + punch +
                "). Hint: Switch this sync pair to Shuttle, which relays through the TarnBeck "
                "network and works in any network environment.");
  EXPECT_TRUE(translate_nat_failure(padded).starts_with("[code:nat_traversal_failed]"));
  EXPECT_EQ(translate_nat_failure(other), other);
  EXPECT_EQ(translate_nat_failure("connection refused"), "connection refused");
}

TEST(ExtractFailureFieldTest, ValueEndsAtCommaOrParenthesisAndIsTrimmed) {
  EXPECT_EQ(extract_failure_field("a (code= stun_unreachable )", "code="), "stun_unreachable");
  EXPECT_EQ(extract_failure_field("stage=x, code=y", "stage="), "x");
  EXPECT_EQ(extract_failure_field("stage=tail", "stage="), "tail");
  // An empty value and a missing key give the same answer, so callers cannot tell them apart.
  EXPECT_EQ(extract_failure_field("code=,", "code="), std::nullopt);
  EXPECT_EQ(extract_failure_field("nothing here", "code="), std::nullopt);
}

// Returns the same answer to every call and keeps the calls in order. Tests read the calls member
// directly through the shared pointer they keep.
class RecordingConnector : public PeerConnector {
 public:
  explicit RecordingConnector(Result<void> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<void>> connect(p2p::PeerId peer, std::string endpoint,
                                        std::vector<std::string> addrs) override {
    // The call is stored before the answer is given, so failing attempts are recorded too. The
    // peer is kept as base58 text.
    calls.push_back({peer.to_base58(), endpoint, addrs});
    co_return answer_;
  }
  struct Call {
    std::string peer;
    std::string endpoint;
    std::vector<std::string> addrs;
  };
  std::vector<Call> calls;

 private:
  Result<void> answer_;
};

// Makes a new key at each call, so two calls give different ids. A test must store the result if
// it wants to compare it later.
std::string some_peer_id() {
  return p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key()).to_base58();
}

TEST(LinkPeerForSyncTest, RefusesBeforeAnyNetworkWorkAndTranslatesFailures) {
  asio::io_context io;
  SyncPairConfig pair;
  pair.target_endpoint_id = "ep-b";
  auto ok_connector = std::make_shared<RecordingConnector>(ok());

  auto offline = testkit::run_on(io, link_peer_for_sync(ok_connector, pair));
  // Index 1 of the variant is the reason text, index 0 the linked peer.
  ASSERT_EQ(offline.index(), 1u);
  EXPECT_TRUE(std::get<1>(offline).starts_with("[code:peer_offline] "));
  EXPECT_TRUE(ok_connector->calls.empty());

  pair.target_peer_id = "not-a-peer";
  auto bad = testkit::run_on(io, link_peer_for_sync(ok_connector, pair));
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_TRUE(std::get<1>(bad).starts_with("Invalid peer ID: ")) << std::get<1>(bad);

  // From here on the id must parse, because the missing connector is checked only after the id; a
  // bad id would give the other text.
  pair.target_peer_id = some_peer_id();
  auto unwired = testkit::run_on(io, link_peer_for_sync(nullptr, pair));
  EXPECT_EQ(std::get<1>(unwired),
            "P2P sync requires a peer connector and none is wired — daemon wiring bug");

  auto linked = testkit::run_on(io, link_peer_for_sync(ok_connector, pair));
  ASSERT_EQ(linked.index(), 0u);
  EXPECT_EQ(std::get<0>(linked).to_base58(), *pair.target_peer_id);
  // The same connector was passed to the two refused runs above, so exactly one call proves that
  // neither of them reached it.
  ASSERT_EQ(ok_connector->calls.size(), 1u);
  EXPECT_EQ(ok_connector->calls[0].endpoint, "ep-b");
  // target_multiaddrs is still unset here and arrives as an empty list.
  EXPECT_TRUE(ok_connector->calls[0].addrs.empty());

  // The code is a recognised one and the stage is wait_for_answer, so the specific no-answer text
  // is expected, not the general one.
  auto failing = std::make_shared<RecordingConnector>(
      Error(Errc::kTimeout, "no link (stage=wait_for_answer, code=candidate_exchange_timeout)"));
  pair.target_multiaddrs = std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"};
  auto failed = testkit::run_on(io, link_peer_for_sync(failing, pair));
  ASSERT_EQ(failed.index(), 1u);
  EXPECT_TRUE(std::get<1>(failed).starts_with("[code:peer_no_answer] "));
  EXPECT_EQ(failing->calls[0].addrs, *pair.target_multiaddrs);
}

}  // namespace
}  // namespace tarnbeck::sync
