// The shares reconciliation worker: one request at a time, in order, results to each requester,
// and its end when the queue closes; deleting the shares a failed run created from the cloud.
#include "apps/endpoint/agent/daemon/shares_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async/spawn.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/test_support.h"
#include "core/tasks/share_reconciliation.h"
#include "testing/log_capture.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;
using cloud::testing::run_sync;

struct Trace {
  int running = 0;
  int max_running = 0;
  std::vector<std::string> order;
};

asio::awaitable<ShareReconcileResult> slow_routine(Trace* trace,
                                                   std::vector<ShareReconcileEntry> entries) {
  ++trace->running;
  trace->max_running = std::max(trace->max_running, trace->running);
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
  trace->order.push_back(entries.at(0).id.value_or(""));
  --trace->running;
  std::vector<signaling::SharesChangedEntry> kept;
  for (auto& e : entries) kept.push_back({e.id.value_or(""), e.name, e.local_path});
  co_return ShareReconcileResult::success(std::move(kept));
}

asio::awaitable<void> requester(std::shared_ptr<ShareReconcileQueue> queue, std::string id,
                                std::vector<std::string>* answers, bool wait_for_answer) {
  ShareReconcileRequest request;
  request.entries = {ShareReconcileEntry{id, "n", "/p"}};
  auto [slot, reply] = tasks::new_share_reconcile_reply();
  request.reply = std::move(reply);
  co_await queue->async_send(std::move(request), asio::use_awaitable);
  if (!wait_for_answer) co_return;
  auto got = co_await slot->receive();
  answers->push_back(got ? got->shares.at(0).id : std::string("error"));
}

TEST(SharesWorkerTest, SerialInOrderAndStopsWhenClosed) {
  testkit::LogCapture log;
  asio::io_context io;
  auto queue = std::make_shared<ShareReconcileQueue>(kShareReconcileQueueCapacity);
  Trace trace;
  std::vector<std::string> answers;
  ShareReconcileRoutine routine = [&trace](std::vector<ShareReconcileEntry> entries) {
    return slow_routine(&trace, std::move(entries));
  };
  bool stopped = false;
  asio::co_spawn(io, run_shares_reconciliation(queue, routine),
                 [&](std::exception_ptr) { stopped = true; });
  spawn_detached(io.get_executor(), requester(queue, "a", &answers, true), "requester a");
  spawn_detached(io.get_executor(), requester(queue, "gone", &answers, false), "requester gone");
  spawn_detached(io.get_executor(), requester(queue, "b", &answers, true), "requester b");
  asio::steady_timer closer(io, std::chrono::milliseconds(200));
  closer.async_wait([&](auto) { queue->close(); });
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(trace.max_running, 1);
  EXPECT_EQ(trace.order, (std::vector<std::string>{"a", "gone", "b"}));  // the gone one still ran
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.matching("[Shares] Cloud reconciliation worker stopped").size(), 1u);
}

asio::awaitable<int> delete_all(cloud::ApiClient client, std::vector<std::string> ids) {
  co_await tasks::delete_created_shares(std::move(client), std::move(ids));
  co_return 0;
}

class DeleteSharesTest : public cloud::testing::StandInTest {};

TEST_F(DeleteSharesTest, TriesEveryIdInOrder) {
  auto client = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  auto made =
      run_sync(cloud::create_share(client, "ep-1", "A", "/a", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(made && made->payload());
  const std::string real = made->payload()->id;
  run_sync(delete_all(client, {"missing-1", real, "missing-2"}));
  std::vector<std::string> paths;
  for (auto& e : requests()) {
    if (e["method"] == "DELETE") paths.push_back(e["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/shares/missing-1", "/api/shares/" + real,
                                             "/api/shares/missing-2"}));
  run_sync(delete_all(client, {}));
}

}  // namespace
}  // namespace tarnbeck::agent
