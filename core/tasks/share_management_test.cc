// The share-management commands: status and sync-shares answers over a NAS rooted in a test
// folder, the payload checks, and the hand-over to the worker's queue with every way the
// worker's answer can fail to come.
#include "core/tasks/share_management.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::run_sync;

void write_file_share_management(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

json refused_share_management(const std::string& text,
                              std::optional<std::string> code = std::nullopt) {
  json j = {{"error", text}, {"success", false}};
  if (code) j["code"] = *code;
  return j;
}

json sync_payload(json shares) { return json{{"shares", std::move(shares)}}; }

class ShareManagementTest : public ::testing::Test {
 protected:
  ShareManagementTest() {
    ctx_.config_path = dir_ / "config" / "config.toml";
    ctx_.machine_root = dir_ / "machine";
    ctx_.pool = std::make_shared<BlockingPool>(1, 16);
    fs::create_directories(ctx_.machine_root);
  }
  void make_nas() { write_file_share_management(ctx_.machine_root / "proc" / "syno_platform", ""); }
  void write_config(const std::string& text) {
    write_file_share_management(*ctx_.config_path, text);
  }
  void enable() {
    make_nas();
    write_config("[shares]\nauto_authorize = true\n");
  }

  json status() { return run_sync(share_management_status(ctx_)); }
  json sync(std::optional<json> payload) {
    return run_sync(reconcile_cloud_shares(ctx_, std::move(payload)));
  }

  // Runs sync-shares with |payload| while |worker| serves the queue; returns the answer.
  json sync_with_worker(json payload, std::function<void(ShareReconcileRequest&)> worker) {
    auto queue = std::make_shared<ShareReconcileQueue>(kShareReconcileQueueCapacity);
    ctx_.share_reconcile_tx = queue;
    asio::io_context io;
    std::optional<json> answer;
    auto ask = [](ShareManagementTest* self, json p,
                  std::optional<json>* out) -> asio::awaitable<void> {
      *out = co_await reconcile_cloud_shares(self->ctx_, std::move(p));
    };
    auto serve = [](std::shared_ptr<ShareReconcileQueue> q,
                    std::function<void(ShareReconcileRequest&)>* w) -> asio::awaitable<void> {
      auto next = co_await q->receive();
      if (next) (*w)(*next);
    };
    spawn_detached(io.get_executor(), ask(this, std::move(payload), &answer), "ask");
    spawn_detached(io.get_executor(), serve(queue, &worker), "serve");
    io.run();
    return answer.value_or(json());
  }

  testkit::TempDir dir_;
  ShareManagementContext ctx_;
};

TEST_F(ShareManagementTest, StatusAnswers) {
  // Not a NAS: the configuration is not even read.
  write_config("not toml [");
  EXPECT_EQ(status().dump(), R"({"data":{"enabled":false,"supported":false},"success":true})");
  make_nas();
  EXPECT_EQ(status()["error"].get<std::string>().rfind("Failed to load endpoint config: ", 0), 0u);
  write_config("");
  EXPECT_EQ(status().dump(), R"({"data":{"enabled":false,"supported":true},"success":true})");
  write_config("[shares]\nauto_authorize = true\n");
  EXPECT_EQ(status().dump(), R"({"data":{"enabled":true,"supported":true},"success":true})");
  ctx_.config_path.reset();
  EXPECT_EQ(status(), refused_share_management("Endpoint config path is unavailable"));
}

TEST_F(ShareManagementTest, SyncSharesRefusalsInCheckOrder) {
  const json good = sync_payload(json::array());
  EXPECT_EQ(sync(good)["error"].get<std::string>().rfind("Failed to load endpoint config: ", 0),
            0u);
  write_config("");
  EXPECT_EQ(sync(good),
            refused_share_management("Cloud share management is only supported on NAS endpoints",
                                     "CLOUD_SHARE_MANAGEMENT_UNSUPPORTED"));
  make_nas();
  EXPECT_EQ(sync(good),
            refused_share_management("Cloud share management is disabled on this endpoint",
                                     "CLOUD_SHARE_MANAGEMENT_DISABLED"));
  write_config("[shares]\nauto_authorize = false\n");
  EXPECT_EQ(sync(good)["code"], "CLOUD_SHARE_MANAGEMENT_DISABLED");
  write_config("[shares]\nauto_authorize = true\n");
  EXPECT_EQ(sync(good), refused_share_management("Share reconciliation service is unavailable"));
  // The payload is read first, then the configuration path.
  ctx_.config_path.reset();
  EXPECT_EQ(sync(good), refused_share_management("Endpoint config path is unavailable"));
  EXPECT_EQ(sync(std::nullopt),
            refused_share_management("Missing or invalid shares array in payload"));
}

TEST_F(ShareManagementTest, PayloadsThatAreRefused) {
  enable();
  const std::vector<std::optional<json>> payloads = {
      std::nullopt,
      json("shares"),
      json::object(),
      json{{"shares", json::object()}},
      sync_payload({{{"name", "n"}}}),
      sync_payload({{{"localPath", "/p"}}}),
      sync_payload({{{"name", 1}, {"localPath", "/p"}}}),
      sync_payload({{{"id", 5}, {"name", "n"}, {"localPath", "/p"}}}),
      sync_payload({json::array({nullptr, "n"})}),
      sync_payload({json::array({nullptr, "n", "/p", "x"})}),
      sync_payload({{{"name", "n"}, {"localPath", "/p"}}, 3}),
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p ? p->dump() : "absent");
    EXPECT_EQ(sync(p), refused_share_management("Missing or invalid shares array in payload"));
  }
}

