// The signaling client against the real cloud stand-in (testing/cloud/signaling.py), with its
// waits sped up (kScale, kFastScale). Tests wait on the client's events and on the stand-in's
// journal, never on the clock.
#include "core/signaling/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/cloud/http_client.h"
#include "testing/cloud_stand_in.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keep-alive every 1.5 s, back-off from 50 ms: quick, yet slow enough for a loaded machine.
constexpr double kScale = 20.0;
// Keep-alive every 30 ms, for the tests of the keep-alive itself.
constexpr double kFastScale = 1000.0;

std::string event_name(const SignalingEvent& e) {
  static constexpr const char* kNames[] = {"Connected",
                                           "Disconnected",
                                           "Reconnecting",
                                           "ReconnectFailed",
                                           "Registered",
                                           "TransferTask",
                                           "TransferCancel",
                                           "ShareLinkTask",
                                           "SignatureUpdate",
                                           "FileopsRequest",
                                           "EndpointRequest",
                                           "ConnectRequest",
                                           "ConnectResponse",
                                           "EpkRotate",
                                           "SharesChanged",
                                           "ForceLogout",
                                           "SyncManifestUpdated",
                                           "SyncTriggerRequested",
                                           "Error"};
  std::string name = kNames[e.index()];
  if (auto* r = std::get_if<events::Reconnecting>(&e)) name += std::to_string(r->attempt);
  return name;
}

// The client on an io_context of its own thread; the test thread blocks on its events.
class ClientHarness {
 public:
  explicit ClientHarness(SignalingClientOptions options, double scale = kScale)
      : work_(asio::make_work_guard(io_)), events_(make_signaling_event_channel()) {
    options.time_scale = scale;
    // Generous on a loaded machine: the handshake time-out is scaled too.
    options.handshake_timeout = std::chrono::hours(10);
    client_ =
        SignalingClient::new_signaling_client(io_.get_executor(), std::move(options), events_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClientHarness() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  SignalingClient& client() { return *client_; }

  // Runs |op| on the client's io_context and returns its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    asio::co_spawn(io_, std::move(op), [&done](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      done.set_value(std::move(value));
    });
    return done.get_future().get();
  }

  // The next event (within a minute, so that a fault fails the test instead of hanging it).
  std::optional<SignalingEvent> next_event() {
    auto receive = events_->receive();
    auto guard = guard_timer();
    auto first = testkit::run_sync(select(std::move(receive), std::move(guard)));
    if (first.index() != 0) return std::nullopt;
    auto& got = std::get<0>(first);
    if (!got) return std::nullopt;
    seen_.push_back(event_name(*got));
    return std::move(*got);
  }

  // Takes events until one named |name| ("Connected", "Reconnecting2", ...); false if none came.
  bool wait_for(std::string_view name) {
    while (auto e = next_event()) {
      if (event_name(*e) == name) return true;
    }
    return false;
  }

  // Every event taken so far, in order.
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static asio::awaitable<void> guard_timer() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(60s);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<SignalingEventChannel> events_;
  std::shared_ptr<SignalingClient> client_;
  std::thread thread_;
  std::vector<std::string> seen_;
};

class SignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
    auto endpoint = cloud_->register_endpoint();
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    endpoint_ = *endpoint;
  }

  SignalingClientOptions options() const {
    SignalingClientOptions o;
    o.server_url = cloud_->base_url();
    o.endpoint_id = endpoint_.id;
    o.token = endpoint_.token;
    o.peer_id = "12D3KooWPeer";
    return o;
  }

  // Leaves no connection behind: auto-reconnect off, the server drops the connection.
  void finish(ClientHarness& h) {
    h.client().set_auto_reconnect(false);
    if (cloud_->signaling_connected(endpoint_.id).value_or(false)) {
      ASSERT_TRUE(cloud_->drop_signaling(endpoint_.id));
      ASSERT_TRUE(h.wait_for("Disconnected"));
    }
  }

  // The journaled frames of the endpoint in one direction, as (type, data).
  std::vector<std::pair<std::string, std::string>> frames(std::string_view direction) {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = cloud_->signaling_frames(endpoint_.id);
    EXPECT_TRUE(all);
    for (const auto& f : *all) {
      if (f["direction"] == direction) out.emplace_back(f["type"], f["data"]);
    }
    return out;
  }

  // The upgrade requests of the endpoint's signaling URL, in order (their paths with query).
  std::vector<std::string> upgrade_paths() {
    std::vector<std::string> out;
    auto entries = cloud_->journal();
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) {
      std::string path = e["path"];
      if (path.starts_with("/api/signaling/")) out.push_back(path);
    }
    return out;
  }

  std::unique_ptr<testkit::CloudStandIn> cloud_;
  testkit::CloudStandIn::Endpoint endpoint_;
};

bool has_line(const testkit::LogCapture& log, std::string_view text) {
  return !log.matching(text).empty();
}

TEST_F(SignalingClientTest, RegistersFirstAndKeepsTheTokenOutOfTheLog) {
  // A token with characters that must be percent-encoded to survive the query.
  const std::string token = "tok&en=+/ #1?SECRETPART";
  ASSERT_TRUE(cloud_->set_signaling_token(endpoint_.id, token));
  testkit::LogCapture log;
  ClientHarness h([&] {
    auto o = options();
    o.token = token;
    return o;
  }());
  EXPECT_EQ(h.run(h.client().send_signaling_message(msg::Ping{})).error().message, "Not connected");
  EXPECT_FALSE(h.run(h.client().is_connected()));

  auto connected = h.run(h.client().connect_signaling());
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_TRUE(h.wait_for("Registered"));
  EXPECT_EQ(h.seen(), (std::vector<std::string>{"Connected", "Registered"}));
  EXPECT_TRUE(h.run(h.client().is_connected()));

  auto in = frames("in");
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in[0], (std::pair<std::string, std::string>{
                       "text", R"({"type":"register","peerId":"12D3KooWPeer"})"}));
  EXPECT_EQ(upgrade_paths(),
            std::vector<std::string>{"/api/signaling/" + endpoint_.id +
                                     "?role=agent&token=tok%26en%3D%2B%2F%20%231%3FSECRETPART"});

  finish(h);
  const std::string url = "ws://" + cloud_->base_url().substr(7) + "/api/signaling/" +
                          endpoint_.id + "?role=agent&token=<redacted>";
  EXPECT_TRUE(
      has_line(log, "[Signaling] Connecting to " + url + " (endpoint: " + endpoint_.id + ")"));
  EXPECT_TRUE(has_line(log, "[Signaling] WebSocket connected, response status: 101"));
  EXPECT_TRUE(has_line(
      log, R"([Signaling] Sending register message: {"type":"register","peerId":"12D3KooWPeer"})"));
  EXPECT_TRUE(has_line(log, "[Signaling] Registered successfully"));
  EXPECT_TRUE(log.matching("SECRETPART").empty());
  EXPECT_TRUE(log.matching("tok%26").empty());
}

TEST_F(SignalingClientTest, SilentServerIsGivenUpAfterTwoMissedPongsThenReconnected) {
  ASSERT_TRUE(cloud_->set_signaling_pongs(false));
  testkit::LogCapture log;
  ClientHarness h(options());
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  ASSERT_TRUE(h.wait_for("Disconnected"));
  EXPECT_TRUE(
      has_line(log, "WARN tarnbeck_core::signaling::client: [Signaling] Missed pong (1/2)"));
  EXPECT_TRUE(
      has_line(log, "WARN tarnbeck_core::signaling::client: [Signaling] Missed pong (2/2)"));
  EXPECT_TRUE(has_line(log, "[Signaling] Connection appears dead, closing"));
  // The keep-alive sent JSON pings that went unanswered.
  auto in = frames("in");
  EXPECT_NE(std::find(in.begin(), in.end(),
                      std::pair<std::string, std::string>{"text", R"({"type":"ping"})"}),
            in.end());

  ASSERT_TRUE(h.wait_for("Connected"));
  // Logged after the Disconnected event, before the reconnect loop starts.
  EXPECT_TRUE(has_line(log, "INFO tarnbeck_core::signaling::client: [Signaling] Disconnected"));
  EXPECT_EQ(h.seen(), (std::vector<std::string>{"Connected", "Registered", "Disconnected",
                                                "Reconnecting1", "Connected"}));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnect attempt 1 in 1000ms"));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnected successfully, status: 101"));
  ASSERT_TRUE(cloud_->set_signaling_pongs(true));
  finish(h);
}

