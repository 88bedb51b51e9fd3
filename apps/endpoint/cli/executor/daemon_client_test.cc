#include "apps/endpoint/cli/executor/daemon_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "platform/local_socket.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using std::chrono::seconds;

class DaemonClientTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_ / "agent.sock"; }
  DaemonClient client() const { return DaemonClient(socket()); }
  testkit::TempDir dir_;
};

TEST_F(DaemonClientTest, ExchangeErrorsCarryTheUsersTexts) {
  // No agent at all: the error comes at once, without busy retries.
  const auto before = std::chrono::steady_clock::now();
  auto none = client().send_daemon_request(agent::pipe::PingReq{}, seconds(1));
  EXPECT_EQ(none.error().message, "Cannot connect to daemon: No such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));

  struct Case {
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"", "Daemon closed connection without response"},
      {"{\"type\":\"nope\"}\n",
       "Failed to parse daemon response: unknown variant `nope`, expected one of `progress`, "
       "`completed`, `error`, `pong`, `status`, `api_response`, `shutdown_ack`, "
       "`epk_action_ack`, `endpoint_token_saved`, `transfer_progress`, `draining`, `web_nonce` at "
       "line 1 column 14 (raw: "
       "{\"type\":\"nope\"})"},
      {"\xff\n", "Failed to read from daemon: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    FakeAgent agent(socket(), c.answer);
    auto r = client().send_daemon_request(agent::pipe::GetStatusReq{}, seconds(2));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().message, c.message) << c.answer;
  }
}

