#include "core/tasks/cloud_task_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/tasks/relayed_requests.h"
#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace asio = boost::asio;
namespace ev = signaling::events;
using json = nlohmann::json;
using testing::OrgKey;
using testing::RecordingSender;
using testing::run_sync;

cloud::TransferTask transfer_task(std::string id, std::string role = "", std::string file = "") {
  cloud::TransferTask task;
  task.transfer_id = std::move(id);
  task.role = std::move(role);
  task.file_name = std::move(file);
  return task;
}

// Records the tasks handed on and the replays asked for.
class RecordingIntake final : public ShareLinkIntake {
 public:
  asio::awaitable<void> accept_share_link_task(
      signaling::ShareLinkUploadRequest task, std::string share_path,
      std::shared_ptr<const platform::AccountAccess>) override {
    accepted.push_back(task.staging_id + " -> " + share_path);
    co_return;
  }
  asio::awaitable<void> replay_pending_share_link_uploads(RegisteredShares) override { co_return; }
  std::vector<std::string> accepted;
};

signaling::ShareLinkUploadRequest share_link_task(std::string staging, std::string share) {
  signaling::ShareLinkUploadRequest task;
  task.staging_id = std::move(staging);
  task.share_id = std::move(share);
  task.path = "docs/a.txt";
  return task;
}

json share_link_error(const std::string& staging, const std::string& text) {
  return {{"type", "share-link-error"}, {"stagingId", staging}, {"error", text}};
}

json fileops_response(const std::string& id, json data) {
  return {{"type", "fileops-response"}, {"requestId", id}, {"data", std::move(data)}};
}

json refused(const std::string& text) { return {{"error", text}, {"success", false}}; }

class CloudTaskHandlerTest : public ::testing::Test {
 public:
  CloudTaskHandlerTest() {
    std::filesystem::create_directories(share_root());
    h_.config_path = dir_ / "config.toml";
    h_.endpoint_id = "ep-1";
    h_.gate = EpkGateState(dir_ / "config.toml");
    h_.share_table = std::make_shared<HandlerShares>(intake_);
    h_.pool = std::make_shared<BlockingPool>(1, 16);
    h_.relayed = std::make_shared<NoRelayedRequests>(relay_replies_);
    h_.transfer_task_tx = std::make_shared<TransferTaskChannel>(4);
    h_.transfer_cancel_tx = std::make_shared<TransferCancelChannel>(4);
    h_.connect_event_tx = std::make_shared<signaling::SignalingEventChannel>(4);
    h_.logout_signal = std::make_shared<Notify>();
    h_.manifest_wake = std::make_shared<Notify>();
    h_.heartbeat_wake = std::make_shared<Notify>();
    run_sync(h_.share_table->register_share_and_replay("s1", "Docs", share_root().string()));
  }

  std::filesystem::path share_root() const { return dir_ / "share"; }

  // Runs one reaction and returns what it sent to the cloud, parsed, in order.
  std::vector<json> react(signaling::SignalingEvent event) {
    auto connection = std::make_shared<RecordingSender>();
    h_.replies = std::make_shared<ReplyQueue>(connection);
    for (auto* wake : {&h_.logout_signal, &h_.manifest_wake, &h_.heartbeat_wake}) {
      if (*wake) *wake = std::make_shared<Notify>();  // each reaction starts without permits
    }
    run_sync(handle_signaling_event(h_, std::move(event)));
    h_.replies->close();
    run_sync(h_.replies->drain());
    std::vector<json> out;
    for (const std::string& text : connection->sent()) out.push_back(json::parse(text));
    return out;
  }

  testkit::TempDir dir_;
  std::shared_ptr<RecordingIntake> intake_ = std::make_shared<RecordingIntake>();
  std::shared_ptr<ReplyQueue> relay_replies_ =
      std::make_shared<ReplyQueue>(std::make_shared<RecordingSender>());
  CloudTaskHandler h_;
};