TEST_F(SignalingClientTest, BacksOffOnTransientRefusalsAndStopsOnRejectionUntilANewToken) {
  ASSERT_TRUE(cloud_->script_signaling_upgrades({503, 503, 503, 401}));
  testkit::LogCapture log;
  ClientHarness h(options());
  auto first = h.run(h.client().connect_signaling());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "HTTP error: 503 Service Unavailable");
  ASSERT_TRUE(h.wait_for("ReconnectFailed"));
  EXPECT_EQ(h.seen(), (std::vector<std::string>{"Reconnecting1", "Reconnecting2", "Reconnecting3",
                                                "ReconnectFailed"}));
  EXPECT_TRUE(has_line(log,
                       "[Signaling] Connect failed (HTTP error: 503 Service Unavailable), "
                       "retrying in background"));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnect attempt 1 in 1000ms"));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnect attempt 2 in 2000ms"));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnect attempt 3 in 4000ms"));
  EXPECT_TRUE(has_line(log, "[Signaling] Reconnect failed: HTTP error: 503 Service Unavailable"));
  EXPECT_TRUE(has_line(log,
                       "ERROR tarnbeck_core::signaling::client: [Signaling] Server rejected "
                       "connection (HTTP error: 401 Unauthorized), stopping reconnect"));
  EXPECT_EQ(upgrade_paths().size(), 4u);
  EXPECT_EQ(h.run(h.client().send_signaling_message(msg::Ping{})).error().message, "Not connected");

  // The token on disk changed: reconnecting starts again and uses it.
  ASSERT_TRUE(cloud_->set_signaling_token(endpoint_.id, "ept_rotated"));
  h.client().update_token("ept_rotated");
  ASSERT_TRUE(h.wait_for("Registered"));
  EXPECT_EQ(upgrade_paths().back(),
            "/api/signaling/" + endpoint_.id + "?role=agent&token=ept_rotated");
  EXPECT_TRUE(log.matching(endpoint_.token).empty());
  EXPECT_TRUE(log.matching("ept_rotated").empty());
  finish(h);
}

TEST_F(SignalingClientTest, RejectedFirstConnectStartsNothingUntilANewToken) {
  const std::pair<int, std::string> cases[] = {
      {401, "HTTP error: 401 Unauthorized"},
      {403, "HTTP error: 403 Forbidden"},
      {404, "HTTP error: 404 Not Found"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(cloud_->reset());
    auto endpoint = cloud_->register_endpoint();
    ASSERT_TRUE(endpoint);
    endpoint_ = *endpoint;
    ASSERT_TRUE(cloud_->script_signaling_upgrades({status}));
    testkit::LogCapture log;
    ClientHarness h(options());
    auto first = h.run(h.client().connect_signaling());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, text);
    EXPECT_TRUE(log.matching("retrying in background").empty());
    EXPECT_EQ(upgrade_paths().size(), 1u);

    h.client().update_token(endpoint_.token);
    ASSERT_TRUE(h.wait_for("Registered"));
    EXPECT_EQ(h.seen(), (std::vector<std::string>{"Reconnecting1", "Connected", "Registered"}));
    finish(h);
  }
}

