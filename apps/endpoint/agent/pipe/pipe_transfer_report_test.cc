#include <gtest/gtest.h>

#include "apps/endpoint/agent/pipe/pipe_transfer.h"
#include "core/cloud/test_support.h"

namespace tarnbeck::agent::pipe {
namespace {

using cloud::testing::run_sync;

// True once |task| has run to its end.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

class PipeSendFailureReportTest : public cloud::testing::StandInTest {};

// The failure of a pipe send reaches the cloud as a full failure report: besides the phase, side
// and transport it carries the cause the cloud classifies by, whether a retry may help, and which
// agent build on which platform saw it.
TEST_F(PipeSendFailureReportTest, CarriesTheClassifiedCauseAndTheReporter) {
  auto api = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  ASSERT_TRUE(
      run_sync(finished(report_pipe_send_failure(api, "pipe-t1", "connection reset by peer"))));

  std::vector<nlohmann::json> bodies;
  for (auto& e : requests()) {
    if (e.value("method", "") == "PATCH" &&
        e.value("path", "") == "/api/transfers/pipe-t1/status") {
      bodies.push_back(nlohmann::json::parse(e.value("body", "{}"), nullptr, false));
    }
  }
  ASSERT_EQ(bodies.size(), 1u);
  const nlohmann::json& body = bodies.front();
  EXPECT_EQ(body.value("status", ""), "failed");
  EXPECT_EQ(body.value("errorMessage", ""), "connection reset by peer");
  EXPECT_EQ(body.value("failurePhase", ""), "local_send_items");
  EXPECT_EQ(body.value("side", ""), "sender");
  EXPECT_EQ(body.value("transport", ""), "p2p");
  EXPECT_EQ(body.value("lastError", ""), "connection reset by peer");
  EXPECT_FALSE(body.value("rootCauseCategory", "").empty()) << body.dump();
  EXPECT_TRUE(body.contains("recoverable")) << body.dump();
  EXPECT_FALSE(body.value("agentVersion", "").empty()) << body.dump();
  EXPECT_FALSE(body.value("platform", "").empty()) << body.dump();
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