TEST_F(CloudTaskHandlerTest, EachPushHasItsEffectAndLogLine) {
  struct Case {
    const char* name;
    signaling::SignalingEvent event;
    std::string log;
    std::vector<json> sent;
    std::function<void(CloudTaskHandlerTest&)> effect;
  };
  ev::ConnectRequest connect{"r1", "ep-2", "12D3Koo", {"/ip4/1.2.3.4/tcp/5"}, std::nullopt};
  Case cases[] = {
      {"cancel",
       ev::TransferCancel{"t1"},
       "[Agent] Received transfer cancel: t1",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_EQ(t.h_.transfer_cancel_tx->try_receive(), std::optional<std::string>("t1"));
       }},
      {"transfer task",
       ev::TransferTask{transfer_task("t2", "sender", "a.bin")},
       "[Agent] Received transfer task: t2 (role: sender, file: a.bin)",
       {},
       [](CloudTaskHandlerTest& t) {
         auto task = t.h_.transfer_task_tx->try_receive();
         ASSERT_TRUE(task);
         EXPECT_EQ(task->transfer_id, "t2");
       }},
      {"force logout",
       ev::ForceLogout{},
       "[Agent] Force-logout received from cloud — shutting down",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_TRUE(t.h_.logout_signal->has_permit());
         EXPECT_FALSE(t.h_.heartbeat_wake->has_permit());
       }},
      {"shares changed",
       ev::SharesChanged{{{"s1", "Docs", "/a"}, {"s2", "Pics", "/b"}}},
       "[Agent] Shares changed hint received (2 entries) — waking authoritative heartbeat",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_TRUE(t.h_.heartbeat_wake->has_permit());
         EXPECT_FALSE(t.h_.manifest_wake->has_permit());
       }},
      {"registered",
       ev::Registered{},
       "[Agent] Agent registered with signaling server",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_TRUE(t.h_.heartbeat_wake->has_permit());
         EXPECT_TRUE(t.h_.manifest_wake->has_permit());
       }},
      {"manifest updated",
       ev::SyncManifestUpdated{"p1", "ep-2", 7, "k"},
       "[Agent] sync-manifest-updated push: pair=p1 peer=ep-2 v=7 — reconciling manifest",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_TRUE(t.h_.manifest_wake->has_permit());
         EXPECT_FALSE(t.h_.heartbeat_wake->has_permit());
       }},
      {"connect request",
       connect,
       "",
       {},
       [connect](CloudTaskHandlerTest& t) {
         EXPECT_EQ(t.h_.connect_event_tx->try_receive(),
                   std::optional<signaling::SignalingEvent>(connect));
       }},
      {"unknown share",
       ev::ShareLinkTask{share_link_task("stg-1", "x")},
       "[Agent] Share not found for share-link task: shareId=x",
       {share_link_error("stg-1", "Share 'x' not found on this endpoint")},
       [](CloudTaskHandlerTest& t) { EXPECT_TRUE(t.intake_->accepted.empty()); }},
      {"known share",
       ev::ShareLinkTask{share_link_task("stg-2", "s1")},
       "[Agent] Received share-link upload task via signaling: stagingId=stg-2",
       {},
       [](CloudTaskHandlerTest& t) {
         EXPECT_EQ(t.intake_->accepted,
                   std::vector<std::string>{"stg-2 -> " + t.share_root().string()});
       }},
      {"legacy mkdir",
       ev::FileopsRequest{"f1", {{"operation", "mkdir"}, {"shareId", "s1"}, {"path", "made"}}},
       "[Agent] Fileops request f1 handled",
       {fileops_response("f1", {{"success", true}})},
       [](CloudTaskHandlerTest& t) {
         EXPECT_TRUE(std::filesystem::is_directory(t.share_root() / "made"));
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    EXPECT_EQ(react(c.event), c.sent);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.matching(c.log).size(), 1u) << c.log;
    }
    c.effect(*this);
  }
}

TEST_F(CloudTaskHandlerTest, LegacyFileopsThatDoNotReadAreAnsweredAndLogged) {
  for (json request : {json{{"operation", "explode"}}, json("text"), json{{"shareId", "s1"}}}) {
    SCOPED_TRACE(request.dump());
    testkit::LogCapture logs;
    std::vector<json> sent = react(ev::FileopsRequest{"f9", request});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "fileops-response");
    EXPECT_EQ(sent[0]["data"]["success"], false);
    EXPECT_EQ(sent[0]["data"]["error"].get<std::string>().rfind("Invalid fileops request: ", 0),
              0u);
    EXPECT_EQ(logs.matching("[Agent] Fileops request f9 handled").size(), 1u);
  }
}

