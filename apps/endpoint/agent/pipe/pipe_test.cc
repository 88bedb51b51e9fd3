// Tests of the agent pipe: records, endpoint rules, the server over a real Unix socket, the
// request handlers and the pieces of the status and of pipe-requested transfers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "apps/endpoint/agent/pipe/epk_approval.h"
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "apps/endpoint/agent/pipe/pipe_handlers.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "apps/endpoint/agent/pipe/pipe_server.h"
#include "apps/endpoint/agent/pipe/pipe_transfer.h"
#include "apps/endpoint/agent/pipe/source_paths.h"
#include "apps/endpoint/agent/pipe/status_snapshot.h"
#include "core/base/async/spawn.h"
#include "core/config/config_store.h"
#include "core/crypto/endpoint_keys.h"
#include "platform/owned_directory.h"
#include "platform/process.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::pipe {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- records

TEST(PipeRecords, ReadsRequestsByTheirRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // for refusals
  };
  const Case cases[] = {
      {R"({"type":"ping","extra":[1,2]})", true, ""},
      {R"({"x":1,"type":"get_status"})", true, ""},
      {R"({})", false, "missing field `type`"},
      {R"({"type":"nope"})", false, "unknown variant `nope`"},
      {R"({"type":"browse","share_name":"s"})", true, ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":4294967296})", false,
       ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":-1})", false, ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":null})", true, ""},
      {R"({"type":"epk_accept"})", true, ""},
      {R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t"}})", false,
       "missing field `endpoint_id`"},
      {R"({"type":"checksum","share_name":"s","share_name":"t","path":"p"})", false,
       "duplicate field `share_name`"},
  };
  for (const Case& c : cases) {
    Result<DaemonRequest> r = deserialize_daemon_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r.has_value()) {
      EXPECT_THAT(r.error().message, HasSubstr(c.error_part));
    }
  }
  Result<DaemonRequest> browse =
      deserialize_daemon_request(R"({"type":"browse","share_name":"s"})");
  ASSERT_TRUE(browse);
  EXPECT_EQ(std::get<BrowseReq>(*browse).sub_path, "");
  EXPECT_FALSE(std::get<BrowseReq>(*browse).endpoint_name);
  Result<DaemonRequest> t = deserialize_daemon_request(
      R"({"source_path":"a","dest_uri":"b:c/","chunk_size":null,"type":"folder_transfer"})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(std::get<FolderTransferReq>(*t).chunk_size);
}

TEST(PipeRecords, WritesAnswersCompactWithTypeFirst) {
  EXPECT_EQ(serialize_daemon_response(PongResp{}), R"({"type":"pong"})");
  EXPECT_EQ(serialize_daemon_response(ProgressResp{std::nullopt, 3, 10, 5, 9, std::nan("")}),
            R"({"type":"progress","completed_chunks":3,"total_chunks":10,)"
            R"("bytes_transferred":5,"total_bytes":9,"speed":null})");
  EXPECT_EQ(serialize_daemon_response(CompletedResp{std::string("t"), 1.5, 7}),
            R"({"type":"completed","transfer_id":"t","elapsed_secs":1.5,"bytes_transferred":7})");
  DaemonBrowseResponse entries =
      BrowseEntriesResp{{BrowseEntry{"d", true, std::nullopt}, BrowseEntry{"e", false, 0}}};
  EXPECT_EQ(serialize_daemon_browse_response(entries),
            R"({"type":"entries","entries":[{"name":"d","isDir":true},)"
            R"({"name":"e","isDir":false,"size":0}]})");
}

// ---------------------------------------------------------------- endpoint rules

TEST(PipeEndpoint, PipeNameOverrides) {
  const std::string def(kDefaultPipeName);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string n128 = "tarnbeck-" + std::string(119, 'x');
  const Case cases[] = {
      {std::nullopt, def},
      {"  tarnbeck-dev_1 ", R"(\\.\pipe\tarnbeck-dev_1)"},
      {R"(\\.\pipe\tarnbeck-dev_1)", R"(\\.\pipe\tarnbeck-dev_1)"},
      {"tarnbeck-", R"(\\.\pipe\tarnbeck-)"},
      {n128, std::string(kPipePrefix) + n128},
      {n128 + "x", def},
      {"Tarnbeck-dev", def},
      {"tarnbeck-a.b", def},
      {"tarnbeck-a b", def},
      {"tarnbeck-\xc3\xa9", def},
      {R"(\\.\pipe\)", def},
      {"tarnbeck", def},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars[kPipeNameEnv] = *c.value;
    EXPECT_EQ(daemon_pipe_name(config::env_from_map(vars)), c.expected)
        << (c.value ? *c.value : "(unset)");
  }
}

TEST(PipeEndpoint, SocketPathFollowsModeAndRuntimeDir) {
  auto env = config::env_from_map({{"XDG_RUNTIME_DIR", "/run/user/7"}});
  auto is_private = [](const std::filesystem::path&) { return true; };
  auto shared = [](const std::filesystem::path&) { return false; };
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, env, "/cfg", is_private),
            "/run/user/7/tarnbeck/tarnbeck-agent.sock");
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, true, env, "/cfg", is_private),
            "/run/tarnbeck/tarnbeck-agent.sock");
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, config::env_from_map({}), "/cfg", is_private),
            "/cfg/tarnbeck-agent.sock");
  // A runtime folder that is not the user's alone: the configuration folder.
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, env, "/cfg", shared),
            "/cfg/tarnbeck-agent.sock");
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, true, env, "/cfg", shared),
            "/run/tarnbeck/tarnbeck-agent.sock");
}

