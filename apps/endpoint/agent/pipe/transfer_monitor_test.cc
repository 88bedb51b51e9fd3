// The reconcile pass against the cloud stand-in: which progress requests it sends for the rows
// of the cloud's active-transfer list, and what a list answer it cannot read leaves alone.
#include "apps/endpoint/agent/pipe/transfer_monitor.h"

#include <gtest/gtest.h>

#include <set>

#include "core/cloud/test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::pipe {
namespace {

using cloud::testing::run_sync;
using Json = nlohmann::json;

boost::asio::awaitable<bool> reconcile(std::shared_ptr<const DaemonApiState> context) {
  co_await reconcile_active_transfers(std::move(context));
  co_return true;
}

class TransferMonitorTest : public cloud::testing::StandInTest {
 protected:
  std::shared_ptr<const DaemonApiState> context() {
    auto ctx = std::make_shared<DaemonApiState>();
    ctx->cloud_standing->set(
        cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test"), "ep-1");
    return ctx;
  }
  std::set<std::string> progress_paths() {
    std::set<std::string> out;
    for (const Json& e : requests()) {
      const std::string path = e["path"];
      if (path.starts_with("/api/progress/")) out.insert(path);
    }
    return out;
  }
};

// Each id from the cloud's answer becomes exactly one encoded path segment, or no request at
// all when it could name another route.
TEST_F(TransferMonitorTest, ProgressRequestsNameOnlyTheTransferTheRowNames) {
  auto row = [](std::string id) {
    return Json{{"id", std::move(id)}, {"status", "transferring"}, {"sourceEndpointId", "ep-1"}};
  };
  const Json rows = Json::array({row("t-1"), row("t:2"), row("../endpoints/ep-1"),
                                 row("t-4?limit=1"), row("t%2F5"), row("t 6")});
  ASSERT_TRUE(cloud().script(
      "GET", "/api/transfers",
      Json::array({Json{{"status", 200}, {"json", {{"success", true}, {"data", rows}}}}})));
  ASSERT_TRUE(run_sync(reconcile(context())));
  EXPECT_EQ(progress_paths(), (std::set<std::string>{"/api/progress/t-1", "/api/progress/t%3A2"}));
  for (const Json& e : requests()) {
    const std::string path = e["path"];
    EXPECT_TRUE(path.starts_with("/api/transfers?") || path.starts_with("/api/progress/")) << path;
  }
}

// Pipe sends an earlier run left open: the one still active as this endpoint's send is
// reported failed, one the cloud no longer lists has nothing to close; a report the cloud
// refuses keeps its mark for a later pass. Marks of this run's own sends are not touched.
// (The scripted list names records the stand-in does not hold, so the report of "t-open" is
// answered "not found", which closes it as well; the end-to-end test sees a real record
// closed.)
TEST_F(TransferMonitorTest, RecordsOfInterruptedPipeSendsAreClosed) {
  testkit::TempDir dir;
  {
    auto earlier = OpenTransferMarks::load(dir.path());
    for (const char* id : {"t-open", "t-done", "t-refused", "t-declined"}) {
      ASSERT_TRUE(earlier->open(id));
    }
  }
  auto marks = OpenTransferMarks::load(dir.path());
  ASSERT_TRUE(marks->open("t-live"));
  auto row = [](std::string id, std::string status) {
    return Json{{"id", std::move(id)},
                {"status", std::move(status)},
                {"sourceEndpointId", "ep-1"},
                {"targetEndpointId", "ep-2"}};
  };
  const Json rows = Json::array({row("t-open", "pending"), row("t-done", "completed"),
                                 row("t-refused", "transferring"),
                                 row("t-declined", "transferring"), row("t-live", "transferring")});
  ASSERT_TRUE(cloud().script(
      "GET", "/api/transfers",
      Json::array({Json{{"status", 200}, {"json", {{"success", true}, {"data", rows}}}}})));
  ASSERT_TRUE(cloud().script(
      "PATCH", "/api/transfers/t-refused/status",
      Json::array({Json{{"status", 403}, {"json", {{"success", false}, {"error", "no"}}}}})));
  // Refused with a successful status: the record is no more closed than above.
  ASSERT_TRUE(cloud().script(
      "PATCH", "/api/transfers/t-declined/status",
      Json::array({Json{{"status", 200}, {"json", {{"success", false}, {"error", "busy"}}}}})));
  auto ctx = std::make_shared<DaemonApiState>(*context());
  ctx->open_transfers = marks;
  testkit::LogCapture log;
  ASSERT_TRUE(run_sync(reconcile(ctx)));
  EXPECT_EQ(log.matching("[TransferMonitor] failure report for t-declined failed: busy").size(),
            1u);

  std::vector<std::string> patched;
  for (const Json& e : requests()) {
    if (e["method"] != "PATCH") continue;
    patched.push_back(e["path"]);
    if (e["path"] == "/api/transfers/t-open/status") {
      const Json body = Json::parse(e["body"].get<std::string>());
      EXPECT_EQ(body["status"], "failed");
      EXPECT_EQ(body["errorMessage"], kInterruptedSendText);
      // A failure report like any other: classified, with the agent that reports it.
      EXPECT_EQ(body["failurePhase"], "local_send_items");
      EXPECT_EQ(body["side"], "sender");
      EXPECT_EQ(body["transport"], "p2p");
      EXPECT_EQ(body["lastError"], kInterruptedSendText);
      EXPECT_TRUE(body["rootCauseCategory"].is_string()) << body;
      EXPECT_TRUE(body["recoverable"].is_boolean()) << body;
      EXPECT_FALSE(body["agentVersion"].get<std::string>().empty());
      EXPECT_EQ(body["platform"], "linux");
    }
  }
  EXPECT_EQ(patched, (std::vector<std::string>{"/api/transfers/t-declined/status",
                                               "/api/transfers/t-open/status",
                                               "/api/transfers/t-refused/status"}));
  EXPECT_EQ(marks->leftovers(), (std::vector<std::string>{"t-declined", "t-refused"}));
  EXPECT_FALSE(std::filesystem::exists(marks->dir() / "t-open"));
  EXPECT_FALSE(std::filesystem::exists(marks->dir() / "t-done"));
  EXPECT_TRUE(std::filesystem::exists(marks->dir() / "t-refused"));
  EXPECT_TRUE(std::filesystem::exists(marks->dir() / "t-declined"));
  EXPECT_TRUE(std::filesystem::exists(marks->dir() / "t-live"));
}

// A 2xx list answer without its "data" (a bare success, or an error text) fails the pass: the
// marks of an earlier run stay for a later pass, nothing is reported or fetched, and the
// active set is not handed on.
TEST_F(TransferMonitorTest, ListAnswerWithoutDataFailsThePass) {
  const Json answers[] = {
      Json{{"success", true}},
      Json{{"success", false}, {"error", "temporarily unavailable"}},
      Json::object(),
  };
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    ASSERT_TRUE(cloud().reset());
    testkit::TempDir dir;
    {
      auto earlier = OpenTransferMarks::load(dir.path());
      ASSERT_TRUE(earlier->open("t-open"));
    }
    auto marks = OpenTransferMarks::load(dir.path());
    ASSERT_TRUE(cloud().script("GET", "/api/transfers",
                               Json::array({Json{{"status", 200}, {"json", answer}}})));
    auto ctx = std::make_shared<DaemonApiState>(*context());
    ctx->open_transfers = marks;
    bool listed = false;
    ctx->active_transfers_listed = [&](std::set<std::string, std::less<>>) { listed = true; };
    testkit::LogCapture log("tarnbeck=debug");
    ASSERT_TRUE(run_sync(reconcile(ctx)));

    const std::vector<std::string> failed = log.matching(
        "[TransferMonitor] reconnect reconcile failed: transfers list decode failed: ");
    EXPECT_EQ(failed.size(), 1u);
    for (const std::string& line : failed) {
      EXPECT_NE(line.find("missing field `data`"), std::string::npos) << line;
    }
    EXPECT_FALSE(listed);
    EXPECT_EQ(marks->leftovers(), (std::vector<std::string>{"t-open"}));
    EXPECT_TRUE(std::filesystem::exists(marks->dir() / "t-open"));
    for (const Json& e : requests()) {
      const std::string path = e["path"];
      EXPECT_TRUE(path.starts_with("/api/transfers?")) << path;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