TEST_F(CloudTaskHandlerTest, UnwiredMembersLogAndDrop) {
  h_.transfer_task_tx = nullptr;
  h_.transfer_cancel_tx = nullptr;
  h_.connect_event_tx = nullptr;
  h_.heartbeat_wake = nullptr;
  h_.manifest_wake = nullptr;
  h_.logout_signal = nullptr;
  testkit::LogCapture logs;
  EXPECT_TRUE(react(ev::TransferTask{transfer_task("t3")}).empty());
  EXPECT_TRUE(react(ev::TransferCancel{"t4"}).empty());
  EXPECT_TRUE(react(ev::Registered{}).empty());
  EXPECT_TRUE(react(ev::ForceLogout{}).empty());
  EXPECT_TRUE(react(ev::SharesChanged{}).empty());
  h_.config_path = std::nullopt;
  EXPECT_TRUE(react(ev::EpkRotate{"k", "f", "s", 1}).empty());
  EXPECT_EQ(logs.matching("[EPK] Cannot process rotation: config_path not set").size(), 1u);
  EXPECT_EQ(logs.matching("[Agent] No transfer task channel configured, ignoring task").size(), 1u);
  EXPECT_EQ(logs.matching("[Agent] Received transfer cancel: t4").size(), 1u);
  EXPECT_TRUE(logs.matching("Failed to forward").empty());
  EXPECT_EQ(
      logs.matching("[Agent] No heartbeat wake channel configured; relying on heartbeat fallback")
          .size(),
      1u);
}

TEST_F(CloudTaskHandlerTest, ClosedForwardingChannelsAreReportedAndTheNextEventRuns) {
  h_.transfer_task_tx->close();
  h_.transfer_cancel_tx->close();
  testkit::LogCapture logs;
  react(ev::TransferTask{transfer_task("t5")});
  react(ev::TransferCancel{"t6"});
  EXPECT_EQ(logs.matching("[Agent] Failed to forward transfer task: ").size(), 1u);
  EXPECT_EQ(logs.matching("[Agent] Failed to forward transfer cancel: ").size(), 1u);
}

TEST_F(CloudTaskHandlerTest, EndpointRequestsGetOneAnswerWithoutRunning) {
  auto connection = std::make_shared<RecordingSender>();
  h_.relayed = std::make_shared<NoRelayedRequests>(connection);
  react(ev::EndpointRequest{"e1",
                            "/tarnbeck/fileops/1.0.0",
                            {{"operation", "mkdir"}, {"shareId", "s1"}, {"path", "relayed"}},
                            std::nullopt});
  ASSERT_EQ(connection->sent().size(), 1u);
  EXPECT_EQ(json::parse(connection->sent()[0]),
            (json{{"type", "endpoint-response"},
                  {"requestId", "e1"},
                  {"response", refused("Unknown protocol: /tarnbeck/fileops/1.0.0")}}));
  EXPECT_FALSE(std::filesystem::exists(share_root() / "relayed"));
}