TEST(PipeEndpoint, OperatorUidAndAdmission) {
  EXPECT_EQ(*parse_operator_uid(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_operator_uid(std::string("1000")), std::optional<platform::Uid>(1000));
  for (const char* bad : {"", " 1000", "10a", "-1", "4294967295", "99999999999"}) {
    Result<std::optional<platform::Uid>> r = parse_operator_uid(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid operator uid");
  }
  // Own user, root and the operator; nobody else.
  EXPECT_TRUE(client_admitted(1000, 1000, std::nullopt));
  EXPECT_TRUE(client_admitted(0, 1000, std::nullopt));
  EXPECT_TRUE(client_admitted(1001, 0, std::optional<platform::Uid>(1001)));
  EXPECT_FALSE(client_admitted(1002, 0, std::optional<platform::Uid>(1001)));
  EXPECT_FALSE(client_admitted(1002, 1000, std::nullopt));
}

// ---------------------------------------------------------------- server over a real socket

// True once |n| holds a notification (it was raised before the call).
asio::awaitable<bool> signalled(std::shared_ptr<Notify> n) {
  auto [ec] = co_await n->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_shared<DaemonApiContext>();
    context_->config_path = dir_ / "config.toml";
    context_->api_url = "https://api.example.test";
  }
  void TearDown() override { stop(); }

  void start() {
    PipeEndpoint ep{socket_path(), std::nullopt};
    Result<TaskHandle<void>> h = start_pipe_server_at(io_.get_executor(), ep, context_);
    ASSERT_TRUE(h) << h.error().to_string();
    server_ = std::move(*h);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (server_.valid()) server_.abort();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::filesystem::path socket_path() const { return dir_ / "s" / "tarnbeck-agent.sock"; }

  // Sends |bytes| and reads every answer line until the agent closes the connection.
  std::vector<std::string> exchange(const std::string& bytes) {
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(socket_path().string()));
    asio::write(s, asio::buffer(bytes));
    s.shutdown(asio::local::stream_protocol::socket::shutdown_send);  // the end of the request
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "answer without line feed";
      if (nl == std::string::npos) break;
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  testkit::TempDir dir_;
  std::shared_ptr<DaemonApiContext> context_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  TaskHandle<void> server_;
  std::thread thread_;
};

TEST_F(PipeServerTest, AnswersOneRequestPerConnection) {
  start();
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n"), std::vector<std::string>{R"({"type":"pong"})"});
  // Only the first line is handled.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n{\"type\":\"shutdown\"}\n"),
            std::vector<std::string>{R"({"type":"pong"})"});
  // A final carriage return is trimmed; so is the missing line feed at the end of the stream.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\r\n").size(), 1u);
  std::vector<std::string> invalid = exchange("{}\n");
  ASSERT_EQ(invalid.size(), 1u);
  nlohmann::json v = nlohmann::json::parse(invalid[0]);
  EXPECT_EQ(v["type"], "error");
  EXPECT_THAT(v["message"].get<std::string>(), StartsWith("Invalid request: "));
  EXPECT_THAT(v["message"].get<std::string>(), HasSubstr("missing field `type`"));
}

TEST_F(PipeServerTest, EmptyLinesClosedClientsAndLargeLines) {
  start();
  EXPECT_TRUE(exchange("").empty());
  EXPECT_TRUE(exchange("   \n").empty());
  EXPECT_TRUE(exchange("\xff\xfe\n").empty());  // not UTF-8: no answer
  // A request line of several megabytes is read whole.
  std::string big = R"({"type":"ping","pad":")" + std::string(3 << 20, 'a') + "\"}\n";
  EXPECT_EQ(exchange(big), std::vector<std::string>{R"({"type":"pong"})"});
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n").size(), 1u);
}

TEST_F(PipeServerTest, SocketIsPrivateAndASecondServerIsRefused) {
  start();
  std::error_code ec;
  auto perms = std::filesystem::status(socket_path(), ec).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  asio::io_context other;
  PipeEndpoint ep{socket_path(), std::nullopt};
  Result<TaskHandle<void>> second = start_pipe_server_at(other.get_executor(), ep, context_);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("already served by another agent"));
  // The first one still answers.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n").size(), 1u);
}

// The permission bits of |p| itself (a link's own), sticky bit included.
unsigned mode_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto perms = std::filesystem::symlink_status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(perms) & 07777;
}

