#include "apps/endpoint/cli/executor/status_command.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "core/updater/slots.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

TEST(StatusReport, ShowsFallbacksForMissingOrMistypedMembers) {
  const std::string empty =
      "API: \xE2\x80\x94\nDaemon build: \xE2\x80\x94\nEndpoint id:  \xE2\x80\x94\n"
      "Peer id:      \xE2\x80\x94\nLogged in:    false | Authenticated session: false\n"
      "Signaling:    disconnected\nActive transfers: 0\nActive sync runs: 0\n";
  for (const char* text : {"{}", "null", "5", "\"x\""}) {
    EXPECT_EQ(status_report(nlohmann::json::parse(text)), empty) << text;
  }
  auto s = nlohmann::json::parse(R"({
    "cloudAppUrl": "https://app-eu.example.com/x://app", "build": "b1", "endpoint_id": "e1",
    "peer_id": "p1", "logged_in": true, "authenticated": false, "signaling_connected": "true",
    "active_transfers": 3.0, "active_sync_runs": 2,
    "connectivity": {"state": "degraded", "next_retry_in_secs": 30}})");
  EXPECT_EQ(status_report(s),
            "API: https://api-eu.example.com/x://api\nDaemon build: b1\nEndpoint id:  e1\n"
            "Peer id:      p1\nLogged in:    true | Authenticated session: false\n"
            "Signaling:    disconnected\nActive transfers: 0\nActive sync runs: 2\n"
            "Cloud heartbeat: degraded (next attempt in 30s, last success never)\n");
  s["active_transfers"] = -1;
  s["connectivity"]["last_success_secs_ago"] = 125;
  EXPECT_NE(status_report(s).find("Active transfers: 0\n"), std::string::npos);
  EXPECT_NE(status_report(s).find("last success 125s ago)"), std::string::npos);
  s["connectivity"] = nullptr;
  EXPECT_EQ(status_report(s).find("Cloud heartbeat"), std::string::npos);
  EXPECT_EQ(status_report(s).find("Web UI"), std::string::npos);
  s["web_ui_error"] = "cannot listen on 127.0.0.1:9090 (in use); trying again every 30s";
  EXPECT_NE(status_report(s).find("Active sync runs: 2\nWeb UI:       not served: cannot listen "
                                  "on 127.0.0.1:9090 (in use); trying again every 30s\n"),
            std::string::npos);
}

// Answers every connection with |answer|.
class OneLineAgent {
 public:
  OneLineAgent(const std::filesystem::path& path, std::string answer)
      : acceptor_(io_, Protocol::endpoint(path.string())), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        Protocol::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string buffer;
        asio::read_until(s, asio::dynamic_buffer(buffer), '\n', ec);
        const bool ping = buffer.find("\"ping\"") != std::string::npos;
        asio::write(s, asio::buffer(ping ? std::string("{\"type\":\"pong\"}\n") : answer_), ec);
      }
    });
  }
  ~OneLineAgent() {
    stop_ = true;
    Protocol::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

 private:
  asio::io_context io_;
  Protocol::acceptor acceptor_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Captured {
  std::string out, err;
  TextSink out_sink() {
    return [this](std::string_view t) { out += t; };
  }
  TextSink err_sink() {
    return [this](std::string_view t) { err += t; };
  }
};

TEST(ShowDaemonStatus, EveryOutcomeButABadJsonFormIsASuccess) {
  testkit::TempDir dir;
  const auto sock = dir / "a.sock";
  DaemonClient client(sock);
  {
    Captured c;
    ASSERT_TRUE(show_daemon_status(client, "json", "1.0", c.out_sink(), c.err_sink()));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err,
              "tarnbeck v1.0\nAgent daemon: not running\nRun `tarnbeck run` to start the "
              "supervisor.\n");
  }
  struct Case {
    std::string answer;
    std::string format;
    std::string out;
    std::string err_tail;
  };
  const Case cases[] = {
      {"{\"type\":\"pong\"}\n", "table", "",
       "Agent daemon: running but status query failed (Unexpected daemon response to "
       "GetStatus: Pong)\n"},
      {"{\"type\":\"error\",\"message\":\"x\"}\n", "table", "",
       "Agent daemon: running but status query failed (daemon: x)\n"},
      {"{\"type\":\"status\",\"snapshot\":{\"z\":1,\"a\":{\"y\":2,\"b\":[]}}}\n", "json",
       "{\n  \"a\": {\n    \"b\": [],\n    \"y\": 2\n  },\n  \"z\": 1\n}\n", "tarnbeck v1.0\n"},
      {"{\"type\":\"status\",\"snapshot\":null}\n", "json", "null\n", "tarnbeck v1.0\n"},
      {"{\"type\":\"status\",\"snapshot\":{\"build\":\"b\"}}\n", "table", "",
       "Active sync runs: 0\n"},
  };
  for (const auto& k : cases) {
    std::filesystem::remove(sock);
    OneLineAgent agent(sock, k.answer);
    Captured c;
    ASSERT_TRUE(show_daemon_status(client, k.format, "1.0", c.out_sink(), c.err_sink()));
    EXPECT_EQ(c.out, k.out) << k.answer;
    EXPECT_TRUE(c.err.starts_with("tarnbeck v1.0\n")) << c.err;
    EXPECT_TRUE(c.err.ends_with(k.err_tail)) << c.err;
  }
}

TEST(EnsureAgentRunning, TellsAStoppedAgentFromAMissingOne) {
  testkit::TempDir dir;
  DaemonClient client(dir / "a.sock");
  const auto slots = dir / "bin";
  EXPECT_EQ(ensure_agent_running(client, slots).error().message, kAgentNotInstalled);
  const auto program = updater::slot_binary_path(slots, updater::Slot::kB);
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  EXPECT_EQ(ensure_agent_running(client, slots).error().message, kAgentNotRunning);
  OneLineAgent agent(dir / "a.sock", "");
  EXPECT_TRUE(ensure_agent_running(client, slots));
}

}  // namespace
}  // namespace tarnbeck::cli