// The key-pinning state decides whether a share-link task reaches the intake and a legacy file
// operation runs.
TEST_F(CloudTaskHandlerTest, KeyPinningStateGatesShareLinkTasksAndLegacyFileops) {
  OrgKey org(7);
  OrgKey other(9);
  enum class Auth { kNone, kValid, kOtherKey };
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool required, pending;
    bool endpoint_known;
    Auth auth;
    std::string share_link_refusal;  // empty: the intake takes the task
    std::string fileops_refusal;     // empty: the operation runs
  };
  const std::string missing =
      "EPK_TASK_AUTH_REQUIRED: share-link task is missing TarnSignet authorization";
  const Case cases[] = {
      {"nothing pinned", std::nullopt, false, false, true, Auth::kNone, "", ""},
      {"pinned, no authorisation", org.public_b64(), false, false, true, Auth::kNone, missing,
       "TarnSignet signature required"},
      {"pinned, authorised", org.public_b64(), false, false, true, Auth::kValid, "",
       "TarnSignet signature required"},
      {"pinned, signed by another key", org.public_b64(), false, false, true, Auth::kOtherKey,
       std::string(kEpkTaskAuthInvalidText), "TarnSignet signature required"},
      {"pinned, endpoint unknown", org.public_b64(), false, false, false, Auth::kValid,
       "EPK_TASK_AUTH_UNAVAILABLE: endpoint identity is unavailable",
       "TarnSignet signature required"},
      {"pending accept", org.public_b64(), true, true, true, Auth::kValid,
       std::string(kEpkPendingAcceptText), std::string(kEpkPendingAcceptText)},
      {"invalid key", "not a key", false, false, true, Auth::kValid,
       std::string(kEpkInvalidConfigurationText), std::string(kEpkInvalidConfigurationText)},
      {"required, nothing pinned", std::nullopt, true, false, true, Auth::kNone,
       std::string(kEpkNotAcceptedText), std::string(kEpkNotAcceptedText)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    run_sync(h_.gate.update_epk_verifier(c.key));
    run_sync(h_.gate.set_epk_required(c.required));
    run_sync(h_.gate.set_epk_pending_accept(c.pending));
    run_sync(h_.gate.set_epk_org_id(std::string("org-1")));
    h_.endpoint_id = c.endpoint_known ? std::optional<std::string>("ep-1") : std::nullopt;
    intake_->accepted.clear();

    const std::string staging = "stg-" + std::to_string(n);
    signaling::ShareLinkUploadRequest task = share_link_task(staging, "s1");
    crypto::EpkTaskView view{
        1,
        "org-1",
        "share-link",
        staging,
        1,
        json{{"endpoint", "ep-1"}, {"shareId", "s1"}, {"path", "docs/a.txt"}, {"isFolder", false}}};
    if (c.auth == Auth::kValid) task.epk_task_auth = org.authorise(view);
    if (c.auth == Auth::kOtherKey) task.epk_task_auth = other.authorise(view);

    testkit::LogCapture logs;
    std::vector<json> sent = react(ev::ShareLinkTask{task});
    if (c.share_link_refusal.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(intake_->accepted.size(), 1u);
    } else {
      EXPECT_EQ(sent, std::vector<json>{share_link_error(staging, c.share_link_refusal)});
      EXPECT_TRUE(intake_->accepted.empty());
    }

    const std::string folder = "dir-" + std::to_string(n);
    sent = react(ev::FileopsRequest{"f" + std::to_string(n),
                                    {{"operation", "mkdir"}, {"shareId", "s1"}, {"path", folder}}});
    ASSERT_EQ(sent.size(), 1u);
    if (c.fileops_refusal.empty()) {
      EXPECT_EQ(sent[0]["data"], (json{{"success", true}}));
      EXPECT_TRUE(std::filesystem::is_directory(share_root() / folder));
    } else {
      EXPECT_EQ(sent[0], fileops_response("f" + std::to_string(n), refused(c.fileops_refusal)));
      EXPECT_FALSE(std::filesystem::exists(share_root() / folder));
    }
    for (const std::string& line : logs.lines()) {
      EXPECT_EQ(line.find(org.public_b64()), std::string::npos) << line;
    }
  }
}

// Holds every message back until released, as a connection whose outbound queue is full.
class HeldConnection final : public signaling::SignalingSender {
 public:
  asio::awaitable<Result<void>> send_message(signaling::SignalingMessage message) override {
    if (held) {
      (void)co_await release.wait();
      held = false;
    }
    sent.push_back(signaling::signaling_message_to_text(message));
    co_return ok();
  }
  bool held = true;
  Notify release;
  std::vector<std::string> sent;
};