void set_mode(const std::filesystem::path& p, unsigned mode) {
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

// XDG_RUNTIME_DIR may name a folder other accounts share (mode 1777): one of them can make the
// "tarnbeck" folder in it first, or a link in its place.
TEST_F(PipeServerTest, OnlyAFolderOfTheAgentsOwnAccountHoldsThePipe) {
  namespace fs = std::filesystem;
  const fs::path runtime = dir_ / "run";
  const fs::path config_dir = dir_ / "cfg";
  const fs::path victim = dir_ / "victim";
  fs::create_directories(config_dir);
  fs::create_directories(victim);
  set_mode(victim, 0755);
  struct Case {
    const char* what;
    unsigned runtime_mode;
    // What another account left at "<runtime>/tarnbeck": nothing, its own folder, a link.
    enum class Left { kNothing, kForeignFolder, kLink } left;
    bool runtime_used;  // the pipe's path lies in the runtime folder
    bool served;        // the agent serves the pipe at that path
    bool kept = false;  // the runtime folder stays for the next case
  };
  const Case cases[] = {
      {"the usual private runtime folder", 0700, Case::Left::kNothing, true, true, true},
      {"the agent's own folder there already", 0700, Case::Left::kNothing, true, true},
      {"a shared runtime folder", 01777, Case::Left::kNothing, false, true},
      {"another account's folder in a shared runtime folder", 01777, Case::Left::kForeignFolder,
       false, true},
      {"a link in place of the folder", 0700, Case::Left::kLink, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.left == Case::Left::kForeignFolder && platform::effective_uid() != 0) {
      std::cout << "skipped: another account's folder needs root\n";
      continue;
    }
    fs::create_directories(runtime);
    set_mode(runtime, c.runtime_mode);
    const fs::path folder = runtime / "tarnbeck";
    if (c.left == Case::Left::kForeignFolder) {
      fs::create_directory(folder);
      set_mode(folder, 0777);
      ASSERT_TRUE(platform::set_owner(folder, 65534));
    } else if (c.left == Case::Left::kLink) {
      fs::create_directory_symlink(victim, folder);
    }
    const fs::path path = pipe_socket_path(kDefaultPipeName, false,
                                           config::env_from_map({{"XDG_RUNTIME_DIR", runtime}}),
                                           config_dir, platform::is_private_directory);
    EXPECT_EQ(path.parent_path() == folder, c.runtime_used) << path;
    if (!c.runtime_used) {
      EXPECT_EQ(path.parent_path(), config_dir);
    }
    asio::io_context io;
    Result<TaskHandle<void>> h =
        start_pipe_server_at(io.get_executor(), PipeEndpoint{path, std::nullopt}, context_);
    EXPECT_EQ(h.has_value(), c.served) << (h ? "" : h.error().to_string());
    if (h) {
      EXPECT_TRUE(platform::is_socket_file(path));
      EXPECT_EQ(mode_of(path.parent_path()), 0700u);
      h->abort();
      io.run();
    }
    // Nothing of another account's was used or changed.
    if (c.left == Case::Left::kForeignFolder) {
      EXPECT_EQ(mode_of(folder), 0777u);
      EXPECT_TRUE(fs::is_empty(folder));
      // Named directly, the agent refuses that folder as well.
      Result<TaskHandle<void>> there = start_pipe_server_at(
          io.get_executor(), PipeEndpoint{folder / "tarnbeck-agent.sock", std::nullopt}, context_);
      ASSERT_FALSE(there);
      EXPECT_EQ(there.error().message,
                "the folder " + folder.string() + " belongs to another account (uid 65534)");
      EXPECT_TRUE(fs::is_empty(folder));
    }
    if (c.left == Case::Left::kLink) {
      EXPECT_EQ(mode_of(victim), 0755u);
      EXPECT_TRUE(fs::is_empty(victim));
    }
    if (!c.kept) fs::remove_all(runtime);
  }
}

TEST_F(PipeServerTest, StaleSocketFileIsReplaced) {
  {
    asio::io_context io;
    std::filesystem::create_directories(socket_path().parent_path());
    asio::local::stream_protocol::acceptor a(io, socket_path().string());
  }  // closed: the file stays, nobody listens
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  start();
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n").size(), 1u);
}

TEST_F(PipeServerTest, ShutdownAcknowledgesThenSignals) {
  start();
  EXPECT_EQ(exchange("{\"type\":\"shutdown\"}\n"),
            std::vector<std::string>{R"({"type":"shutdown_ack"})"});
  EXPECT_TRUE(testkit::run_sync(signalled(context_->shutdown_signal)));
}

TEST_F(PipeServerTest, FixedAnswersAndProgressLookups) {
  start();
  std::vector<std::string> proxy =
      exchange(R"({"type":"api_proxy","method":"GET","path":"/x","body":{"a":1}})"
               "\n");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0],
            R"({"type":"error","message":"this tarnbeck CLI is outdated; reinstall to continue )"
            R"x((see https://app.example.test/download)"})x");

  std::vector<std::string> unknown =
      exchange(R"({"type":"get_transfer_progress","transfer_id":"t1"})"
               "\n");
  ASSERT_EQ(unknown.size(), 1u);
  nlohmann::json u = nlohmann::json::parse(unknown[0]);
  EXPECT_EQ(u["source"], "local");
  EXPECT_EQ(u["body"]["success"], false);
  EXPECT_THAT(u["body"]["error"].get<std::string>(), HasSubstr("not yet available"));

  transfer::KvBody body;
  body.transfer_id = "t1";
  body.status = "transferring";
  body.completed_chunks = 2;
  body.total_chunks = 4;
  body.bytes_transferred = 20;
  body.speed = std::nan("");
  asio::io_context io;
  auto stored = [](std::shared_ptr<transfer::SharedProgress> p,
                   transfer::KvBody b) -> asio::awaitable<void> { co_await p->report(b); };
  spawn_detached(io.get_executor(), stored(context_->shared_progress, body), "progress report");
  io.run();
  std::vector<std::string> known = exchange(R"({"type":"get_transfer_progress","transfer_id":"t1"})"
                                            "\n");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(
      known[0],
      R"({"type":"transfer_progress","source":"local","body":{"data":{"bytesTransferred":20,)"
      R"("completedChunks":2,"errorMessage":null,"eta":0,"speed":null,"status":"transferring",)"
      R"("totalChunks":4,"transferId":"t1"},"success":true}})");
}

