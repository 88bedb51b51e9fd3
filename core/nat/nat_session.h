// OVERVIEW: NatSession, one attempt to open a direct QUIC link to one peer through both ends'
// NATs, as a state machine with no I/O inside: handle_event takes an event and the wall-clock
// time and returns the actions the session driver must carry out, whose results come back as
// further events.
//
// The initiator gathers, sends its offer in a connect-request and re-sends it on its retries
// until the answer comes; the responder is created from the peer's offer, gathers, answers in a
// connect-response and dials. Both hole-punch dial the peer's candidates on every retry (after
// 0.5, 1.5, 4 and 8 s, counted from the last accepted local offer) until the node reports a
// connection to the peer (Connected) or the deadline (Deadline, 20 s) fails the attempt.
//
// Not thread-safe: the coordinator calls handle_event under its session lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/nat/nat_failure.h"
#include "core/nat/offer_check.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::nat {

inline constexpr std::array<std::chrono::milliseconds, 4> kNatRetryDelays{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};
inline constexpr std::chrono::seconds kNatSessionDeadline{20};
inline constexpr std::chrono::milliseconds kNatSignalingRetryDelay{500};
inline constexpr std::uint8_t kInitialRefreshBudget = 2;

enum class NatSessionStage : std::uint8_t {
  kCreated,
  kGathering,
  kAwaitingAnswer,  // initiator: offer sent, no answer accepted yet
  kPunching,        // both offers known
  kEstablished,
  kFailed,
};

std::string_view nat_session_stage_name(NatSessionStage stage);

struct NatSession {
  std::string target_endpoint_id;  // the signaling target of offers and answers
  p2p::PeerId peer;
  std::string session_id;
  std::optional<NatTraversalOffer> local_offer;
  std::optional<ValidatedNatOffer> remote_offer;
  std::uint64_t retry_index = 0;
  bool responder = false;
  NatSessionStage stage = NatSessionStage::kCreated;
  std::uint8_t refresh_budget = kInitialRefreshBudget;
  // False drops the peer's loopback candidates before they can be dialled, so that an offer
  // cannot aim punches or handshakes at this machine's own services.
  bool allow_loopback_candidates = false;

  bool ended() const {
    return stage == NatSessionStage::kEstablished || stage == NatSessionStage::kFailed;
  }
};

// Events.
struct Start {};
struct LocalOfferReady {
  NatTraversalOffer offer;
};
struct RemoteOffer {
  p2p::PeerId sender;
  NatTraversalOffer offer;
};
struct RemoteAnswer {
  p2p::PeerId sender;
  NatTraversalOffer offer;
};
struct RetryTimer {};
struct Connected {
  p2p::PeerId peer;
};
struct Deadline {};
using NatSessionEvent = std::variant<Start, LocalOfferReady, RemoteOffer, RemoteAnswer, RetryTimer,
                                     Connected, Deadline>;

// Actions.
struct GatherCandidates {};
struct SendOffer {
  NatTraversalOffer offer;
};
struct SendAnswer {
  NatTraversalOffer offer;
};
struct HolePunchDial {
  ValidatedNatOffer remote;
};
struct ScheduleRetry {
  std::chrono::milliseconds delay{0};
};
struct Restart {
  std::uint8_t refresh_budget = 0;  // the new session's budget
  NatFailure failure;
};
struct ReportConnected {};
struct Fail {
  NatFailure failure;
};
using NatSessionAction = std::variant<GatherCandidates, SendOffer, SendAnswer, HolePunchDial,
                                      ScheduleRetry, Restart, ReportConnected, Fail>;

// The failure of a session's deadline: punch_quic / quic_hole_punch_timeout when a peer offer
// is held; otherwise wait_for_answer / candidate_exchange_timeout for an initiator and
// gather_candidates / stun_unreachable for a responder.
NatFailure deadline_failure(const NatSession& session);

// Applies one event at |now_ms| (milliseconds since 1970; used only for the age of a peer
// offer) and returns the actions in the order they must run. An ended session returns nothing.
std::vector<NatSessionAction> handle_event(NatSession& session, NatSessionEvent event,
                                           std::uint64_t now_ms);

}  // namespace tarnbeck::nat
