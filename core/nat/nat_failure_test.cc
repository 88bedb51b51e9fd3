#include "core/nat/nat_failure.h"

#include <gtest/gtest.h>

namespace tarnbeck::nat {
namespace {

TEST(NatFailure, TextForm) {
  struct Case {
    NatFailure failure;
    std::string want;
  };
  std::vector<Case> cases = {
      {NatFailure(NatFailureStage::kVerifyPeer, NatFailureCode::kQuicHolePunchTimeout,
                  kWaitTimeoutMessage),
       "direct QUIC peer connection timed out (stage=verify_peer, code=quic_hole_punch_timeout)"},
      {remote_offer_failure(NatOfferError::kStale),
       "remote NAT candidates are stale (stage=validate_remote_candidates, "
       "code=stale_remote_candidates)"},
      {remote_offer_failure(NatOfferError::kDuplicateCandidate),
       "NAT traversal offer contains a duplicate candidate (stage=validate_remote_candidates, "
       "code=invalid_remote_candidates)"},
      {NatFailure(NatFailureStage::kPunchQuic, NatFailureCode::kQuicHolePunchTimeout,
                  kDrillMessage),
       "forced by TARNBECK_FORCE_PUNCH_FAIL (drill) (stage=punch_quic, "
       "code=quic_hole_punch_timeout)"},
      {gather_failure(LocalOffer{NatOfferError::kNoCandidates}),
       "failed to build local NAT traversal offer: NAT traversal offer contains no candidates "
       "(stage=gather_candidates, code=stun_unreachable)"},
      {gather_failure(NoListener{}),
       "no active NAT-aware QUIC listener is available (stage=gather_candidates, "
       "code=no_quic_listener)"},
      {gather_failure(NoCompatibleCandidates{}),
       "no compatible remote UDP/QUIC candidates are available (stage=gather_candidates, "
       "code=no_compatible_candidates)"},
  };
  for (const auto& c : cases) {
    auto text = c.failure.to_text();
    EXPECT_EQ(text, c.want);
    EXPECT_TRUE(text.ends_with(")"));
    EXPECT_EQ(text.find(", code="), text.rfind(", code="));
  }
}

TEST(NatFailure, StageAndCodeTextsInOrder) {
  std::vector<std::string_view> stages;
  for (int i = 0; i <= 5; ++i) {
    stages.push_back(nat_failure_stage_text(static_cast<NatFailureStage>(i)));
  }
  EXPECT_EQ(stages, (std::vector<std::string_view>{"gather_candidates", "send_offer",
                                                   "wait_for_answer", "validate_remote_candidates",
                                                   "punch_quic", "verify_peer"}));
  std::vector<std::string_view> codes;
  for (int i = 0; i <= 9; ++i)
    codes.push_back(nat_failure_code_text(static_cast<NatFailureCode>(i)));
  EXPECT_EQ(codes, (std::vector<std::string_view>{
                       "stun_unreachable", "no_quic_listener", "signaling_unavailable",
                       "candidate_exchange_timeout", "invalid_remote_candidates",
                       "stale_remote_candidates", "no_compatible_candidates", "mapping_changed",
                       "quic_hole_punch_timeout", "peer_identity_mismatch"}));
}

TEST(NatCoordinatorError, DisplayTexts) {
  EXPECT_EQ(nat_coordinator_error_text(CommandChannelClosed{}), "P2P command channel is closed");
  EXPECT_EQ(nat_coordinator_error_text(DialRejected{"dial already in progress"}),
            "libp2p rejected the hole-punch dial: dial already in progress");
  EXPECT_EQ(nat_coordinator_error_text(LocalOffer{NatOfferError::kInvalidSessionId}),
            "failed to build local NAT traversal offer: invalid NAT traversal session ID");
}

TEST(NatFailure, TimeoutMessageNamesTheTransportsTried) {
  EXPECT_EQ(peer_connection_timeout_message(true, false), "direct TCP peer connection timed out");
  EXPECT_EQ(peer_connection_timeout_message(false, true), kWaitTimeoutMessage);
  EXPECT_EQ(peer_connection_timeout_message(true, true),
            "direct TCP/QUIC peer connection timed out");
  EXPECT_EQ(peer_connection_timeout_message(false, false), kWaitTimeoutMessage);
}

}  // namespace
}  // namespace tarnbeck::nat