TEST_F(PipeServerTest, PairingIsStoredAndItsTokenNeverLogged) {
  testkit::LogCapture log("tarnbeck=debug");
  start();
  std::vector<std::string> a =
      exchange(R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"tok-SECRET-1",)"
               R"("endpoint_id":"ep-1","endpoint_name":"desk","user_id":"u1","user_email":"a@b",)"
               R"("org_id":null,"org_name":null}})"
               "\n");
  EXPECT_EQ(a, std::vector<std::string>{R"({"type":"endpoint_token_saved"})"});
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoint_token, "tok-SECRET-1");
  EXPECT_EQ(cfg->endpoint_id, "ep-1");
  EXPECT_EQ(cfg->owner_user_id, "u1");
  EXPECT_FALSE(cfg->org_id);
  EXPECT_EQ(log.matching("tok-SECRET-1").size(), 0u);
  EXPECT_EQ(log.matching("[IPC] SetEndpointPairing: endpoint_id=ep-1, org_id=None").size(), 1u);

  // An org given later is kept when a pairing without one follows.
  exchange(R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t2","endpoint_id":"e",)"
           R"("org_id":"o1"}})"
           "\n");
  exchange(R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t3","endpoint_id":"e"}})"
           "\n");
  cfg = config::load_config(context_->config_path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->org_id, "o1");
  EXPECT_EQ(cfg->endpoint_token, "t3");
  EXPECT_EQ(log.matching("org_id=Some(\"o1\")").size(), 1u);
}

TEST_F(PipeServerTest, KeyPinningRequests) {
  start();
  auto message = [&](const std::string& req) {
    std::vector<std::string> lines = exchange(req + "\n");
    return lines.size() == 1 ? nlohmann::json::parse(lines[0]) : nlohmann::json();
  };
  EXPECT_EQ(message(R"({"type":"epk_accept"})")["message"],
            "Expected pending fingerprint is required; refresh and retry");
  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":"x"})")["message"],
            "No pending key to approve");

  const std::string key = crypto::ed25519_public_key_text(crypto::generate_endpoint_keys());
  const std::string fp = *crypto::key_fingerprint(key);
  ASSERT_TRUE(config::update_config(context_->config_path, [&](config::EndpointConfig& c) {
    c.epk_pending_key = key;
    c.epk_pending_fingerprint = fp;
    c.epk_pending_heartbeat_managed = true;
  }));
  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":"other"})")["message"],
            "Pending key changed; refresh and review the new fingerprint");
  EXPECT_EQ(config::load_config(context_->config_path)->epk_pending_key, key);

  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":")" + fp + "\"}")["type"],
            "epk_action_ack");
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  EXPECT_EQ(cfg->epk_pinned_key, key);
  EXPECT_EQ(cfg->epk_pinned_fingerprint, fp);
  EXPECT_FALSE(cfg->epk_pending_key);
  EXPECT_FALSE(cfg->epk_pending_heartbeat_managed);

  EXPECT_EQ(message(R"({"type":"epk_reset"})")["type"], "epk_action_ack");
  cfg = config::load_config(context_->config_path);
  EXPECT_FALSE(cfg->epk_pinned_key);
  EXPECT_FALSE(cfg->epk_public_key);
}

// True while some thread of this process waits for a file lock (the kernel's lock table names
// the waiter with "->").
bool waiting_for_a_file_lock() {
  std::ifstream locks("/proc/locks");
  const std::string pid = " " + std::to_string(platform::current_process_id()) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A change of config.toml waits for the configuration lock, which the command line or another
// agent process may hold for a while: meanwhile the pipe serves every other request, and the
// change goes through once the lock is free.
TEST_F(PipeServerTest, AConfigurationChangeWaitingForTheLockHoldsUpNoOtherRequest) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  start();
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"type":"epk_reset"})", R"({"type":"epk_action_ack"})"},
      {R"({"type":"epk_accept","expected_fingerprint":"x"})",
       R"({"type":"error","message":"No pending key to approve"})"},
      {R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t","endpoint_id":"e"}})",
       R"({"type":"endpoint_token_saved"})"},
      {R"({"type":"epk_decline"})", R"({"type":"epk_action_ack"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::optional<config::ConfigLock> held;
    {
      Result<config::ConfigLock> lock = config::lock_config_file(context_->config_path);
      ASSERT_TRUE(lock) << lock.error().to_string();
      held.emplace(std::move(*lock));
    }
    auto change = std::async(std::launch::async,
                             [this, &c] { return exchange(std::string(c.request) + "\n"); });
    while (!waiting_for_a_file_lock()) std::this_thread::yield();
    auto ping =
        std::async(std::launch::async, [this] { return exchange("{\"type\":\"ping\"}\n"); });
    // Bounded only so that a fault ends the test instead of hanging it.
    const bool answered = ping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the ping waited for the configuration lock";
    held.reset();
    EXPECT_EQ(ping.get(), std::vector<std::string>{R"({"type":"pong"})"});
    EXPECT_EQ(change.get(), std::vector<std::string>{c.answer});
  }
}

