#include "core/nat/nat_failure.h"

#include <fmt/format.h>

namespace tarnbeck::nat {

std::string_view nat_failure_stage_text(NatFailureStage stage) {
  switch (stage) {
    case NatFailureStage::kGatherCandidates:
      return "gather_candidates";
    case NatFailureStage::kSendOffer:
      return "send_offer";
    case NatFailureStage::kWaitForAnswer:
      return "wait_for_answer";
    case NatFailureStage::kValidateRemoteCandidates:
      return "validate_remote_candidates";
    case NatFailureStage::kPunchQuic:
      return "punch_quic";
    case NatFailureStage::kVerifyPeer:
      return "verify_peer";
  }
  return "unknown";
}

std::string_view nat_failure_code_text(NatFailureCode code) {
  switch (code) {
    case NatFailureCode::kStunUnreachable:
      return "stun_unreachable";
    case NatFailureCode::kNoQuicListener:
      return "no_quic_listener";
    case NatFailureCode::kSignalingUnavailable:
      return "signaling_unavailable";
    case NatFailureCode::kCandidateExchangeTimeout:
      return "candidate_exchange_timeout";
    case NatFailureCode::kInvalidRemoteCandidates:
      return "invalid_remote_candidates";
    case NatFailureCode::kStaleRemoteCandidates:
      return "stale_remote_candidates";
    case NatFailureCode::kNoCompatibleCandidates:
      return "no_compatible_candidates";
    case NatFailureCode::kMappingChanged:
      return "mapping_changed";
    case NatFailureCode::kQuicHolePunchTimeout:
      return "quic_hole_punch_timeout";
    case NatFailureCode::kPeerIdentityMismatch:
      return "peer_identity_mismatch";
  }
  return "unknown";
}

std::string NatFailure::to_text() const {
  return fmt::format("{} (stage={}, code={})", message, nat_failure_stage_text(stage),
                     nat_failure_code_text(code));
}

std::string nat_coordinator_error_text(const NatCoordinatorError& error) {
  struct Visitor {
    std::string operator()(const NoListener&) const { return std::string(kNoListenerMessage); }
    std::string operator()(const NoCompatibleCandidates&) const {
      return "no compatible remote UDP/QUIC candidates are available";
    }
    std::string operator()(const LocalOffer& e) const {
      return fmt::format("failed to build local NAT traversal offer: {}",
                         nat_offer_error_text(e.error));
    }
    std::string operator()(const CommandChannelClosed&) const {
      return "P2P command channel is closed";
    }
    std::string operator()(const DialRejected& e) const {
      return "libp2p rejected the hole-punch dial: " + e.reason;
    }
  };
  return std::visit(Visitor{}, error);
}

NatFailure gather_failure(const NatCoordinatorError& error) {
  NatFailureCode code = NatFailureCode::kStunUnreachable;
  if (std::holds_alternative<NoListener>(error)) code = NatFailureCode::kNoQuicListener;
  if (std::holds_alternative<NoCompatibleCandidates>(error)) {
    code = NatFailureCode::kNoCompatibleCandidates;
  }
  return NatFailure(NatFailureStage::kGatherCandidates, code, nat_coordinator_error_text(error));
}

NatFailure remote_offer_failure(NatOfferError error) {
  if (error == NatOfferError::kStale) {
    return NatFailure(NatFailureStage::kValidateRemoteCandidates,
                      NatFailureCode::kStaleRemoteCandidates, kStaleMessage);
  }
  return NatFailure(NatFailureStage::kValidateRemoteCandidates,
                    NatFailureCode::kInvalidRemoteCandidates, nat_offer_error_text(error));
}

std::string peer_connection_timeout_message(bool tcp, bool quic) {
  if (tcp && quic) return "direct TCP/QUIC peer connection timed out";
  if (tcp) return "direct TCP peer connection timed out";
  return std::string(kWaitTimeoutMessage);
}

}  // namespace tarnbeck::nat
