// The handler behind a real signaling client connected to the cloud stand-in: the cloud pushes
// more events than the event channel holds while one reaction is held up, and nothing is lost,
// reordered or allowed to take the connection down.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/select.h"
#include "core/signaling/client.h"
#include "core/tasks/cloud_task_handler.h"
#include "core/tasks/share_link_intake.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

constexpr int kEvents = 150;

asio::awaitable<void> guard_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::minutes(1));
  co_await timer.async_wait(asio::use_awaitable);
}

class HandlerOverStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
    auto endpoint = cloud_->register_endpoint();
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    endpoint_ = *endpoint;
  }

  // Leaves nothing running: the connection ends without a reconnect, the closed event channel
  // ends the handler's loop, which closes its reply queue.
  void TearDown() override {
    if (client_) {
      client_->set_auto_reconnect(false);
      (void)cloud_->drop_signaling(endpoint_.id);
    }
    if (events_) events_->close();
    if (handler_done_.valid()) {
      EXPECT_EQ(handler_done_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void start_handler() {
    auto done = std::make_shared<std::promise<void>>();
    handler_done_ = done->get_future();
    asio::co_spawn(io_, run_cloud_task_handler(handler_, events_),
                   [done](std::exception_ptr) { done->set_value(); });
  }

  // Runs |op| on the handler's io_context and returns its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    asio::co_spawn(io_, std::move(op), [&done](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      done.set_value(std::move(value));
    });
    return done.get_future().get();
  }

  // The text messages of one direction and message type, parsed, in order.
  std::vector<json> frames(std::string_view direction, std::string_view type) {
    std::vector<json> out;
    auto all = cloud_->signaling_frames(endpoint_.id);
    EXPECT_TRUE(all);
    for (const auto& f : *all) {
      if (f["direction"] != direction || f["type"] != "text") continue;
      json message = json::parse(f["data"].get<std::string>());
      if (message.value("type", "") == type) out.push_back(std::move(message));
    }
    return out;
  }

  std::unique_ptr<testkit::CloudStandIn> cloud_;
  testkit::CloudStandIn::Endpoint endpoint_;
  testkit::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<signaling::SignalingClient> client_;
  std::shared_ptr<signaling::SignalingEventChannel> events_ =
      signaling::make_signaling_event_channel();
  std::shared_ptr<CloudTaskHandler> handler_;
  std::future<void> handler_done_;
};

// The next cancel of |queue|, or "" when none comes within a minute.
asio::awaitable<std::string> take_cancel(std::shared_ptr<TransferCancelChannel> queue) {
  auto receive = queue->receive();
  auto guard = guard_timer();
  auto first = co_await select(std::move(receive), std::move(guard));
  if (first.index() != 0 || !std::get<0>(first)) co_return std::string();
  co_return *std::get<0>(first);
}

// Cancels go to a queue of one that the test reads only later, so the second cancel holds the
// loop; meanwhile the cloud pushes the rest, among them share-link tasks that each get a reply.
TEST_F(HandlerOverStandIn, PushedEventsArriveInOrderWhileAReactionIsHeld) {
  signaling::SignalingClientOptions options;
  options.server_url = cloud_->base_url();
  options.endpoint_id = endpoint_.id;
  options.token = endpoint_.token;
  options.peer_id = "12D3KooWHandler";
  client_ = signaling::SignalingClient::new_signaling_client(io_.get_executor(), options, events_);

  auto replies = std::make_shared<ReplyQueue>(client_);
  auto cancels = std::make_shared<TransferCancelChannel>(1);
  handler_ = std::make_shared<CloudTaskHandler>(CloudTaskHandler{
      .config_path = dir_ / "config.toml",
      .endpoint_id = endpoint_.id,
      .replies = replies,
      .share_table =
          std::make_shared<HandlerShares>(std::make_shared<UnavailableShareLinkIntake>(replies)),
      .pool = std::make_shared<BlockingPool>(1, 16),
      .gate = EpkGateState(dir_ / "config.toml"),
      .relayed = nullptr,
      .transfer_task_tx = nullptr,
      .transfer_cancel_tx = cancels,
      .connect_event_tx = nullptr,
      .logout_signal = nullptr,
      .manifest_wake = nullptr,
      .heartbeat_wake = nullptr,
      .share_reconcile_tx = nullptr,
  });
  start_handler();
  thread_ = std::thread([this] { io_.run(); });
  ASSERT_TRUE(run(client_->connect_signaling()));
  ASSERT_TRUE(cloud_->wait_signaling(
      {{"endpoint", endpoint_.id}, {"direction", "out"}, {"contains", "\"registered\""}}));

  std::vector<std::string> want_cancels;
  std::vector<std::string> want_errors;
  for (int i = 0; i < kEvents; ++i) {
    const std::string n = std::to_string(i);
    json frame;
    if (i % 2 == 0) {
      frame = {{"type", "transfer-cancel"}, {"transferId", "t-" + n}};
      want_cancels.push_back("t-" + n);
    } else {
      frame = {{"type", "share-link-task"},
               {"stagingId", "stg-" + n},
               {"shareId", "x"},
               {"path", "a.txt"},
               {"isFolder", false},
               {"chunkSize", 1},
               {"fileSize", 1}};
      want_errors.push_back("stg-" + n);
    }
    ASSERT_TRUE(cloud_->signaling_push(endpoint_.id, {{"text", frame.dump()}}));
  }
  // Only what came before the held cancel was answered.
  ASSERT_TRUE(cloud_->wait_signaling(
      {{"endpoint", endpoint_.id}, {"direction", "in"}, {"contains", "\"stg-1\""}}));
  EXPECT_EQ(frames("in", "share-link-error").size(), 1u);

  std::vector<std::string> got_cancels;
  while (got_cancels.size() < want_cancels.size()) {
    std::string id = run(take_cancel(cancels));
    if (id.empty()) break;
    got_cancels.push_back(std::move(id));
  }
  EXPECT_EQ(got_cancels, want_cancels);

  ASSERT_TRUE(
      cloud_->wait_signaling({{"endpoint", endpoint_.id},
                              {"direction", "in"},
                              {"contains", "\"stg-" + std::to_string(kEvents - 1) + "\""}}));
  std::vector<std::string> got_errors;
  for (const json& m : frames("in", "share-link-error")) {
    got_errors.push_back(m["stagingId"]);
    EXPECT_EQ(m["error"], "Share 'x' not found on this endpoint");
  }
  EXPECT_EQ(got_errors, want_errors);

  // One connection all along.
  EXPECT_TRUE(cloud_->signaling_connected(endpoint_.id).value_or(false));
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal);
  int upgrades = 0;
  for (const auto& e : *journal) {
    if (e["path"].get<std::string>().starts_with("/api/signaling/")) ++upgrades;
  }
  EXPECT_EQ(upgrades, 1);
}

}  // namespace
}  // namespace tarnbeck::tasks