asio::awaitable<void> push_all(std::shared_ptr<signaling::SignalingEventChannel> events,
                               std::vector<signaling::SignalingEvent> batch, bool* done) {
  for (signaling::SignalingEvent& event : batch) {
    auto [ec] = co_await events->async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  *done = true;
}

// A held-up reaction and a stalled connection: the events wait in the channel, none is lost,
// they run in order, and the replies queue up without holding the loop.
TEST_F(CloudTaskHandlerTest, LoopKeepsOrderThroughAHeldReactionAndAStalledConnection) {
  auto connection = std::make_shared<HeldConnection>();
  h_.replies = std::make_shared<ReplyQueue>(connection);
  h_.transfer_task_tx = std::make_shared<TransferTaskChannel>(1);
  h_.transfer_cancel_tx = std::make_shared<TransferCancelChannel>(200);
  auto handler = std::make_shared<CloudTaskHandler>(h_);
  auto events = signaling::make_signaling_event_channel();

  std::vector<signaling::SignalingEvent> batch;
  std::vector<std::string> cancels;
  std::vector<std::string> replies;
  batch.push_back(ev::TransferTask{transfer_task("t0")});
  batch.push_back(ev::TransferTask{transfer_task("t1")});
  for (int i = 2; i < 149; ++i) {
    const std::string id = std::to_string(i);
    if (i % 2 == 0) {
      batch.push_back(ev::TransferCancel{"c" + id});
      cancels.push_back("c" + id);
    } else {
      batch.push_back(ev::ShareLinkTask{share_link_task("stg-" + id, "x")});
      replies.push_back(signaling::signaling_message_to_text(
          signaling::msg::ShareLinkError{"stg-" + id, "Share 'x' not found on this endpoint"}));
    }
  }
  batch.push_back(ev::ForceLogout{});

  testkit::LogCapture logs;
  asio::io_context io;
  bool pushed_all = false;
  spawn_detached(io.get_executor(), run_cloud_task_handler(handler, events), "handler");
  spawn_detached(io.get_executor(), push_all(events, std::move(batch), &pushed_all), "pusher");
  io.poll();

  // t1 waits for room: nothing after it ran, and the pushing side is held back.
  EXPECT_FALSE(pushed_all);
  EXPECT_FALSE(h_.transfer_cancel_tx->try_receive());
  auto t0 = h_.transfer_task_tx->try_receive();
  ASSERT_TRUE(t0);
  EXPECT_EQ(t0->transfer_id, "t0");
  io.poll();

  // Released: every event ran while the connection still holds the first reply.
  EXPECT_TRUE(pushed_all);
  EXPECT_TRUE(h_.logout_signal->has_permit());
  EXPECT_EQ(h_.transfer_task_tx->try_receive()->transfer_id, "t1");
  std::vector<std::string> forwarded;
  while (auto id = h_.transfer_cancel_tx->try_receive()) forwarded.push_back(*id);
  EXPECT_EQ(forwarded, cancels);
  EXPECT_TRUE(connection->sent.empty());

  connection->release.notify_one();
  io.poll();
  EXPECT_EQ(connection->sent, replies);

  events->close();
  io.poll();
  EXPECT_EQ(logs.matching("[Agent] Handler stopped").size(), 1u);
  signaling::SignalingMessage late = signaling::msg::Pong{};
  EXPECT_FALSE(testkit::run_sync(h_.replies->send_message(std::move(late))));
}

// A blocking job of a reaction that throws is answered as that request's refusal, and the loop
// goes on with the next event instead of ending with the exception.
TEST_F(CloudTaskHandlerTest, AJobThatThrowsIsAnsweredAndTheLoopGoesOn) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "legacy fileops request" || label == "Browse request task failed") {
      throw std::runtime_error("injected");
    }
  });
  auto connection = std::make_shared<RecordingSender>();
  h_.replies = std::make_shared<ReplyQueue>(connection);
  h_.relayed = std::make_shared<CloudRelay>(relay_parts_of(h_));
  auto handler = std::make_shared<CloudTaskHandler>(h_);
  auto events = signaling::make_signaling_event_channel();
  const json mkdir = {{"operation", "mkdir"}, {"shareId", "s1"}, {"path", "made"}};
  const json list = {{"action", "list"}, {"shareId", "s1"}, {"path", ""}};
  ASSERT_TRUE(events->try_send(ev::FileopsRequest{"f1", mkdir}));
  ASSERT_TRUE(events->try_send(
      ev::EndpointRequest{"r1", std::string(kBrowseProtocol), list, std::nullopt}));
  ASSERT_TRUE(events->try_send(ev::TransferCancel{"c1"}));
  events->close();

  testkit::LogCapture logs;
  asio::io_context io;
  spawn_detached(io.get_executor(), run_cloud_task_handler(handler, events), "handler");
  io.run();

  std::vector<json> sent;
  for (const std::string& text : connection->sent()) sent.push_back(json::parse(text));
  EXPECT_EQ(sent, (std::vector<json>{
                      fileops_response("f1", refused("Fileops request task failed: injected")),
                      {{"type", "endpoint-response"},
                       {"requestId", "r1"},
                       {"response", refused("Browse request task failed: injected")}}}));
  EXPECT_FALSE(std::filesystem::exists(share_root() / "made"));
  EXPECT_EQ(h_.transfer_cancel_tx->try_receive(), std::optional<std::string>("c1"));
  EXPECT_EQ(logs.matching("[Agent] Fileops request f1 handled").size(), 1u);
  EXPECT_EQ(logs.matching("[Agent] Endpoint request r1 (/tarnbeck/browse/1.0.0) handled").size(),
            1u);
  EXPECT_EQ(logs.matching("[Agent] Handler stopped").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::tasks