TEST_F(SignalingClientTest, QueuedMessagesGoOutInOrder) {
  ClientHarness h(options());
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  ASSERT_TRUE(h.wait_for("Registered"));
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    SignalingMessage m = msg::ShareLinkHeartbeat{"s" + std::to_string(i)};
    expected.push_back(signaling_message_to_text(m));
    auto sent = h.run(i % 2 ? h.client().send_message(std::move(m))
                            : h.client().send_signaling_message(std::move(m)));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }
  transfer::KvBody progress;
  progress.transfer_id = "t1";
  progress.status = "completed";
  progress.bytes_transferred = 9;
  ASSERT_TRUE(h.run(h.client().send_transfer_progress(progress, "receiver")));
  msg::TransferProgress as_sent;
  as_sent.transfer_id = "t1";
  as_sent.status = "completed";
  as_sent.bytes_transferred = 9;
  as_sent.source = "receiver";
  expected.push_back(signaling_message_to_text(as_sent));
  ASSERT_TRUE(h.run(h.client().send_connect_request("c1", "ep-other",
                                                    {"/ip4/1.2.3.4/udp/1/quic-v1"}, std::nullopt)));
  expected.push_back(
      R"({"type":"connect-request","requestId":"c1","fromEndpointId":")" + endpoint_.id +
      R"(","peerId":"12D3KooWPeer","multiaddrs":["/ip4/1.2.3.4/udp/1/quic-v1"],"targetEndpointId":"ep-other"})");

  ASSERT_TRUE(cloud_->wait_signaling({{"endpoint", endpoint_.id}, {"contains", "c1"}}));
  std::vector<std::string> got;
  for (const auto& [type, data] : frames("in")) {
    if (data.find("\"ping\"") == std::string::npos && data.find("register") == std::string::npos) {
      got.push_back(data);
    }
  }
  EXPECT_EQ(got, expected);
  finish(h);
}

TEST_F(SignalingClientTest, ServerEndsTheConnectionAndTheClientComesBack) {
  struct Case {
    const char* what;
    std::function<Result<void>()> end;
    std::string line;
  };
  const Case cases[] = {
      {"close frame", [&] { return cloud_->close_signaling(endpoint_.id, 4000, "bye"); },
       R"(INFO tarnbeck_core::signaling::client: [Signaling] Connection closed by server: )"
       R"(Some(CloseFrame { code: 4000, reason: "bye" }))"},
      {"dropped TCP", [&] { return cloud_->drop_signaling(endpoint_.id); },
       "ERROR tarnbeck_core::signaling::client: [Signaling] Read error: "},
      {"frame over 16 MiB",
       [&] {
         return cloud_->signaling_push(endpoint_.id,
                                       {{"pad_text", SignalingClient::kMaxFrameBytes + 1}});
       },
       "ERROR tarnbeck_core::signaling::client: [Signaling] Read error: "},
  };
  testkit::LogCapture log;
  ClientHarness h(options());
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  ASSERT_TRUE(h.wait_for("Registered"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.end());
    ASSERT_TRUE(h.wait_for("Disconnected"));
    EXPECT_TRUE(has_line(log, c.line)) << testing::PrintToString(log.matching("[Signaling]"));
    ASSERT_TRUE(h.wait_for("Reconnecting1"));
    ASSERT_TRUE(h.wait_for("Registered"));
  }
  EXPECT_TRUE(has_line(log, "[Signaling] Disconnected, will retry..."));
  finish(h);
}

TEST_F(SignalingClientTest, PingFramesAreAnsweredAndBinaryFramesIgnored) {
  ClientHarness h(options());
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  ASSERT_TRUE(h.wait_for("Registered"));
  ASSERT_TRUE(cloud_->signaling_push(endpoint_.id, {{"binary_base64", "AAEC"}}));
  ASSERT_TRUE(cloud_->signaling_push(endpoint_.id, {{"ping", "payload-7"}}));
  auto pongs =
      cloud_->wait_signaling({{"endpoint", endpoint_.id}, {"direction", "in"}, {"type", "pong"}});
  ASSERT_TRUE(pongs);
  EXPECT_EQ((*pongs)[0]["data"], "payload-7");
  // Still connected and serving: a message pushed afterwards arrives as its event.
  ASSERT_TRUE(cloud_->signaling_push(
      endpoint_.id, {{"text", R"({"type":"transfer-cancel","transferId":"t5"})"}}));
  ASSERT_TRUE(h.wait_for("TransferCancel"));
  EXPECT_EQ(h.seen(), (std::vector<std::string>{"Connected", "Registered", "TransferCancel"}));
  finish(h);
}