TEST_F(PipeServerTest, DeclineWithoutEndpointIdClearsLocallyThenLogsOut) {
  ASSERT_TRUE(config::update_config(context_->config_path, [](config::EndpointConfig& c) {
    c.endpoint_token = "tok";
    c.endpoint_id = "ep";
  }));
  start();
  EXPECT_EQ(exchange("{\"type\":\"epk_decline\"}\n"),
            std::vector<std::string>{R"({"type":"epk_action_ack"})"});
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->endpoint_token);
  EXPECT_TRUE(testkit::run_sync(signalled(context_->logout_signal)));
}

TEST_F(PipeServerTest, StatusOfAFreshAgent) {
  start();
  std::vector<std::string> lines = exchange("{\"type\":\"get_status\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::json v = nlohmann::json::parse(lines[0]);
  ASSERT_EQ(v["type"], "status");
  const nlohmann::json& s = v["snapshot"];
  for (const char* absent : {"udpBufferOptimization", "pendingAgentUpdate", "recentUpdate",
                             "uiUpdateAvailable", "uiDownload", "update_hint", "setup_mode",
                             "pairing_window_open", "draining", "epkPending"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["cloudAppUrl"], "https://app.example.test");
  EXPECT_EQ(s["connectivity"]["state"], "connected");
  EXPECT_TRUE(s["connectivity"].contains("last_success_secs_ago"));
  EXPECT_TRUE(s["connectivity"]["last_success_secs_ago"].is_null());
}

// What the daemon reports through the pipe's status interface, as a test stands it in.
class DegradedDaemon final : public StatusSources {
 public:
  asio::awaitable<std::optional<web::ConnectivityStatus>> connectivity(SteadyTime now) override {
    asked_with = now;
    web::ConnectivityStatus s;
    s.state = "degraded";
    s.consecutive_failures = 2;
    s.next_retry_in_secs = 30;
    s.last_attempt_secs_ago = 4;
    s.in_current_state_for_secs = 61;
    co_return s;
  }
  asio::awaitable<std::uint64_t> count_active_sync_runs() override { co_return 3; }
  std::optional<SteadyTime> asked_with;
};

TEST_F(PipeServerTest, StatusReadsTheDaemonThroughItsInterface) {
  auto daemon = std::make_shared<DegradedDaemon>();
  context_->status_sources = daemon;
  const SteadyTime before = std::chrono::steady_clock::now();
  start();
  std::vector<std::string> lines = exchange("{\"type\":\"get_status\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json s = nlohmann::json::parse(lines[0])["snapshot"];
  EXPECT_EQ(s["connectivity"], (nlohmann::json{{"state", "degraded"},
                                               {"consecutive_failures", 2},
                                               {"next_retry_in_secs", 30},
                                               {"last_success_secs_ago", nullptr},
                                               {"last_attempt_secs_ago", 4},
                                               {"in_current_state_for_secs", 61}}));
  EXPECT_EQ(s["active_sync_runs"], 3);
  stop();  // the server's thread has ended: its writes are visible here
  ASSERT_TRUE(daemon->asked_with);
  EXPECT_GE(*daemon->asked_with, before);  // the snapshot's own instant, not a stale one
}

// The supervisor's drain before an update: drain mode goes on and stays on; every answer counts
// the running transfers and sync runs.
TEST_F(PipeServerTest, PrepareShutdownTurnsDrainModeOnAndCountsTheWork) {
  context_->status_sources = std::make_shared<DegradedDaemon>();
  context_->running_transfer_count->store(1);
  start();
  EXPECT_FALSE(context_->draining->load());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(exchange("{\"type\":\"prepare_shutdown\"}\n"),
              std::vector<std::string>{
                  R"({"type":"draining","active_transfers":4,"active_sync_runs":3})"});
    EXPECT_TRUE(context_->draining->load());
  }
  auto answer = deserialize_daemon_response(R"({"type":"draining","active_transfers":4,)"
                                            R"("active_sync_runs":3})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DaemonResponse(DrainingResp{4, 3}));
  EXPECT_EQ(serialize_daemon_request(PrepareShutdownReq{}), R"({"type":"prepare_shutdown"})");
}

// Each nonce for the desktop window is fresh and replaces the one before.
TEST_F(PipeServerTest, WebNonceIsFreshAndKeptForTheWebServer) {
  start();
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> lines = exchange("{\"type\":\"web_nonce\"}\n");
    ASSERT_EQ(lines.size(), 1u);
    auto answer = deserialize_daemon_response(lines[0]);
    ASSERT_TRUE(answer) << lines[0];
    const auto* nonce = std::get_if<WebNonceResp>(&*answer);
    ASSERT_NE(nonce, nullptr) << lines[0];
    EXPECT_EQ(nonce->nonce.size(), 32u);
    EXPECT_EQ(nonce->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    nonces.push_back(nonce->nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  stop();
  std::lock_guard lock(context_->web_window_nonce->mu);
  EXPECT_EQ(context_->web_window_nonce->nonce, nonces[1]);
}

// Before its first pairing the agent answers what the local programs need to see and stop it;
// nothing that would change its configuration or reach its files runs.
TEST_F(PipeServerTest, AnUnpairedAgentAnswersOnlyWhatItCan) {
  context_->unpaired = true;
  start();
  const std::string refused =
      R"j({"type":"error","message":"this device is not paired yet; pair it first )j"
      R"j((`tarnbeck pair`)"})j";
  for (const char* request :
       {R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t","endpoint_id":"e"}})",
        R"({"type":"epk_reset"})", R"({"type":"epk_decline"})",
        R"({"type":"browse","share_name":"Docs"})",
        R"({"type":"transfer","source_path":"/etc/hostname","dest_uri":"box:Docs/x"})",
        R"({"type":"prepare_shutdown"})"}) {
    EXPECT_EQ(exchange(std::string(request) + "\n"), std::vector<std::string>{refused}) << request;
  }
  EXPECT_FALSE(std::filesystem::exists(context_->config_path));
  EXPECT_FALSE(context_->draining->load());

  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n"), std::vector<std::string>{R"({"type":"pong"})"});
  std::vector<std::string> status = exchange("{\"type\":\"get_status\"}\n");
  ASSERT_EQ(status.size(), 1u);
  nlohmann::json snapshot = nlohmann::json::parse(status[0])["snapshot"];
  EXPECT_EQ(snapshot["setup_mode"], true) << status[0];
  EXPECT_EQ(snapshot["logged_in"], false) << status[0];
  std::vector<std::string> nonce = exchange("{\"type\":\"web_nonce\"}\n");
  ASSERT_EQ(nonce.size(), 1u);
  EXPECT_NE(nonce[0].find(R"("type":"web_nonce")"), std::string::npos) << nonce[0];
  EXPECT_EQ(exchange("{\"type\":\"shutdown\"}\n"),
            std::vector<std::string>{R"({"type":"shutdown_ack"})"});
}

TEST_F(PipeServerTest, BrowseAndFileOpsOfAnUnknownShare) {
  start();  // no node: no shares registered
  EXPECT_EQ(exchange(R"({"type":"browse","share_name":"Docs"})"
                     "\n"),
            std::vector<std::string>{
                R"({"type":"error","message":"Share 'Docs' not found on this endpoint"})"});
  EXPECT_EQ(exchange(R"({"type":"checksum","share_name":"Docs","path":"a"})"
                     "\n"),
            std::vector<std::string>{R"({"success":false,"error":"Share 'Docs' not found"})"});
}

// ---------------------------------------------------------------- handler pieces

TEST(PipeBrowse, FoldersFirstThenLowerCasedNames) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir / "Z");
  for (const char* f : {"b.txt", "a.txt", "A"}) std::ofstream(dir / f) << "x";
  std::ofstream(dir / "empty");
  Result<std::vector<BrowseEntry>> entries = list_browse_entries(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const BrowseEntry& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "a.txt", "b.txt", "empty"}));
  EXPECT_FALSE((*entries)[0].size);
  EXPECT_EQ((*entries)[4].size, std::optional<std::uint64_t>(0));
  Result<std::vector<BrowseEntry>> file = list_browse_entries(dir / "a.txt");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message, StartsWith("Cannot read directory: "));
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(PipeStatus, UpdateFiles) {
  testkit::TempDir dir;
  EXPECT_FALSE(load_update_notice(dir / "update-notice.json"));
  std::ofstream(dir / "update-notice.json") << R"({"lastBuild":"abc"})";
  EXPECT_FALSE(load_update_notice(dir / "update-notice.json"));
  std::ofstream(dir / "update-notice.json")
      << R"({"lastBuild":"b","notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"}})";
  EXPECT_EQ(*load_update_notice(dir / "update-notice.json"), (web::RecentUpdate{"a", "b", "t"}));
  std::ofstream(dir / "pending-update.json") << R"({"build":"x","downloadedAt":"d"})";
  EXPECT_EQ(*read_pending_update(dir / "pending-update.json"),
            (web::PendingAgentUpdate{"x", "d", std::nullopt}));
  // The reading rules: null is absent, other keys are passed over; a value of the wrong type, a
  // repeated key or a missing required key makes the whole file unreadable.
  struct Case {
    const char* notice;
    const char* pending;
    bool readable;
  };
  const Case cases[] = {
      {R"({"lastBuild":null,"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t","x":1}})",
       R"({"build":"x","downloadedAt":"d","maxWaitUntil":null,"y":[]})", true},
      {R"({"lastBuild":7,"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"}})",
       R"({"build":"x","downloadedAt":"d","maxWaitUntil":5})", false},
      {R"({"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"},"notice":null})",
       R"({"build":"x","downloadedAt":"d","build":"y"})", false},
      {R"({"notice":{"fromBuild":"a","toBuild":"b"}})", R"({"build":"x"})", false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "update-notice.json") << c.notice;
    std::ofstream(dir / "pending-update.json") << c.pending;
    EXPECT_EQ(load_update_notice(dir / "update-notice.json").has_value(), c.readable) << c.notice;
    EXPECT_EQ(read_pending_update(dir / "pending-update.json").has_value(), c.readable)
        << c.pending;
  }
}

