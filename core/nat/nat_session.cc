#include "core/nat/nat_session.h"

namespace tarnbeck::nat {
namespace {

std::chrono::milliseconds next_retry_delay(NatSession& s) {
  auto delay = kNatRetryDelays[std::min<std::uint64_t>(s.retry_index, kNatRetryDelays.size() - 1)];
  ++s.retry_index;
  return delay;
}

std::vector<NatSessionAction> fail(NatSession& s, NatFailure failure) {
  s.stage = NatSessionStage::kFailed;
  std::vector<NatSessionAction> out;
  out.emplace_back(Fail{std::move(failure)});
  return out;
}

// The acceptance of a peer offer (|as_offer|, responder) or answer (initiator).
std::vector<NatSessionAction> validate_remote_offer(NatSession& s, NatTraversalOffer offer,
                                                    std::uint64_t now_ms, bool as_offer) {
  if (s.remote_offer && offer.generation <= s.remote_offer->generation) return {};
  auto checked = check_offer_limits(std::move(offer), s.peer, now_ms);
  if (!checked) {
    auto failure = remote_offer_failure(checked.error());
    if (checked.error() == NatOfferError::kStale && s.refresh_budget > 0) {
      s.stage = NatSessionStage::kFailed;
      std::vector<NatSessionAction> out;
      out.emplace_back(
          Restart{static_cast<std::uint8_t>(s.refresh_budget - 1), std::move(failure)});
      return out;
    }
    return fail(s, std::move(failure));
  }
  if (!s.allow_loopback_candidates) {
    drop_loopback_candidates(*checked);
    if (checked->candidates.empty()) {
      return fail(s, NatFailure(NatFailureStage::kValidateRemoteCandidates,
                                NatFailureCode::kNoCompatibleCandidates,
                                nat_coordinator_error_text(NoCompatibleCandidates{})));
    }
  }
  s.remote_offer = std::move(*checked);
  std::vector<NatSessionAction> out;
  if (as_offer) {
    s.stage = NatSessionStage::kGathering;
    out.emplace_back(GatherCandidates{});
  } else {
    s.stage = NatSessionStage::kPunching;
    out.emplace_back(HolePunchDial{*s.remote_offer});
  }
  return out;
}

}  // namespace

std::string_view nat_session_stage_name(NatSessionStage stage) {
  switch (stage) {
    case NatSessionStage::kCreated:
      return "Created";
    case NatSessionStage::kGathering:
      return "Gathering";
    case NatSessionStage::kAwaitingAnswer:
      return "AwaitingAnswer";
    case NatSessionStage::kPunching:
      return "Punching";
    case NatSessionStage::kEstablished:
      return "Established";
    case NatSessionStage::kFailed:
      return "Failed";
  }
  return "Unknown";
}

NatFailure deadline_failure(const NatSession& s) {
  if (s.remote_offer) {
    return NatFailure(NatFailureStage::kPunchQuic, NatFailureCode::kQuicHolePunchTimeout,
                      kDeadlineMessage);
  }
  if (!s.responder) {
    return NatFailure(NatFailureStage::kWaitForAnswer, NatFailureCode::kCandidateExchangeTimeout,
                      kDeadlineMessage);
  }
  return NatFailure(NatFailureStage::kGatherCandidates, NatFailureCode::kStunUnreachable,
                    kDeadlineMessage);
}

std::vector<NatSessionAction> handle_event(NatSession& s, NatSessionEvent event,
                                           std::uint64_t now_ms) {
  if (s.ended()) return {};
  std::vector<NatSessionAction> out;

  if (std::holds_alternative<Start>(event)) {
    s.stage = NatSessionStage::kGathering;
    out.emplace_back(GatherCandidates{});
    return out;
  }

  if (auto* ready = std::get_if<LocalOfferReady>(&event)) {
    if (ready->offer.session_id != s.session_id) return {};
    if (s.local_offer && ready->offer.generation <= s.local_offer->generation) return {};
    s.local_offer = std::move(ready->offer);
    s.retry_index = 0;
    if (!s.responder) {
      s.stage = NatSessionStage::kAwaitingAnswer;
      out.emplace_back(SendOffer{*s.local_offer});
      out.emplace_back(ScheduleRetry{next_retry_delay(s)});
    } else if (s.remote_offer) {
      s.stage = NatSessionStage::kPunching;
      out.emplace_back(SendAnswer{*s.local_offer});
      out.emplace_back(HolePunchDial{*s.remote_offer});
      out.emplace_back(ScheduleRetry{next_retry_delay(s)});
    } else {
      s.stage = NatSessionStage::kGathering;
    }
    return out;
  }

  if (auto* offer = std::get_if<RemoteOffer>(&event)) {
    if (!s.responder || offer->sender != s.peer || offer->offer.session_id != s.session_id) {
      return {};
    }
    return validate_remote_offer(s, std::move(offer->offer), now_ms, true);
  }

  if (auto* answer = std::get_if<RemoteAnswer>(&event)) {
    if (s.responder || answer->sender != s.peer || answer->offer.session_id != s.session_id) {
      return {};
    }
    return validate_remote_offer(s, std::move(answer->offer), now_ms, false);
  }

  if (std::holds_alternative<RetryTimer>(event)) {
    if (s.responder) {
      if (s.local_offer) out.emplace_back(SendAnswer{*s.local_offer});
      if (s.remote_offer) out.emplace_back(HolePunchDial{*s.remote_offer});
    } else if (s.remote_offer) {
      out.emplace_back(HolePunchDial{*s.remote_offer});
    } else if (s.local_offer) {
      out.emplace_back(SendOffer{*s.local_offer});
    }
    if (!out.empty() && s.retry_index < kNatRetryDelays.size()) {
      out.emplace_back(ScheduleRetry{kNatRetryDelays[s.retry_index]});
      ++s.retry_index;
    }
    return out;
  }

  if (auto* connected = std::get_if<Connected>(&event)) {
    if (connected->peer != s.peer) return {};
    s.stage = NatSessionStage::kEstablished;
    out.emplace_back(ReportConnected{});
    return out;
  }

  // Deadline.
  return fail(s, deadline_failure(s));
}

}  // namespace tarnbeck::nat