TEST_F(SignalingClientTest, ReceivedSecretsStayOutOfTheLog) {
  testkit::LogCapture log("tarnbeck=debug");
  ClientHarness h(options());
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  ASSERT_TRUE(h.wait_for("Registered"));
  const std::string task =
      R"({"type":"share-link-task","stagingId":"st1","shareId":"h","path":"/p","isFolder":false,"chunkSize":5,"fileSize":9,)"
      R"("urls":[{"key":"k","url":"https://b.example/o?X-Amz-Credential=CRED123&X-Amz-Signature=SIG456&X-Amz-Security-Token=TOK789"}],)"
      R"("encryptionKey":"Q09OVEVOVEtFWQ=="})";
  ASSERT_TRUE(cloud_->signaling_push(endpoint_.id, {{"text", task.substr(0, task.size() - 3)}}));
  ASSERT_TRUE(cloud_->signaling_push(endpoint_.id, {{"text", task}}));
  ASSERT_TRUE(h.wait_for("ShareLinkTask"));
  EXPECT_TRUE(has_line(log, "[Signaling] Failed to parse message: "));
  EXPECT_TRUE(has_line(log, "[Signaling] Raw message received: "));
  for (const char* secret : {"Q09OVEVOVEtFWQ==", "CRED123", "SIG456", "TOK789"}) {
    EXPECT_TRUE(log.matching(secret).empty()) << secret;
  }
  finish(h);
}

// A socket the test scripts, for the ends of a connection that a real server cannot produce on
// demand: its writes fail, or stall from the second one on until the socket is closed; reads
// wait until the socket is closed.
class ScriptedSocket final : public WebSocket {
 public:
  enum class Writes { kFail, kStallAfterRegister };
  explicit ScriptedSocket(Writes writes) : writes_(writes) {}