TEST(PipeTransfer, ProgressFigures) {
  const std::uint64_t mib = 1 << 20;
  auto [bytes, speed] = pipe_progress_figures(3, 32 * mib, 50 * mib, 2.0, std::nullopt);
  EXPECT_EQ(bytes, 52'428'800u);
  EXPECT_DOUBLE_EQ(speed, 52'428'800.0 / 2);
  EXPECT_EQ(pipe_progress_figures(3, 32 * mib, 50 * mib, 0, std::nullopt).second, 0.0);
  transfer::KvBody e;
  e.bytes_transferred = 10;
  e.speed = -0.0;
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{10}, 0.0));
  e.speed = std::nan("");
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{10}, 5.0));
  e.speed = -3;
  e.bytes_transferred = 500;
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{100}, 50.0));
}

TEST(PipeTransfer, SourceResolutionAndConfinement) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "photos" / "2024");
  std::filesystem::create_directories(dir / "other");
  std::ofstream(dir / "photos" / "2024" / "a.jpg") << "x";
  std::ofstream(dir / "other" / "b") << "x";
  std::filesystem::create_directories(dir / "photosX");
  std::vector<p2p::LocalShare> shares{{"s1", "photos", (dir / "photos").string()}};

  Result<std::filesystem::path> a = resolve_source_path(shares, ":Photos/2024/a.jpg");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(std::filesystem::equivalent(*a, dir / "photos" / "2024" / "a.jpg"));
  EXPECT_TRUE(resolve_source_path(shares, ":photos"));
  EXPECT_EQ(resolve_source_path(shares, ":/a.jpg").error().message,
            "Missing share name in source ':/a.jpg'");
  EXPECT_EQ(resolve_source_path(shares, ":music/a").error().message,
            "Share 'music' not found on this endpoint");
  EXPECT_THAT(resolve_source_path(shares, ":photos/../other/b").error().message,
              StartsWith("Invalid path in share 'photos': "));
  EXPECT_EQ(*resolve_source_path(shares, "/abs/path"), "/abs/path");

  EXPECT_TRUE(authorized_share_for_path(shares, dir / "photos" / "2024" / "a.jpg"));
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "other" / "b"));
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "photosX"));  // a prefix is not a parent
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "missing"));
  // A link inside the share that leads out of it is judged by where it leads.
  std::filesystem::create_symlink(dir / "other", dir / "photos" / "out");
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "photos" / "out" / "b"));
}