// Another account may have made the pipe's folder or the socket file (in a runtime folder shared
// with it): the command line sends it nothing.
TEST_F(DaemonClientTest, NothingIsSentToAPipeAnotherAccountHolds) {
  if (platform::effective_uid() != 0) GTEST_SKIP() << "another account's pipe needs root to set up";
  namespace fs = std::filesystem;
  fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
  struct Case {
    const char* what;
    enum class Holder { kFolder, kFile } holder;
    unsigned folder_mode;
    const char* message;
  };
  const Case cases[] = {
      {"the folder", Case::Holder::kFolder, 0700,
       "the folder {dir} belongs to another account (uid 65534)"},
      // A folder every account may write to (a shared runtime folder).
      {"the socket file", Case::Holder::kFile, 01777,
       "{sock} belongs to another account (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = dir_ / c.what;
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(c.folder_mode));
    const fs::path sock = dir / "agent.sock";
    FakeAgent agent(sock, "{\"type\":\"pong\"}\n");
    const fs::path held = c.holder == Case::Holder::kFolder ? dir : sock;
    ASSERT_TRUE(platform::set_owner(held, 65534));
    std::string message = c.message;
    for (auto [name, value] : {std::pair{std::string("{dir}"), dir.string()},
                               std::pair{std::string("{sock}"), sock.string()}}) {
      if (auto at = message.find(name); at != std::string::npos)
        message.replace(at, name.size(), value);
    }
    auto r = DaemonClient(sock).send_daemon_request(agent::pipe::PingReq{}, seconds(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot connect to daemon: " + message);
    EXPECT_FALSE(DaemonClient(sock).ping_daemon());
    for (const std::string& line : agent.requests()) EXPECT_EQ(line, "");  // connected, no more
    // Given back to this account, the same pipe is talked to.
    ASSERT_TRUE(platform::set_owner(held, 0));
    EXPECT_TRUE(DaemonClient(sock).ping_daemon());
  }
}

TEST_F(DaemonClientTest, SilenceRunsIntoTheReplyLimit) {
  FakeAgent agent(socket(), "", std::chrono::milliseconds(1500));
  auto r = client().send_daemon_request(agent::pipe::GetStatusReq{}, seconds(1));
  EXPECT_EQ(r.error().message, "Timed out waiting for daemon response");
}

TEST_F(DaemonClientTest, AnErrorAnswerIsAnAnswerAndTheRequestIsOneCompactLine) {
  FakeAgent agent(socket(), "  {\"type\":\"error\",\"message\":\"no\"}\r\n");
  auto r = client().send_daemon_request(agent::pipe::RemoveReq{"docs", "a b.txt"}, seconds(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<agent::pipe::ErrorResp>(*r).message, "no");
  EXPECT_EQ(agent.requests(),
            std::vector<std::string>{R"({"type":"remove","share_name":"docs","path":"a b.txt"})"});
}

TEST_F(DaemonClientTest, RefusedConnectionsAreRetriedThenReported) {
  // A socket file nobody listens on: connection refused, tried 21 times 50 ms apart.
  {
    asio::io_context io;
    Protocol::acceptor gone(io, socket().string());
  }
  const auto before = std::chrono::steady_clock::now();
  auto r = client().send_daemon_request(agent::pipe::PingReq{}, seconds(1));
  EXPECT_EQ(r.error().message, "Cannot connect to daemon: Connection refused");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_FALSE(client().ping_daemon());
}

// An agent whose queue of waiting connections is full is busy, like a pipe whose instances are
// all taken: tried again 20 times and then reported, within the connect limit, never waited on
// without end. One free place in the queue is enough for the next exchange.
TEST_F(DaemonClientTest, AFullQueueIsBusyNotAnEndlessWait) {
  asio::io_context io;
  Protocol::acceptor listener(io);
  listener.open();
  listener.bind(socket().string());
  listener.listen(0);  // one connection may wait
  Protocol::socket waiting(io);
  waiting.connect(socket().string());

  auto exchanged = std::async(std::launch::async, [this] {
    return client().send_daemon_request(agent::pipe::PingReq{}, seconds(2));
  });
  // Only a bound for a client that hangs; it never decides a passing run.
  if (exchanged.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the opening waited on a full queue";
    listener.close();  // wakes the waiting connect
  }
  auto r = exchanged.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot connect to daemon: Resource temporarily unavailable");
  EXPECT_FALSE(client().ping_daemon());
  auto pushed =
      client().transfer_via_daemon({"/a", "b:c/", false, {}, {}, {}}, [](std::string_view) {});
  EXPECT_EQ(pushed.error().message,
            "Cannot connect to agent daemon: Resource temporarily unavailable");

  // The agent takes the waiting connection: the place it leaves serves the next exchange.
  Protocol::socket taken(io);
  listener.accept(taken);
  std::thread agent([&] {
    Protocol::socket s(io);
    boost::system::error_code ec;
    listener.accept(s, ec);
    std::string line;
    asio::read_until(s, asio::dynamic_buffer(line), '\n', ec);
    asio::write(s, asio::buffer(std::string("{\"type\":\"pong\"}\n")), ec);
  });
  EXPECT_TRUE(client().ping_daemon());
  agent.join();
}

TEST_F(DaemonClientTest, QuietExchangesReadOnlyWhatTheyNeed) {
  struct Case {
    std::string answer;
    bool ping;
    std::optional<bool> removed;
    std::optional<std::string> checksum;
  };
  const Case cases[] = {
      {"{\"type\":\"pong\"}\n", true, std::nullopt, std::nullopt},
      {"xxpongxx\n", true, std::nullopt, std::nullopt},
      {"\n", false, std::nullopt, std::nullopt},
      {"{\"success\":false}\n", false, false, std::nullopt},
      {"{\"success\":\"yes\"}\n", false, std::nullopt, std::nullopt},
      {"{\"checksum\":\"abc\",\"success\":true}\n", false, true, "abc"},
      {"{\"checksum\":5}\n", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    FakeAgent agent(socket(), c.answer);
    EXPECT_EQ(client().ping_daemon(), c.ping) << c.answer;
    EXPECT_EQ(client().remove_via_daemon("s", "p"), c.removed) << c.answer;
    EXPECT_EQ(client().checksum_via_daemon("s", "p"), c.checksum) << c.answer;
  }
}

TEST_F(DaemonClientTest, BrowseGivesEntriesOrNothing) {
  {
    FakeAgent agent(socket(), R"({"type":"entries","entries":[{"name":"a","isDir":true},)"
                              R"({"name":"b.txt","isDir":false,"size":3}]})"
                              "\n");
    auto entries = client().browse_via_daemon("docs", "x/y");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].is_dir);
    EXPECT_EQ((*entries)[1].size, std::optional<std::uint64_t>(3));
    EXPECT_EQ(agent.requests().at(0), R"({"type":"browse","share_name":"docs","sub_path":"x/y"})");
  }
  std::filesystem::remove(socket());
  FakeAgent agent(socket(), "{\"type\":\"error\",\"message\":\"no share\"}\n");
  EXPECT_FALSE(client().browse_via_daemon("docs", ""));
}

TEST_F(DaemonClientTest, TransferShowsProgressIgnoresPongsAndSumsUp) {
  FakeAgent agent(socket(),
                  "{\"type\":\"progress\",\"completed_chunks\":1,\"total_chunks\":4,"
                  "\"bytes_transferred\":1536,\"total_bytes\":6144,\"speed\":-5}\n"
                  "{\"type\":\"pong\"}\n"
                  "{\"type\":\"completed\",\"elapsed_secs\":4.0,\"bytes_transferred\":10485760}\n");
  std::string shown;
  DaemonClient::TransferArgs args{"/data/a.bin", "boxb:Inbox/", false, 32, std::nullopt, 500};
  ASSERT_TRUE(client().transfer_via_daemon(args, [&](std::string_view t) { shown += t; }));
  EXPECT_EQ(shown, "\r  1/4 chunks  1.5K/6.0K  0B/s\nTransfer complete: 10.0M in 4.0s (2.5M/s)\n");
  EXPECT_EQ(agent.requests().at(0),
            R"({"type":"transfer","source_path":"/data/a.bin","dest_uri":"boxb:Inbox/",)"
            R"("chunk_size":32,"bwlimit":500})");
}

TEST_F(DaemonClientTest, TransferFailures) {
  struct Case {
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"{\"type\":\"error\",\"message\":\"disk full\"}\n", "Transfer failed: disk full"},
      {"", "Agent daemon closed connection unexpectedly"},
      {"{\"type\":\"shutdown_ack\"}\n", "Unexpected daemon response during transfer: ShutdownAck"},
      {"{\"type\":\"completed\",\"elapsed_secs\":0,\"bytes_transferred\":5,\"x\":1}\nzz\n", ""},
      {"{\"type\":\"progress\"}\n",
       "Invalid daemon response: missing field `completed_chunks` at "
       "line 1 column 19"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    FakeAgent agent(socket(), c.answer);
    std::string shown;
    auto r = client().transfer_via_daemon({"/a", "b:c/", true, {}, {}, {}},
                                          [&](std::string_view t) { shown += t; });
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(shown, "\nTransfer complete: 5B in 0.0s (0B/s)\n");
      EXPECT_NE(agent.requests().at(0).find("\"type\":\"folder_transfer\""), std::string::npos);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  std::filesystem::remove(socket());
  FakeAgent silent(socket(), "", std::chrono::milliseconds(800));
  DaemonClient quiet = client();
  quiet.set_transfer_line_limit_for_testing(std::chrono::milliseconds(200));
  auto r = quiet.transfer_via_daemon({"/a", "b:c/", false, {}, {}, {}}, [](std::string_view) {});
  EXPECT_EQ(r.error().message, "Transfer timed out (1 hour)");
}

TEST_F(DaemonClientTest, ShutdownAndKeyActionsSortTheirAnswers) {
  struct Case {
    std::string answer;
    bool shutdown_ok;
    std::string shutdown_message;
    std::string epk_message;
  };
  const Case cases[] = {
      {"{\"type\":\"shutdown_ack\"}\n", true, "",
       "Unexpected daemon response to TarnSignet action: ShutdownAck"},
      {"{\"type\":\"epk_action_ack\"}\n", false,
       "Unexpected daemon response to Shutdown: EpkActionAck", ""},
      {"{\"type\":\"error\",\"message\":\"busy\"}\n", false, "daemon: busy", "daemon: busy"},
      // The debug form: fields in order, texts quoted with their quotes and backslashes escaped.
      {"{\"type\":\"completed\",\"transfer_id\":\"t\\\"1\\\\\",\"elapsed_secs\":2.5,"
       "\"bytes_transferred\":7}\n",
       false,
       "Unexpected daemon response to Shutdown: Completed { transfer_id: Some(\"t\\\"1\\\\\"), "
       "elapsed_secs: 2.5, bytes_transferred: 7 }",
       "Unexpected daemon response to TarnSignet action: Completed { transfer_id: "
       "Some(\"t\\\"1\\\\\"), elapsed_secs: 2.5, bytes_transferred: 7 }"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    FakeAgent agent(socket(), c.answer);
    auto s = client().shutdown_daemon();
    EXPECT_EQ(bool(s), c.shutdown_ok);
    if (!s) {
      EXPECT_EQ(s.error().message, c.shutdown_message);
    }
    auto e = client().send_epk_action(agent::pipe::EpkResetReq{});
    if (c.epk_message.empty()) {
      EXPECT_TRUE(e);
    } else {
      EXPECT_EQ(e.error().message, c.epk_message);
    }
  }
}

TEST(FormatBytes, StepsOf1024WithOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"},         {1023, "1023B"},      {1024, "1.0K"},         {1536, "1.5K"},
      {1048576, "1.0M"}, {1073741824, "1.0G"}, {5ull << 40, "5120.0G"}};
  for (auto [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
  EXPECT_EQ(whole_bytes(-5), 0u);
  EXPECT_EQ(whole_bytes(std::nan("")), 0u);
  EXPECT_EQ(whole_bytes(1e30), UINT64_MAX);
  EXPECT_EQ(whole_bytes(1536.7), 1536u);
}

}  // namespace
}  // namespace tarnbeck::cli
