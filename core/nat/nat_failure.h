// OVERVIEW: how a failed NAT traversal is described: the stage the exchange had reached, a code
// saying why, and a message for people. The stage and code texts are fixed: callers outside the
// NAT coordinator read them back out of the text form "<message> (stage=<stage>, code=<code>)".
//
// Also NatCoordinatorError, the errors of the coordinator's candidate and dial steps.
// Plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/nat/offer_check.h"

namespace tarnbeck::nat {

// Numbered in this order (0 to 5).
enum class NatFailureStage : std::uint8_t {
  kGatherCandidates,
  kSendOffer,
  kWaitForAnswer,
  kValidateRemoteCandidates,
  kPunchQuic,
  kVerifyPeer,
};

// Numbered in this order (0 to 9).
enum class NatFailureCode : std::uint8_t {
  kStunUnreachable,
  kNoQuicListener,
  kSignalingUnavailable,
  kCandidateExchangeTimeout,
  kInvalidRemoteCandidates,
  kStaleRemoteCandidates,
  kNoCompatibleCandidates,
  kMappingChanged,
  kQuicHolePunchTimeout,
  kPeerIdentityMismatch,
};

// "gather_candidates", ..., "verify_peer".
std::string_view nat_failure_stage_text(NatFailureStage stage);
// "stun_unreachable", ..., "peer_identity_mismatch".
std::string_view nat_failure_code_text(NatFailureCode code);

struct NatFailure {
  std::string message;
  NatFailureStage stage = NatFailureStage::kGatherCandidates;
  NatFailureCode code = NatFailureCode::kStunUnreachable;

  NatFailure() = default;
  NatFailure(NatFailureStage s, NatFailureCode c, std::string_view msg)
      : message(msg), stage(s), code(c) {}

  // "<message> (stage=<stage>, code=<code>)".
  std::string to_text() const;

  bool operator==(const NatFailure&) const = default;
};

// The fixed messages of the failures the coordinator and the session produce.
inline constexpr std::string_view kNoListenerMessage =
    "no active NAT-aware QUIC listener is available";
inline constexpr std::string_view kDrillMessage = "forced by TARNBECK_FORCE_PUNCH_FAIL (drill)";
inline constexpr std::string_view kWaitTimeoutMessage = "direct QUIC peer connection timed out";

// The text of a direct peer connection that did not come up in time, naming the transports that
// were tried: "direct TCP peer connection timed out", kWaitTimeoutMessage for QUIC alone (and
// when neither is named), "direct TCP/QUIC peer connection timed out" for both.
std::string peer_connection_timeout_message(bool tcp, bool quic);
inline constexpr std::string_view kDeadlineMessage = "direct QUIC NAT traversal deadline reached";
inline constexpr std::string_view kStaleMessage = "remote NAT candidates are stale";
inline constexpr std::string_view kRequestIdMismatchMessage =
    "signaling request ID does not match NAT session ID";

// The errors of the coordinator's candidate and dial steps.
struct NoListener {
  bool operator==(const NoListener&) const = default;
};
struct NoCompatibleCandidates {
  bool operator==(const NoCompatibleCandidates&) const = default;
};
struct LocalOffer {
  NatOfferError error = NatOfferError::kNoCandidates;
  bool operator==(const LocalOffer&) const = default;
};
struct CommandChannelClosed {
  bool operator==(const CommandChannelClosed&) const = default;
};
struct DialRejected {
  std::string reason;  // the node's error text
  bool operator==(const DialRejected&) const = default;
};
using NatCoordinatorError = std::variant<NoListener, NoCompatibleCandidates, LocalOffer,
                                         CommandChannelClosed, DialRejected>;

// "no active NAT-aware QUIC listener is available", "no compatible remote UDP/QUIC candidates
// are available", "failed to build local NAT traversal offer: <offer error>", "P2P command
// channel is closed", "libp2p rejected the hole-punch dial: <reason>".
std::string nat_coordinator_error_text(const NatCoordinatorError& error);

// The failure a gathering or offer-building error gives: stage gather_candidates, code
// no_quic_listener for NoListener, no_compatible_candidates for NoCompatibleCandidates,
// stun_unreachable for anything else.
NatFailure gather_failure(const NatCoordinatorError& error);

// The failure of a peer offer that check_offer_limits refused: stale_remote_candidates with the
// stale message for kStale, else invalid_remote_candidates with the error's own text; both in
// stage validate_remote_candidates.
NatFailure remote_offer_failure(NatOfferError error);

}  // namespace tarnbeck::nat