TEST(PipeTransfer, ItemNameComesFromThePathTheRequestNamed) {
  struct Case {
    const char* named;
    const char* sent;  // canonical path that is opened
    const char* kind;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/x/y/file.txt", "/x/y/file.txt", "file", "file.txt"},
      {"/s/docs/alias.txt", "/s/docs/real.txt", "file", "alias.txt"},  // a link: its own name
      {"/srv/photos-link", "/data/photos", "folder", "photos-link"},   // a share root via a link
      {"/s/album/", "/s/real-album", "folder", "album"},
      {"/s/album/.", "/s/real-album", "folder", "album"},
      {"/s/album//./", "/s/real-album", "folder", "album"},
      {"album", "/s/album", "folder", "album"},  // relative, as a local client may give it
      {"/s/album/..", "/s", "folder", "s"},      // ends in a parent step: the opened folder
      {"/s/a/b/../..", "/s", "folder", "s"},
      {".", "/home/me", "folder", "me"},
      {"/", "/", "folder", "folder"},  // a root has no name of its own
      {"/s/..", "/", "folder", "folder"},
      {"/x/\xff", "/x/\xff", "file", std::nullopt},
      {"/x/\xff", "/x/plain.txt", "file", std::nullopt},  // the name that would travel is judged
      {"/x/..", "/\xff", "folder", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " -> " + c.sent);
    EXPECT_EQ(source_item_name(c.named, c.sent, c.kind), c.name);
  }
}

