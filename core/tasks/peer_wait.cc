#include "core/tasks/peer_wait.h"

#include <array>

namespace tarnbeck::tasks {

PeerTimeoutFailure peer_timeout_failure(const std::optional<NatFailureNames>& recorded) {
  PeerTimeoutFailure f;
  f.stage = recorded ? recorded->stage : "wait_peer_connection";
  f.code = recorded ? recorded->code : "connection_timeout";
  f.message = "Direct Tunnel connection could not be established through the endpoints' NATs (" +
              f.code + ")";
  return f;
}

bool is_tunnel_unreachable_code(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kCodes = {
      "stun_unreachable", "no_quic_listener", "quic_hole_punch_timeout", "no_compatible_candidates",
      "candidate_exchange_timeout"};
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

bool nat_retry_due(std::uint32_t attempts, std::chrono::seconds since_last) {
  static constexpr std::array<std::int64_t, 4> kBackoffSeconds = {10, 20, 40, 60};
  if (attempts == 0) return true;
  const std::int64_t wait = attempts <= kBackoffSeconds.size() ? kBackoffSeconds[attempts - 1] : 60;
  return since_last.count() >= wait;
}

bool reports_tunnel_unreachable(const std::optional<std::string>& requested_via,
                                std::string_view code) {
  return requested_via == "auto" && is_tunnel_unreachable_code(code);
}

bool tunnel_switched(const codec::ApiResponse<nlohmann::json>& answer) {
  if (!answer.data || !answer.data->is_object()) return false;
  auto it = answer.data->find("switched");
  return it != answer.data->end() && it->is_boolean() && it->get<bool>();
}

bool r2_sender_sealing_enabled(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  const std::optional<std::string> value = env ? env("TARNBECK_R2_STREAMING_E2E") : std::nullopt;
  if (!value) return true;
  return !(*value == "0" || *value == "no" || *value == "off" || *value == "false" ||
           *value == "FALSE");
}

}  // namespace tarnbeck::tasks