TEST_F(ShareManagementTest, TheWorkerGetsTheEntriesAndItsAnswerIsPassedOn) {
  enable();
  std::vector<ShareReconcileEntry> seen;
  json answer = sync_with_worker(
      sync_payload({{{"id", nullptr}, {"name", "A"}, {"localPath", "/a"}, {"extra", 1}},
                    json::array({"s2", "B", "/b"})}),
      [&](ShareReconcileRequest& r) {
        seen = r.entries;
        r.reply.send(ShareReconcileResult::success({{"s1", "A", "/a"}, {"s2", "B", "/b"}}));
      });
  EXPECT_EQ(seen, (std::vector<ShareReconcileEntry>{{std::nullopt, "A", "/a"}, {"s2", "B", "/b"}}));
  EXPECT_EQ(answer.dump(), R"({"shares":[{"id":"s1","localPath":"/a","name":"A"},)"
                           R"({"id":"s2","localPath":"/b","name":"B"}],"success":true})");
}

TEST_F(ShareManagementTest, WhenNoAnswerComes) {
  enable();
  EXPECT_EQ(
      sync_with_worker(sync_payload(json::array()),
                       [](ShareReconcileRequest& r) {
                         r.reply.send(ShareReconcileResult::failure("Share name cannot be empty"));
                       }),
      refused_share_management("Share name cannot be empty"));
  EXPECT_EQ(
      sync_with_worker(sync_payload(json::array()),
                       [](ShareReconcileRequest& r) { r.reply = ShareReconcileReply(); }),
      refused_share_management("Share reconciliation service did not acknowledge the request"));
  // A worker that keeps the request and never answers: the wait ends.
  ctx_.reconcile_wait = std::chrono::milliseconds(20);
  std::optional<ShareReconcileRequest> kept;
  EXPECT_EQ(
      sync_with_worker(sync_payload(json::array()),
                       [&](ShareReconcileRequest& r) { kept = std::move(r); }),
      refused_share_management("Share reconciliation timed out", "SHARE_RECONCILIATION_TIMEOUT"));
  // A stopped worker: the queue is closed and the request is refused at once.
  auto queue = std::make_shared<ShareReconcileQueue>(kShareReconcileQueueCapacity);
  queue->close();
  ctx_.share_reconcile_tx = queue;
  ctx_.reconcile_wait = std::chrono::hours(1);
  EXPECT_EQ(sync(sync_payload(json::array())),
            refused_share_management("Share reconciliation service stopped"));
}

// A configuration load whose job throws is answered as a load failure by both commands.
TEST_F(ShareManagementTest, AConfigLoadThatThrowsIsALoadFailure) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  enable();
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "share management config load") throw std::runtime_error("injected");
  });
  const json refusal =
      refused_share_management("Failed to load endpoint config: config load task failed: injected");
  EXPECT_EQ(status(), refusal);
  EXPECT_EQ(sync(sync_payload(json::array())), refusal);
}

}  // namespace
}  // namespace tarnbeck::tasks