// A link inside a share, or a share registered through a link, sends what it leads to. A local
// path names the item by its own final component; a path through a share name resolves to
// where it leads before anything else sees it, so the item takes that name.
TEST(PipeTransfer, ALinkTravelsUnderTheNameTheResolvedPathGivesIt) {
  testkit::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "photos" / "real-album");
  std::ofstream(dir / "photos" / "real.txt") << "x";
  std::ofstream(dir / "photos" / "real-album" / "p.jpg") << "y";
  fs::create_symlink("real.txt", dir / "photos" / "alias.txt");
  fs::create_directory_symlink("real-album", dir / "photos" / "album");
  fs::create_directory_symlink(dir / "photos", dir / "photos-link");
  const std::vector<p2p::LocalShare> shares{{"s1", "photos", (dir / "photos").string()},
                                            {"s2", "linked", (dir / "photos-link").string()}};
  struct Case {
    std::string source;
    fs::path opened;
    std::string name;
  };
  const fs::path real = fs::canonical(dir / "photos");
  const std::string local = (dir / "photos").string();
  const Case cases[] = {
      {local + "/alias.txt", real / "real.txt", "alias.txt"},
      {local + "/album", real / "real-album", "album"},
      {local + "/album/", real / "real-album", "album"},
      {local + "/album/.", real / "real-album", "album"},
      {(dir / "photos-link").string(), real, "photos-link"},
      {(dir / "photos-link").string() + "/alias.txt", real / "real.txt", "alias.txt"},
      {local + "/album/..", real, "photos"},
      {":photos/alias.txt", real / "real.txt", "real.txt"},
      {":photos/album/", real / "real-album", "real-album"},
      {":linked", real, "photos"},
      {":photos", real, "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Result<fs::path> resolved = resolve_source_path(shares, c.source);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    Result<CheckedSource> checked = check_source_in_shares(shares, *resolved);
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(checked->path, c.opened);
    EXPECT_EQ(checked->named, *resolved);
    EXPECT_EQ(
        source_item_name(checked->named, checked->path, checked->is_folder ? "folder" : "file"),
        c.name);
  }
}

// A FIFO, socket or device inside a share is refused for what it is; a source outside every
// share is refused for where it lies.
TEST(PipeTransfer, SourceRefusalsNameTheirCause) {
  testkit::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "share");
  fs::create_directories(dir / "other");
  std::ofstream(dir / "share" / "a.txt") << "x";
  std::ofstream(dir / "other" / "b.txt") << "x";
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "share" / "fifo").string() + "'").c_str()), 0);
  asio::io_context io;
  asio::local::stream_protocol::acceptor sock(io);
  sock.open();
  sock.bind(asio::local::stream_protocol::endpoint((dir / "share" / "sock").string()));
  const bool device =
      std::system(
          ("mknod '" + (dir / "share" / "null").string() + "' c 1 3 2>/dev/null").c_str()) == 0;
  fs::create_symlink("fifo", dir / "share" / "to-fifo");
  const std::vector<p2p::LocalShare> shares{{"s1", "share", (dir / "share").string()}};

  struct Case {
    std::string source;
    std::string text;
  };
  std::vector<Case> cases = {
      {":share/fifo", "Source ':share/fifo' is not a regular file or folder"},
      {":share/sock", "Source ':share/sock' is not a regular file or folder"},
      {":share/to-fifo", "Source ':share/to-fifo' is not a regular file or folder"},
      {(dir / "share" / "fifo").string(),
       "Source '" + (dir / "share" / "fifo").string() + "' is not a regular file or folder"},
      {(dir / "other" / "b.txt").string(),
       "Source must be inside an authorized share: " + (dir / "other" / "b.txt").string()},
  };
  if (device) {
    cases.push_back({":share/null", "Source ':share/null' is not a regular file or folder"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Result<fs::path> resolved = resolve_source_path(shares, c.source);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    Result<CheckedSource> checked = check_source_in_shares(shares, *resolved);
    ASSERT_FALSE(checked);
    EXPECT_EQ(source_check_refusal(checked.error(), c.source), c.text);
  }
  // A plain file and the share itself pass.
  EXPECT_TRUE(check_source_in_shares(shares, dir / "share" / "a.txt"));
  EXPECT_TRUE(check_source_in_shares(shares, dir / "share"));
  if (!device) GTEST_SKIP() << "no device node could be made here (needs root)";
}

TEST(PipeEpk, ApprovalRefusalsLeaveTheConfigUnchanged) {
  const std::string key = crypto::ed25519_public_key_text(crypto::generate_endpoint_keys());
  const std::string fp = *crypto::key_fingerprint(key);
  const WallTime now = std::chrono::system_clock::now();
  config::EndpointConfig base;
  base.epk_pending_key = key;
  base.epk_pending_fingerprint = fp;
  struct Case {
    std::function<void(config::EndpointConfig&)> setup;
    const char* expected;
    const char* text;
  };
  const Case cases[] = {
      {[](auto& c) { c.epk_pending_key.reset(); }, fp.c_str(), "No pending key to approve"},
      {[](auto& c) { c.epk_pending_fingerprint.reset(); }, fp.c_str(),
       "Pending key is missing its fingerprint"},
      {[](auto& c) { c.epk_pending_key = "not base64!"; }, fp.c_str(), "Pending key is invalid"},
      {[](auto& c) { c.epk_pending_fingerprint = "AAAAAAAAAAAAAAAA"; }, "AAAAAAAAAAAAAAAA",
       "Pending key fingerprint does not match its public key"},
      {[](auto&) {}, "other", "Pending key changed; refresh and review the new fingerprint"},
  };
  for (const Case& c : cases) {
    config::EndpointConfig cfg = base;
    c.setup(cfg);
    const config::EndpointConfig before = cfg;
    Result<ApprovedKey> r = approve_pending_key(cfg, c.expected, now);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(cfg, before);
  }
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
