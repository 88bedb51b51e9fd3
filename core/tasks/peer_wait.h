// OVERVIEW: what ends a peer-to-peer cloud task whose target peer did not connect within its
// wait: the failure reported (the recorded NAT failure, or a plain connection time-out) and
// whether the cloud is first offered to move the transfer to the object-store path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/api_response.h"

namespace tarnbeck::tasks {

// A recorded NAT failure: its stage and code names.
struct NatFailureNames {
  std::string stage;
  std::string code;
};

struct PeerTimeoutFailure {
  std::string message;
  std::string stage;
  std::string code;
};

// "Direct Tunnel connection could not be established through the endpoints' NATs ({code})"
// with the failure's stage and code; without one the stage "wait_peer_connection" and the code
// "connection_timeout".
PeerTimeoutFailure peer_timeout_failure(const std::optional<NatFailureNames>& recorded);

// True when |code| lets the cloud switch the transfer to the object store: "stun_unreachable",
// "no_quic_listener", "quic_hole_punch_timeout", "no_compatible_candidates",
// "candidate_exchange_timeout".
bool is_tunnel_unreachable_code(std::string_view code);

// The tunnel-unreachable report is sent only for a task requested via exactly "auto" whose
// failure code is a tunnel-unreachable code.
bool reports_tunnel_unreachable(const std::optional<std::string>& requested_via,
                                std::string_view code);

// True only when the answer's data holds "switched": true.
bool tunnel_switched(const codec::ApiResponse<nlohmann::json>& answer);

// The NAT retries of a peer whose transfers wait for it: the first is due at once (|attempts|
// 0); after n retries the next is due once the whole seconds since the last one reach 10, 20,
// 40 or 60 for n = 1 to 4, and 60 for any larger n.
bool nat_retry_due(std::uint32_t attempts, std::chrono::seconds since_last);

// The sender's sealing switch, TARNBECK_R2_STREAMING_E2E: off only for exactly "0", "no",
// "off", "false" or "FALSE"; unset or any other value leaves sealing on.
bool r2_sender_sealing_enabled(
    const std::function<std::optional<std::string>(std::string_view)>& env);

}  // namespace tarnbeck::tasks