  asio::awaitable<Result<void>> write_text(std::string text) override {
    std::size_t count;
    {
      std::lock_guard lock(mu_);
      written_.push_back(std::move(text));
      count = written_.size();
    }
    if (writes_ == Writes::kFail) co_return Error(Errc::kIo, "Broken pipe");
    if (count > 1) {
      auto opened = co_await gate_.receive();
      if (!opened) co_return Error(Errc::kIo, "connection closed");
    }
    co_return ok();
  }
  asio::awaitable<WebSocketFrame> read() override {
    auto frame = co_await frames_.receive();
    if (!frame) co_return WebSocketFrame{WebSocketFrame::Kind::kError, "connection closed"};
    co_return std::move(*frame);
  }
  void close() override {
    gate_.close();
    frames_.close();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  Writes writes_;
  Channel<int> gate_{1};
  Channel<WebSocketFrame> frames_{1};
  std::mutex mu_;
  std::vector<std::string> written_;
};

// What the scripted connects hand out, in order: a socket, or the status of a refused upgrade.
struct ConnectScript {
  std::mutex mu;
  std::deque<std::variant<std::shared_ptr<ScriptedSocket>, int>> items;
};

asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>> scripted_connect(
    std::shared_ptr<ConnectScript> script) {
  std::variant<std::shared_ptr<ScriptedSocket>, int> next = 401;
  {
    std::lock_guard lock(script->mu);
    if (!script->items.empty()) {
      next = script->items.front();
      script->items.pop_front();
    }
  }
  if (auto* status = std::get_if<int>(&next)) {
    co_return std::unexpected(WebSocketConnectError{
        Error(Errc::kProtocol, "HTTP error: " + std::to_string(*status)), *status});
  }
  co_return WebSocketConnected{std::get<0>(next), 101};
}

SignalingClientOptions scripted_options(std::shared_ptr<ConnectScript> script) {
  SignalingClientOptions o;
  o.server_url = "http://cloud.invalid";
  o.endpoint_id = "ep-1";
  o.token = "ept_secret";
  o.peer_id = "12D3KooWPeer";
  o.connect_for_testing = [script](WebSocketConnectOptions) { return scripted_connect(script); };
  return o;
}

TEST(SignalingScriptedTest, RegisterThatCannotBeSentEndsTheConnectionLikeAnyOther) {
  auto script = std::make_shared<ConnectScript>();
  auto first_socket = std::make_shared<ScriptedSocket>(ScriptedSocket::Writes::kFail);
  auto second_socket = std::make_shared<ScriptedSocket>(ScriptedSocket::Writes::kFail);
  script->items = {first_socket, second_socket, 401};
  testkit::LogCapture log;
  ClientHarness h(scripted_options(script), kFastScale);
  auto first = h.run(h.client().connect_signaling());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Broken pipe");
  ASSERT_TRUE(h.wait_for("ReconnectFailed"));
  // Each failed register is followed by Disconnected, and the attempts start again at 1.
  EXPECT_EQ(h.seen(),
            (std::vector<std::string>{"Connected", "Disconnected", "Reconnecting1", "Connected",
                                      "Disconnected", "Reconnecting1", "ReconnectFailed"}));
  EXPECT_TRUE(
      has_line(log,
               "ERROR tarnbeck_core::signaling::client: [Signaling] Failed to register after "
               "reconnect: Broken pipe"));
  EXPECT_FALSE(h.run(h.client().is_connected()));
  EXPECT_EQ(h.run(h.client().send_signaling_message(msg::Ping{})).error().message, "Not connected");
  const std::vector<std::string> register_only = {R"({"type":"register","peerId":"12D3KooWPeer"})"};
  EXPECT_EQ(first_socket->written(), register_only);
  EXPECT_EQ(second_socket->written(), register_only);
}

asio::awaitable<void> send_into(std::shared_ptr<SignalingClient> client,
                                std::shared_ptr<std::promise<Result<void>>> out) {
  SignalingMessage m = msg::ShareLinkHeartbeat{"waiting"};
  auto sent = co_await client->send_signaling_message(std::move(m));
  out->set_value(std::move(sent));
}

// Queues 101 messages (the loop holds one, stalled, and the queue the rest), then starts one
// more send that must wait, and lets it reach its wait.
asio::awaitable<Result<void>> fill_queue(std::shared_ptr<SignalingClient> client,
                                         std::shared_ptr<std::promise<Result<void>>> waiting) {
  for (int i = 0; i <= 100; ++i) {
    SignalingMessage m = msg::ShareLinkHeartbeat{"s" + std::to_string(i)};
    auto sent = co_await client->send_signaling_message(std::move(m));
    if (!sent) co_return sent;
  }
  auto executor = co_await asio::this_coro::executor;
  spawn_detached(executor, send_into(client, waiting), "test-send");
  for (int i = 0; i < 50; ++i) co_await asio::post(executor, asio::use_awaitable);
  co_return ok();
}

TEST(SignalingScriptedTest, SenderWaitingOnAFullQueueGetsChannelClosedWhenTheConnectionEnds) {
  auto script = std::make_shared<ConnectScript>();
  auto socket = std::make_shared<ScriptedSocket>(ScriptedSocket::Writes::kStallAfterRegister);
  script->items = {socket};
  testkit::LogCapture log;
  ClientHarness h(scripted_options(script));
  ASSERT_TRUE(h.run(h.client().connect_signaling()));
  h.client().set_auto_reconnect(false);
  auto waiting = std::make_shared<std::promise<Result<void>>>();
  auto result = waiting->get_future();
  ASSERT_TRUE(h.run(fill_queue(h.client().shared_from_this(), waiting)));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  socket->close();  // the stalled write fails: the connection ends
  EXPECT_EQ(result.get().error().message, "channel closed");
  ASSERT_TRUE(h.wait_for("Disconnected"));
  EXPECT_TRUE(has_line(log, "[Signaling] Send error: connection closed"));
  EXPECT_FALSE(h.run(h.client().is_connected()));
  EXPECT_EQ(h.run(h.client().send_signaling_message(msg::Ping{})).error().message, "Not connected");
  // The register and the one message the loop took; the queued ones died with the queue.
  EXPECT_EQ(socket->written().size(), 2u);
}

TEST(SignalingTlsTest, ConnectsOverWssWithTheTestAuthority) {
  testkit::CloudStandIn::Options tls;
  tls.tls = true;
  auto started = testkit::CloudStandIn::start(tls);
  ASSERT_TRUE(started) << started.error().to_string();
  auto& cloud = **started;

  // Register an endpoint over HTTPS, as the agent's pairing does.
  cloud::HttpClientOptions http_options;
  http_options.ca_file = cloud.ca_file().string();
  auto http = cloud::HttpClient::create(http_options);
  ASSERT_TRUE(http);
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPost;
  request.url = cloud.base_url() + "/api/endpoints/register-authenticated";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"endpointName":"tls","endpointType":"desktop"})";
  auto answer = testkit::run_sync((*http)->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto data = nlohmann::json::parse(answer->body)["data"];

  SignalingClientOptions o;
  o.server_url = cloud.base_url();
  o.endpoint_id = data["endpoint"]["id"];
  o.token = data["endpointToken"];
  o.peer_id = "12D3KooWTls";
  {
    // Without the authority the server is not trusted.
    ClientHarness untrusted(o);
    untrusted.client().set_auto_reconnect(false);
    auto refused = untrusted.run(untrusted.client().connect_signaling());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("TLS handshake"), std::string::npos)
        << refused.error().message;
  }
  o.ca_file = cloud.ca_file().string();
  testkit::LogCapture log;
  ClientHarness h(o);
  auto connected = h.run(h.client().connect_signaling());
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_TRUE(h.wait_for("Registered"));
  EXPECT_TRUE(has_line(log, "[Signaling] Connecting to wss://"));
  // No plain control API over TLS: stopping the stand-in ends the connection.
  h.client().set_auto_reconnect(false);
  started->reset();
  ASSERT_TRUE(h.wait_for("Disconnected"));
}

