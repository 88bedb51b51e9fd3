#include "apps/endpoint/agent/daemon/transfer_status_update.h"

#include <gtest/gtest.h>

#include "core/cloud/test_support.h"

namespace tarnbeck::agent {
namespace {

using cloud::testing::run_sync;

// True once |task| has run to its end.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}
using protocols::TransferStatus;

class TransferStatusUpdateTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }

  // The body of the one status PATCH sent for |tid|.
  nlohmann::json sent_body(const std::string& tid) {
    std::vector<nlohmann::json> bodies;
    for (auto& e : requests()) {
      if (e.value("method", "") == "PATCH" &&
          e.value("path", "") == "/api/transfers/" + tid + "/status") {
        bodies.push_back(nlohmann::json::parse(e.value("body", "{}"), nullptr, false));
      }
    }
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? nlohmann::json() : bodies.front();
  }

  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
};

// A failed update is reported as a failure the cloud can classify: its error text (or "Transfer
// failed"), the phase "progress_event", side "unknown" and transport "p2p"; every other update
// is a plain status change with the cloud's status text.
TEST_F(TransferStatusUpdateTest, FailuresCarryTheirDetailsAndOtherUpdatesOnlyTheirStatus) {
  struct Case {
    const char* tid;
    TransferStatus status;
    std::optional<std::string> error;
    const char* sent_status;
    std::optional<std::string> sent_error;
    bool details;
  };
  const Case cases[] = {
      {"su-failed", TransferStatus::kFailed, "connection reset by peer", "failed",
       "connection reset by peer", true},
      {"su-failed-bare", TransferStatus::kFailed, std::nullopt, "failed", "Transfer failed", true},
      {"su-verifying", TransferStatus::kVerifying, std::nullopt, "transferring", std::nullopt,
       false},
      {"su-done", TransferStatus::kCompleted, std::nullopt, "completed", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tid);
    TransferStatusUpdate update{c.tid, c.status, 7, c.error};
    ASSERT_TRUE(run_sync(finished(report_transfer_status_update(api_, std::move(update)))));
    const nlohmann::json body = sent_body(c.tid);
    EXPECT_EQ(body.value("status", ""), c.sent_status);
    EXPECT_EQ(body.value("completedChunks", 0u), 7u);
    if (c.sent_error) {
      EXPECT_EQ(body.value("errorMessage", ""), *c.sent_error);
    } else {
      EXPECT_FALSE(body.contains("errorMessage"));
    }
    if (c.details) {
      EXPECT_EQ(body.value("failurePhase", ""), "progress_event");
      EXPECT_EQ(body.value("side", ""), "unknown");
      EXPECT_EQ(body.value("transport", ""), "p2p");
      EXPECT_FALSE(body.value("rootCauseCategory", "").empty());
      EXPECT_FALSE(body.contains("attempts"));
    } else {
      EXPECT_FALSE(body.contains("failurePhase"));
    }
  }
}

}  // namespace
}  // namespace tarnbeck::agent
