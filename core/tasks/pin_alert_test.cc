/*
 * Follows an alert through its stages: outcome to request, request to JSON text, sending with its
 * log line, and the detached start on an io_context. A recording sender stands for the connection,
 * and fixed times make it possible to compare messages as exact text.
 */
#include "core/tasks/pin_alert.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/run_sync.h"

namespace tarnbeck::tasks {
namespace {

using crypto::EpkHeartbeatOutcome;
using crypto::EpkHeartbeatOutcomeKind;
using testing::RecordingSender;

// The "F9" case has a fingerprint in the outcome and still wants none, and the mismatch with an
// empty fingerprint wants none in place of "". The last two cases carry fingerprints as well, so
// it is the kind alone that suppresses the alert.
TEST(PinAlertTest, HeartbeatOutcomesChooseTheAlert) {
  struct Case {
    EpkHeartbeatOutcome outcome;
    std::optional<std::string> pinned;
    std::optional<PinAlertRequest> want;
  };
  const Case cases[] = {
      {{EpkHeartbeatOutcomeKind::kPinned, "F1"}, "F1", PinAlertRequest{"first-seen", "F1", "F1"}},
      {{EpkHeartbeatOutcomeKind::kPendingKey, "F2"}, "F1", PinAlertRequest{"mismatch", "F1", "F2"}},
      {{EpkHeartbeatOutcomeKind::kPendingKey, ""},
       "F1",
       PinAlertRequest{"mismatch", "F1", std::nullopt}},
      {{EpkHeartbeatOutcomeKind::kRemovalIgnored, "F9"},
       "F1",
       PinAlertRequest{"removal-attempted", "F1", std::nullopt}},
      {{EpkHeartbeatOutcomeKind::kUnchanged, "F2"}, "F1", std::nullopt},
      {{EpkHeartbeatOutcomeKind::kPendingCleared, "F1"}, "F1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pin_alert_for(c.outcome, c.pinned), c.want) << static_cast<int>(c.outcome.kind);
  }
}

TEST(PinAlertTest, MessageWritesBothFingerprintsAndTheTime) {
  const std::pair<WallTime, std::string> cases[] = {
      {WallTime(std::chrono::milliseconds(1'700'000'000'123)), "1700000000123"},
      {WallTime(std::chrono::milliseconds(-5)), "0"},
  };
  for (const auto& [when, ms] : cases) {
    // Comparing text fixes the member order and shows that a missing fingerprint is written as
    // null, not left out. The time 5 ms before the epoch must come out as 0.
    EXPECT_EQ(signaling::signaling_message_to_text(
                  new_epk_pin_alert({"removal-attempted", "F1", std::nullopt}, when)),
              R"({"type":"epk-pin-alert","pinnedFingerprint":"F1","offeredFingerprint":null,)"
              R"("reason":"removal-attempted","timestampMs":)" +
                  ms + "}");
  }
}

TEST(PinAlertTest, ForwardSendsOnceAndLogsTheOutcome) {
  testkit::ManualClock clock(WallTime(std::chrono::milliseconds(42)));
  for (bool refuse : {false, true}) {
    // Sender and log capture are new in each round, so the counts belong to one send.
    auto sender = std::make_shared<RecordingSender>();
    sender->refuse = refuse;
    testkit::LogCapture log;
    testing::run_sync(forward_epk_pin_alert({"mismatch", "F1", "F2"}, sender, clock));
    if (refuse) {
      // A refused message is not recorded, and a single warning line means there was no second
      // try.
      EXPECT_TRUE(sender->sent().empty());
      EXPECT_EQ(log.matching("[EPK] Failed to send pin alert: Not connected").size(), 1u);
    } else {
      EXPECT_EQ(sender->sent(),
                std::vector<std::string>{
                    R"({"type":"epk-pin-alert","pinnedFingerprint":"F1","offeredFingerprint":"F2",)"
                    R"("reason":"mismatch","timestampMs":42})"});
      EXPECT_EQ(log.matching("[EPK] Pin alert emitted (reason: mismatch)").size(), 1u);
    }
  }
}

TEST(PinAlertTest, SendStartsATaskOnlyWhenAnAlertIsDue) {
  testkit::ManualClock clock;
  // Nothing runs on this context until run() is called, so the check before that call cannot race
  // with the task.
  boost::asio::io_context io;
  auto sender = std::make_shared<RecordingSender>();
  send_epk_pin_alert(io.get_executor(), {EpkHeartbeatOutcomeKind::kUnchanged, ""}, "F1", sender,
                     clock);
  send_epk_pin_alert(io.get_executor(), {EpkHeartbeatOutcomeKind::kRemovalIgnored, ""}, "F1",
                     sender, clock);
  EXPECT_TRUE(sender->sent().empty());  // returns before anything is sent
  io.run();
  // One message from two calls: the unchanged outcome added none.
  ASSERT_EQ(sender->sent().size(), 1u);
  EXPECT_NE(sender->sent()[0].find(R"("reason":"removal-attempted")"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::tasks
