// The reconcile pass against the cloud stand-in: which progress requests it sends for the rows
// of the cloud's active-transfer list.
#include "apps/endpoint/agent/pipe/transfer_monitor.h"

#include <gtest/gtest.h>

#include <set>

#include "core/cloud/test_support.h"

namespace tarnbeck::agent::pipe {
namespace {

using cloud::testing::run_sync;
using Json = nlohmann::json;

boost::asio::awaitable<bool> reconcile(std::shared_ptr<const DaemonApiContext> context) {
  co_await reconcile_active_transfers(std::move(context));
  co_return true;
}

class TransferMonitorTest : public cloud::testing::StandInTest {
 protected:
  std::shared_ptr<const DaemonApiContext> context() {
    auto ctx = std::make_shared<DaemonApiContext>();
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

}  // namespace
}  // namespace tarnbeck::agent::pipe