TEST(SignalingUrlTest, SchemeMappingAndEncoding) {
  struct Case {
    const char* base;
    const char* id;
    const char* token;
    const char* url;
  };
  const Case cases[] = {
      {"https://cloud.example", "ep-1", "t",
       "wss://cloud.example/api/signaling/ep-1?role=agent&token=t"},
      {"http://127.0.0.1:8080", "ep-1", "t",
       "ws://127.0.0.1:8080/api/signaling/ep-1?role=agent&token=t"},
      {"https://cloud.example/", "e", "t",
       "wss://cloud.example//api/signaling/e?role=agent&token=t"},
      {"wss://already", "e", "t", "wss://already/api/signaling/e?role=agent&token=t"},
      {"https://c", "a b&c#d/é", "x&y=z #+%",
       "wss://c/api/signaling/a%20b%26c%23d%2F%C3%A9?role=agent&token=x%26y%3Dz%20%23%2B%25"},
      {"https://c", "e", "AZaz09-._~", "wss://c/api/signaling/e?role=agent&token=AZaz09-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signaling_url(c.base, c.id, c.token), c.url) << c.base << " " << c.id;
  }
  EXPECT_EQ(signaling_url_for_log("https://c", "a b"),
            "wss://c/api/signaling/a%20b?role=agent&token=<redacted>");
}

}  // namespace
}  // namespace tarnbeck::signaling
