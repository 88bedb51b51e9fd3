#include "apps/endpoint/agent/daemon/shuttle_apply.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async/spawn.h"
#include "core/cloud/sync_ops.h"
#include "core/cloud/test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::agent {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ShuttleRetryDelayTest, DoublesFromFiveSecondsUpToFifteenMinutes) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> table{
      {0, 5}, {1, 5}, {2, 10}, {3, 20}, {8, 640}, {9, 900}, {40, 900}};
  for (auto [attempts, secs] : table) {
    EXPECT_EQ(shuttle_retry_delay(attempts).count(), secs) << attempts;
  }
}

// The applier of endpoint "e2" against the stand-in, whose default pair record names other
// endpoints: every apply it starts fails, which is what the reconcile rules are about.
class ShuttleApplierTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    cloud::testing::StandInTest::SetUp();
    api_ = std::make_shared<const cloud::ApiClient>(
        cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_e2"));
    ShuttleApplierParts parts;
    parts.api = api_;
    parts.endpoint_id = "e2";
    parts.pool = std::make_shared<BlockingPool>(2, 16);
    parts.index_path = dir_ / "idx.sqlite";
    parts.wake = wake_;
    applier_ = ShuttleApplier::create(io_.get_executor(), std::move(parts));
  }

  void publish(std::uint64_t version) {
    auto op = cloud::publish_sync_manifest(*api_, "p7", "e1", version, "k", std::nullopt);
    auto done = testkit::run_sync(std::move(op));
    ASSERT_TRUE(done);
  }
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& e : requests()) {
      if (e.value("method", "") == method && e.value("path", "").rfind(std::string(path), 0) == 0) {
        ++n;
      }
    }
    return n;
  }
  // One reconcile, run until it has ended: it has listed the pending manifests and started or
  // skipped their applies.
  void reconcile() {
    auto ended = std::make_shared<bool>(false);
    auto once = [](std::shared_ptr<ShuttleApplier> applier,
                   std::shared_ptr<bool> done) -> asio::awaitable<void> {
      co_await applier->reconcile();
      *done = true;
    };
    spawn_detached(io_.get_executor(), once(applier_, ended), "reconcile");
    run_until([&] { return *ended; });
  }
  void run_for(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  // Runs the loop until |reached| holds; bounded only so that a fault ends the test.
  template <class Pred>
  void run_until(Pred reached) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < limit) run_for(20ms);
  }

  testkit::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<const cloud::ApiClient> api_;
  std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
  std::shared_ptr<ShuttleApplier> applier_;
};

TEST_F(ShuttleApplierTest, InFlightKeysAreSkippedAndBackOffYieldsToANewerVersion) {
  publish(1);
  testkit::LogCapture logs;
  ASSERT_TRUE(cloud().script("GET", "/api/sync/pairs/p7", {{{"delay", 1.5}, {"status", 503}}}));
  reconcile();
  // The reconcile is the daemon's own: its lines carry the daemon's module path.
  EXPECT_EQ(
      logs.matching("tarnbeck_agent::daemon: [ShuttleSignal] Dispatched 1 pending manifest(s)")
          .size(),
      1u);
  reconcile();  // the apply of p7/e1 is still waiting for its pair record
  EXPECT_EQ(logs.matching("Dispatched").size(), 1u) << "an in-flight key is skipped silently";
  const std::string failed = "[ShuttleSignal] Apply failed for p7/e1 (attempt 1, retrying in 5s)";
  run_until([&] { return !logs.matching(failed).empty(); });
  EXPECT_EQ(logs.matching(failed).size(), 1u);
  const std::size_t pair_reads = count("GET", "/api/sync/pairs/p7");
  reconcile();  // the same version waits out its back-off
  EXPECT_EQ(count("GET", "/api/sync/pairs/p7"), pair_reads);
  publish(2);
  reconcile();  // a newer version goes at once
  run_until([&] { return count("GET", "/api/sync/pairs/p7") > pair_reads; });
  EXPECT_EQ(count("GET", "/api/sync/pairs/p7"), pair_reads + 1);
  EXPECT_EQ(logs.matching("Dispatched 1 pending manifest(s)").size(), 2u);
}

// A listing the cloud refuses fails the reconcile with the cloud's reason and a retry; a
// successful answer without a list has nothing pending; an honest list is dispatched.
TEST_F(ShuttleApplierTest, ARefusedListingFailsWithTheCloudsReason) {
  publish(1);
  struct Row {
    nlohmann::json answer;  // null: the stand-in's own
    std::string failed;     // the reconcile's failure line; empty: none
    std::size_t dispatched;
  };
  const Row rows[] = {
      {{{"status", 400}, {"json", {{"success", false}, {"error", "endpoint is revoked"}}}},
       "[ShuttleSignal] Reconcile failed (retrying in 30s): endpoint is revoked",
       0},
      {{{"status", 200}, {"json", {{"success", true}}}}, "", 0},
      {nullptr, "", 1},
  };
  for (const Row& row : rows) {
    if (!row.answer.is_null()) {
      ASSERT_TRUE(cloud().script("GET", "/api/sync/manifests/pending",
                                 nlohmann::json::array({row.answer})));
    }
    testkit::LogCapture logs;
    bool done = false;
    asio::co_spawn(io_, applier_->reconcile(), [&](std::exception_ptr) { done = true; });
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    ASSERT_TRUE(done) << row.answer;
    EXPECT_EQ(logs.matching("Reconcile failed").size(), row.failed.empty() ? 0u : 1u) << row.answer;
    if (!row.failed.empty()) {
      EXPECT_EQ(logs.matching(row.failed).size(), 1u) << row.answer;
    }
    EXPECT_EQ(logs.matching("Dispatched 1 pending manifest(s)").size(), row.dispatched)
        << row.answer;
    // The dispatched apply (which fails here, see above) ends before the loop goes away.
    while (row.dispatched > 0 && logs.matching("Apply failed for p7/e1").empty() &&
           io_.run_one() > 0) {
    }
  }
}

TEST_F(ShuttleApplierTest, WakeUpsDuringABusyReconcileCollapseIntoOne) {
  ASSERT_TRUE(cloud().script("GET", "/api/sync/manifests/pending",
                             {{{"delay", 1.0},
                               {"status", 200},
                               {"json", {{"success", true}, {"data", nlohmann::json::array()}}}}}));
  auto loop = applier_->start();
  wake_->notify_one();
  // The first reconcile is waiting for its listing.
  run_until([&] { return count("GET", "/api/sync/manifests/pending") == 1; });
  wake_->notify_one();
  wake_->notify_one();
  run_until([&] { return count("GET", "/api/sync/manifests/pending") >= 2; });
  run_for(1000ms);  // time for a third listing, were the two wake-ups not collapsed
  EXPECT_EQ(count("GET", "/api/sync/manifests/pending"), 2u);
  loop.abort();
  run_for(100ms);
}

}  // namespace
}  // namespace tarnbeck::agent
