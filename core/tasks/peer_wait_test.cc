#include "core/tasks/peer_wait.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tarnbeck::tasks {
namespace {

TEST(PeerTimeout, FailureTextStageAndCode) {
  const PeerTimeoutFailure plain = peer_timeout_failure(std::nullopt);
  EXPECT_EQ(plain.message,
            "Direct Tunnel connection could not be established through the endpoints' NATs "
            "(connection_timeout)");
  EXPECT_EQ(plain.stage, "wait_peer_connection");
  EXPECT_EQ(plain.code, "connection_timeout");
  const PeerTimeoutFailure nat =
      peer_timeout_failure(NatFailureNames{"punch_quic", "quic_hole_punch_timeout"});
  EXPECT_EQ(nat.stage, "punch_quic");
  EXPECT_EQ(nat.message,
            "Direct Tunnel connection could not be established through the endpoints' NATs "
            "(quic_hole_punch_timeout)");
}

// The three ends of a timed-out task: failed at once, failed after the cloud declined, or
// switched by the cloud.
TEST(PeerTimeout, TunnelUnreachableReportOnlyForAutoAndTunnelCodes) {
  const struct {
    std::optional<std::string> via;
    std::string code;
    bool report;
  } cases[] = {
      {"auto", "quic_hole_punch_timeout", true},    {"auto", "stun_unreachable", true},
      {"auto", "no_quic_listener", true},           {"auto", "no_compatible_candidates", true},
      {"auto", "candidate_exchange_timeout", true}, {"auto", "connection_timeout", false},
      {"auto", "peer_identity_mismatch", false},    {"Auto", "quic_hole_punch_timeout", false},
      {"manual", "quic_hole_punch_timeout", false}, {std::nullopt, "stun_unreachable", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_tunnel_unreachable(c.via, c.code), c.report)
        << c.via.value_or("-") << " " << c.code;
  }
  const struct {
    const char* data;
    bool switched;
  } answers[] = {{R"({"switched": true})", true},
                 {R"({"switched": false})", false},
                 {R"({"switched": "true"})", false},
                 {R"({})", false},
                 {R"(null)", false},
                 {R"({"switched": 1})", false}};
  for (const auto& a : answers) {
    codec::ApiResponse<nlohmann::json> answer;
    answer.success = true;
    answer.data = nlohmann::json::parse(a.data);
    EXPECT_EQ(tunnel_switched(answer), a.switched) << a.data;
  }
  EXPECT_FALSE(tunnel_switched(codec::ApiResponse<nlohmann::json>{}));
}

TEST(SenderSealingSwitch, OnlyExactWordsTurnItOff) {
  const std::map<std::string, bool> cases = {
      {"0", false},    {"no", false}, {"off", false}, {"false", false}, {"FALSE", false},
      {"False", true}, {"NO", true},  {"1", true},    {"", true},       {"off ", true}};
  for (const auto& [value, on] : cases) {
    auto env = [v = value](std::string_view) -> std::optional<std::string> { return v; };
    EXPECT_EQ(r2_sender_sealing_enabled(env), on) << value;
  }
  auto unset = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_TRUE(r2_sender_sealing_enabled(unset));
}

// A peer that stays unreachable, ticked every 5 s: retries at the first tick, then no earlier
// than 10, 20, 40 and 60 s after the previous one, and every 60 s after that.
TEST(NatRetrySchedule, BacksOffOnATestClock) {
  struct Case {
    std::uint32_t attempts;
    std::int64_t due_after;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 10}, Case{2, 20}, Case{3, 40}, Case{4, 60}, Case{5, 60},
                        Case{4294967295u, 60}}) {
    if (c.due_after > 0) {
      EXPECT_FALSE(nat_retry_due(c.attempts, std::chrono::seconds(c.due_after - 1))) << c.attempts;
    }
    EXPECT_TRUE(nat_retry_due(c.attempts, std::chrono::seconds(c.due_after))) << c.attempts;
  }
  // Ticks every 5 s from 0: the retries that a 5-minute wait sees.
  std::vector<std::int64_t> retries;
  std::uint32_t attempts = 0;
  std::int64_t last = 0;
  for (std::int64_t now = 0; now <= 300; now += 5) {
    if (!nat_retry_due(attempts, std::chrono::seconds(now - last))) continue;
    retries.push_back(now);
    ++attempts;
    last = now;
  }
  EXPECT_EQ(retries, (std::vector<std::int64_t>{0, 10, 30, 70, 130, 190, 250}));
}

}  // namespace
}  // namespace tarnbeck::tasks
