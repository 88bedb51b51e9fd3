// Tests of the agent pipe's server over a real Unix socket: one request per connection, the
// socket's folder and permissions, and the answers of the request handlers as a client sees them.
#include "apps/endpoint/agent/pipe/pipe_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <tuple>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/config/config_store.h"
#include "core/crypto/endpoint_keys.h"
#include "platform/local_socket.h"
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

// True once |n| holds a notification (it was raised before the call).
asio::awaitable<bool> signalled(std::shared_ptr<Notify> n) {
  // With as_tuple a failed wait comes back as an error code, so the function returns false instead
  // of throwing out of the coroutine.
  auto [ec] = co_await n->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The server runs on its own thread over io_, while the test thread plays the client through
// exchange. Both share context_: tests fill its plain members before start(), and read what the
// server wrote under a lock, through atomics or after stop().
class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_shared<DaemonApiState>();
    // This names the configuration file without creating it, so a file found there later was
    // written by a request handler or by the test itself.
    context_->config_path = dir_ / "config.toml";
    // This is the one host the fixture sets; the answers are expected to name app.example.test in
    // the reinstall text and in cloudAppUrl.
    context_->api_url = "https://api.example.test";
  }
  // An ASSERT can leave a test early, and destroying a std::thread that is still joinable
  // terminates the process, so the join has to happen here for every test. A test that already
  // called stop() may pass through it again.
  void TearDown() override { stop(); }

  // The socket is bound and listening before the thread starts: start_pipe_server_at does that
  // synchronously and only the accept loop needs io_ to run. A test can therefore connect right
  // after start() without waiting or retrying.
  void start() {
    PipeEndpoint ep{socket_path(), std::nullopt};
    Result<TaskHandle<void>> h = start_pipe_server_at(io_.get_executor(), ep, context_);
    ASSERT_TRUE(h) << h.error().to_string();
    server_ = std::move(*h);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (server_.valid()) server_.abort();
    // The guard counts as outstanding work. While it exists run() does not return, even with the
    // accept loop ended, and the join below would block for good.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // The folder "s" is not made by the fixture, so start() also covers creating the directory. A
  // Unix socket address holds only about a hundred bytes of path, so the names below the temporary
  // directory must stay short.
  std::filesystem::path socket_path() const { return dir_ / "s" / "tarnbeck-agent.sock"; }

  // Sends |bytes| and reads every answer line until the agent closes the connection.
  std::vector<std::string> exchange(const std::string& bytes) {
    // This context is never run: every client call below blocks the calling thread. That is why a
    // test needing two requests at once has to use further threads.
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    // Without an error_code argument connect throws when nobody listens, which fails the test at
    // once.
    s.connect(asio::local::stream_protocol::endpoint(socket_path().string()));
    asio::write(s, asio::buffer(bytes));
    s.shutdown(asio::local::stream_protocol::socket::shutdown_send);  // the end of the request
    std::string all;
    boost::system::error_code ec;
    // The read goes on until the agent closes its end, which arrives as the error eof. Passing ec
    // keeps this normal ending from being thrown as an exception.
    asio::read(s, asio::dynamic_buffer(all), ec);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
      // Each answer must end in a line feed. For the 15 characters of {"type":"pong"} plus the
      // line feed, nl is 15 and pos becomes 16, the size of the data, which ends the loop.
      size_t nl = all.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "answer without line feed";
      // EXPECT_NE does not leave the function. Without this break npos + 1 would wrap to 0 and the
      // loop would start over from the beginning forever.
      if (nl == std::string::npos) break;
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the thread object,
  // the server handle and the io_context that used files in it. work_ is initialised from io_ and
  // has to stay declared after it.
  testkit::TempDir dir_;
  std::shared_ptr<DaemonApiState> context_;
  asio::io_context io_;
  // It is an optional so that stop() can give the guard up before the join, long before the
  // fixture is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  TaskHandle<void> server_;
  std::thread thread_;
};

TEST_F(PipeServerTest, AnswersOneRequestPerConnection) {
  start();
  // Comparing the whole vector checks three things at once: the exact text, that there is a single
  // line, and that the agent then closes the connection, since exchange would not return
  // otherwise.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n"), std::vector<std::string>{R"({"type":"pong"})"});
  // Only the first line is handled.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n{\"type\":\"shutdown\"}\n"),
            std::vector<std::string>{R"({"type":"pong"})"});
  // A final carriage return is trimmed; so is the missing line feed at the end of the stream.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\r\n").size(), 1u);
  // An empty object is valid JSON without a type, and it earns an error answer. Blank input, by
  // contrast, is met with silence, as the next test shows.
  std::vector<std::string> invalid = exchange("{}\n");
  ASSERT_EQ(invalid.size(), 1u);
  nlohmann::json v = nlohmann::json::parse(invalid[0]);
  EXPECT_EQ(v["type"], "error");
  EXPECT_THAT(v["message"].get<std::string>(), StartsWith("Invalid request: "));
  EXPECT_THAT(v["message"].get<std::string>(), HasSubstr("missing field `type`"));
}

TEST_F(PipeServerTest, EmptyLinesClosedClientsAndLargeLines) {
  start();
  // No bytes at all, then a line of blanks: in both cases the agent closes without writing. An
  // empty result from exchange means just that, because a failed connect would have thrown.
  EXPECT_TRUE(exchange("").empty());
  EXPECT_TRUE(exchange("   \n").empty());
  EXPECT_TRUE(exchange("\xff\xfe\n").empty());  // not UTF-8: no answer
  // A request line of several megabytes is read whole.
  std::string big = R"({"type":"ping","pad":")" + std::string(3 << 20, 'a') + "\"}\n";
  // The pad value is 3 << 20, that is 3,145,728 characters, under a key that ping does not know.
  // Were the line cut anywhere the JSON would be broken, so the pong shows that the whole of it
  // was read.
  EXPECT_EQ(exchange(big), std::vector<std::string>{R"({"type":"pong"})"});
  // A further plain ping shows that the accept loop outlived the silent clients and the large
  // line.
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n").size(), 1u);
}

TEST_F(PipeServerTest, SocketIsPrivateAndASecondServerIsRefused) {
  start();
  std::error_code ec;
  auto perms = std::filesystem::status(socket_path(), ec).permissions();
  // The mask keeps the nine permission bits and the comparison is exact, so one bit for the group
  // or others, or an execute bit, fails the test.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This context is never run. The refusal has to come straight from the call, before any accept
  // loop is spawned. What counts is that somebody accepts on the socket, so the first server is
  // "another agent" although it lives in the same process.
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
  // The mask covers the three special bits besides the nine permission bits, so a shared folder
  // reads as 01777 and not as 0777.
  return static_cast<unsigned>(perms) & 07777;
}

// Unlike the mode of a newly created folder, the mode set here is not reduced by the process's
// umask, so the cases get exactly the bits they name. A failure throws.
void set_mode(const std::filesystem::path& p, unsigned mode) {
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

// XDG_RUNTIME_DIR may name a folder other accounts share (mode 1777): one of them can make the
// "tarnbeck" folder in it first, or a link in its place.
TEST_F(PipeServerTest, OnlyAFolderOfTheAgentsOwnAccountHoldsThePipe) {
  namespace fs = std::filesystem;
  const fs::path runtime = dir_ / "run";
  // This is the fallback: the pipe's path is expected directly in it when the runtime folder is
  // shared with other accounts.
  const fs::path config_dir = dir_ / "cfg";
  const fs::path victim = dir_ / "victim";
  fs::create_directories(config_dir);
  fs::create_directories(victim);
  // 0755 differs from the 0700 the agent gives its own folder. Had the agent followed the link and
  // set the mode, the check at the end of the case would see it.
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
  // The order matters. The first case keeps its runtime folder, and the "tarnbeck" folder the
  // agent made in it is what the second case finds there already. A case put between the two would
  // change what the second one tests.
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
    // Giving a folder to another uid needs root. Only this case is passed over, before it has
    // created anything, and the remaining ones still run.
    if (c.left == Case::Left::kForeignFolder && platform::effective_uid() != 0) {
      std::cout << "skipped: another account's folder needs root\n";
      continue;
    }
    fs::create_directories(runtime);
    set_mode(runtime, c.runtime_mode);
    const fs::path folder = runtime / "tarnbeck";
    if (c.left == Case::Left::kForeignFolder) {
      fs::create_directory(folder);
      // With 0777 everybody may write to the folder, so a refusal can only rest on who owns it and
      // not on a failed write.
      set_mode(folder, 0777);
      ASSERT_TRUE(platform::set_owner(folder, 65534));
    } else if (c.left == Case::Left::kLink) {
      fs::create_directory_symlink(victim, folder);
    }
    // The path is chosen with the real privacy check. A runtime folder of mode 01777 fails it and
    // the path moves to the configuration folder. In the link case the runtime folder itself is
    // private, so the path stays there and the refusal is left to the server's start.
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
      // This holds for the configuration folder as well, which the test had created with a default
      // mode: a folder that exists already is brought to 0700 too.
      EXPECT_EQ(mode_of(path.parent_path()), 0700u);
      // The abort has to come before run(). With the loop still accepting, run() would not return
      // and the test would hang.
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
      // Checked again after the direct attempt: the refusal comes before a socket file or anything
      // else is put into the folder.
      EXPECT_TRUE(fs::is_empty(folder));
    }
    if (c.left == Case::Left::kLink) {
      EXPECT_EQ(mode_of(victim), 0755u);
      EXPECT_TRUE(fs::is_empty(victim));
    }
    // remove_all deletes a link itself and does not follow it, so the victim folder is still there
    // after the link case.
    if (!c.kept) fs::remove_all(runtime);
  }
}

TEST_F(PipeServerTest, StaleSocketFileIsReplaced) {
  {
    asio::io_context io;
    std::filesystem::create_directories(socket_path().parent_path());
    // The constructor binds and listens, which creates the socket file. Closing the descriptor
    // does not delete that file, and so it becomes stale at the end of the block.
    asio::local::stream_protocol::acceptor a(io, socket_path().string());
  }  // closed: the file stays, nobody listens
  // Without a leftover file the test would pass and prove nothing. Binding to an existing path
  // fails with "address in use", so start() can only succeed by removing the file first.
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  start();
  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n").size(), 1u);
}

TEST_F(PipeServerTest, ShutdownAcknowledgesThenSignals) {
  start();
  EXPECT_EQ(exchange("{\"type\":\"shutdown\"}\n"),
            std::vector<std::string>{R"({"type":"shutdown_ack"})"});
  // The wait begins only after exchange has returned, so the notification must be kept for a later
  // waiter and not just wake those already waiting.
  EXPECT_TRUE(testkit::run_sync(signalled(context_->shutdown_signal)));
}

TEST_F(PipeServerTest, FixedAnswersAndProgressLookups) {
  start();
  std::vector<std::string> proxy =
      exchange(R"({"type":"api_proxy","method":"GET","path":"/x","body":{"a":1}})"
               "\n");
  ASSERT_EQ(proxy.size(), 1u);
  // The raw string uses the delimiter x because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too early.
  EXPECT_EQ(proxy[0],
            R"({"type":"error","message":"this tarnbeck CLI is outdated; reinstall to continue )"
            R"x((see https://app.example.test/download)"})x");

  std::vector<std::string> unknown =
      exchange(R"({"type":"get_transfer_progress","transfer_id":"t1"})"
               "\n");
  ASSERT_EQ(unknown.size(), 1u);
  nlohmann::json u = nlohmann::json::parse(unknown[0]);
  // An unknown transfer is not an answer of type "error": it comes in the usual envelope with its
  // source, and only success and error inside the body tell the failure.
  EXPECT_EQ(u["source"], "local");
  EXPECT_EQ(u["body"]["success"], false);
  EXPECT_THAT(u["body"]["error"].get<std::string>(), HasSubstr("not yet available"));

  transfer::KvBody body;
  body.transfer_id = "t1";
  body.status = "transferring";
  body.completed_chunks = 2;
  body.total_chunks = 4;
  body.bytes_transferred = 20;
  // JSON has no form for NaN, so the speed is expected as null in the answer below.
  body.speed = std::nan("");
  asio::io_context io;
  // The lambda captures nothing and takes its values as parameters. Those are copied into the
  // coroutine's frame and stay valid while it is suspended, which captures of a lambda object that
  // is gone by then would not.
  auto stored = [](std::shared_ptr<transfer::SharedProgress> p,
                   transfer::KvBody b) -> asio::awaitable<void> { co_await p->report(b); };
  spawn_detached(io.get_executor(), stored(context_->shared_progress, body), "progress report");
  // run() returns once the report is stored, so the lookup that follows cannot overtake it.
  io.run();
  std::vector<std::string> known = exchange(R"({"type":"get_transfer_progress","transfer_id":"t1"})"
                                            "\n");
  ASSERT_EQ(known.size(), 1u);
  // The text is compared byte for byte, key order included: type, source and body on the outside,
  // alphabetical inside. The null errorMessage and the eta of 0 come from fields the report left
  // untouched.
  EXPECT_EQ(
      known[0],
      R"({"type":"transfer_progress","source":"local","body":{"data":{"bytesTransferred":20,)"
      R"("completedChunks":2,"errorMessage":null,"eta":0,"speed":null,"status":"transferring",)"
      R"("totalChunks":4,"transferId":"t1"},"success":true}})");
}

TEST_F(PipeServerTest, PairingIsStoredAndItsTokenNeverLogged) {
  // The capture is set up before the server starts and takes debug lines too, so the search for
  // the token covers the most talkative setting, from the first line on.
  testkit::LogCapture log("tarnbeck=debug");
  start();
  std::vector<std::string> a =
      exchange(R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"tok-SECRET-1",)"
               R"("endpoint_id":"ep-1","endpoint_name":"desk","user_id":"u1","user_email":"a@b",)"
               R"("org_id":null,"org_name":null}})"
               "\n");
  EXPECT_EQ(a, std::vector<std::string>{R"({"type":"endpoint_token_saved"})"});
  // The file is read from disk right after the answer, so "endpoint_token_saved" has to mean that
  // the write is finished. No configuration file existed before the request.
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoint_token, "tok-SECRET-1");
  EXPECT_EQ(cfg->endpoint_id, "ep-1");
  EXPECT_EQ(cfg->owner_user_id, "u1");
  EXPECT_FALSE(cfg->org_id);
  // The count of zero means something only together with the next check, which shows that the
  // request's log line did reach the capture.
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
  // The last request carries no org_id: the stored o1 stays while the token moves on from t2 to
  // t3.
  EXPECT_EQ(cfg->org_id, "o1");
  EXPECT_EQ(cfg->endpoint_token, "t3");
  // Exactly one line, from the middle request. The last one does not log o1 although it stays
  // stored, so the line shows the org the request carried and not the one kept.
  EXPECT_EQ(log.matching("org_id=Some(\"o1\")").size(), 1u);
}

TEST_F(PipeServerTest, KeyPinningRequests) {
  start();
  // Anything but a single answer line becomes a null JSON value. Its fields are null as well, so
  // the comparison fails cleanly instead of lines[0] being read from an empty vector.
  auto message = [&](const std::string& req) {
    std::vector<std::string> lines = exchange(req + "\n");
    return lines.size() == 1 ? nlohmann::json::parse(lines[0]) : nlohmann::json();
  };
  // The missing fingerprint is judged first: no key is pending here either, yet the answer speaks
  // of the fingerprint. Only with one given does the next request get as far as the pending key.
  EXPECT_EQ(message(R"({"type":"epk_accept"})")["message"],
            "Expected pending fingerprint is required; refresh and retry");
  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":"x"})")["message"],
            "No pending key to approve");

  // The key has to be a real one, because approval checks that the text is a valid key and that
  // the fingerprint belongs to it.
  const std::string key = crypto::ed25519_public_key_text(crypto::generate_endpoint_keys());
  const std::string fp = *crypto::key_fingerprint(key);
  // The file is changed behind the running agent's back. The next request already sees the pending
  // key, so the handler reads the file anew and does not answer from an older copy.
  ASSERT_TRUE(config::update_config(context_->config_path, [&](config::EndpointConfig& c) {
    c.epk_pending_key = key;
    c.epk_pending_fingerprint = fp;
    c.epk_pending_heartbeat_managed = true;
  }));
  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":"other"})")["message"],
            "Pending key changed; refresh and review the new fingerprint");
  // A wrong fingerprint costs nothing: the key is still pending and can be approved by the next
  // request.
  EXPECT_EQ(config::load_config(context_->config_path)->epk_pending_key, key);

  EXPECT_EQ(message(R"({"type":"epk_accept","expected_fingerprint":")" + fp + "\"}")["type"],
            "epk_action_ack");
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  // Approval moves the key: what was pending is now pinned, with its fingerprint, and neither the
  // pending key nor its heartbeat flag is left behind.
  EXPECT_EQ(cfg->epk_pinned_key, key);
  EXPECT_EQ(cfg->epk_pinned_fingerprint, fp);
  EXPECT_FALSE(cfg->epk_pending_key);
  EXPECT_FALSE(cfg->epk_pending_heartbeat_managed);

  EXPECT_EQ(message(R"({"type":"epk_reset"})")["type"], "epk_action_ack");
  // cfg is a copy from before the reset, so the file has to be loaded again to see the pinned key
  // gone.
  cfg = config::load_config(context_->config_path);
  EXPECT_FALSE(cfg->epk_pinned_key);
  EXPECT_FALSE(cfg->epk_public_key);
}

// True while some thread of this process waits for a file lock (the kernel's lock table names
// the waiter with "->").
bool waiting_for_a_file_lock() {
  std::ifstream locks("/proc/locks");
  // The blanks on both sides make the number match as a whole word, so that process 123 is not
  // found in the entry of process 41234.
  const std::string pid = " " + std::to_string(platform::current_process_id()) + " ";
  for (std::string line; std::getline(locks, line);) {
    // Both parts must stand on the same line: a lock that is held has no "->", and a waiter of
    // another process has a different number. Only whole-file locks taken with flock are listed as
    // FLOCK.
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
  // All four cases run against one agent and one configuration file, in this order. No key is
  // pending in any of them, hence the refusal for epk_accept, and the pairing stored by the third
  // is in the file when the fourth declines.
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
    // The optional lets the lock be released in the middle of the case, while the futures declared
    // after it are still in use.
    std::optional<config::ConfigLock> held;
    {
      // An flock lock belongs to the open file and not to the process. The agent opens the file
      // for itself and therefore has to wait, although the holder is a thread of the same process.
      Result<config::ConfigLock> lock = config::lock_config_file(context_->config_path);
      ASSERT_TRUE(lock) << lock.error().to_string();
      held.emplace(std::move(*lock));
    }
    // This needs a thread of its own: exchange returns only when the agent closes the connection,
    // and the agent cannot answer until the lock is released below.
    auto change = std::async(std::launch::async,
                             [this, &c] { return exchange(std::string(c.request) + "\n"); });
    while (!waiting_for_a_file_lock()) std::this_thread::yield();
    // The ping is sent only after the kernel lists the waiter. Sent earlier, it might be answered
    // before the change had reached the lock, and would prove nothing.
    auto ping =
        std::async(std::launch::async, [this] { return exchange("{\"type\":\"ping\"}\n"); });
    // Bounded only so that a fault ends the test instead of hanging it.
    const bool answered = ping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // This must not be an ASSERT. Leaving the scope here would destroy the futures first, and the
    // destructor of an std::async future waits for its task, while the lock those tasks need would
    // be released only afterwards.
    EXPECT_TRUE(answered) << "the ping waited for the configuration lock";
    // The release has to come before change.get(), which would otherwise wait for an answer that
    // depends on this very lock.
    held.reset();
    EXPECT_EQ(ping.get(), std::vector<std::string>{R"({"type":"pong"})"});
    EXPECT_EQ(change.get(), std::vector<std::string>{c.answer});
  }
}

TEST_F(PipeServerTest, DeclineWithoutEndpointIdClearsLocallyThenLogsOut) {
  // The token and id go into the file before the agent starts, so the decline has a stored pairing
  // to clear.
  ASSERT_TRUE(config::update_config(context_->config_path, [](config::EndpointConfig& c) {
    c.endpoint_token = "tok";
    c.endpoint_id = "ep";
  }));
  start();
  EXPECT_EQ(exchange("{\"type\":\"epk_decline\"}\n"),
            std::vector<std::string>{R"({"type":"epk_action_ack"})"});
  Result<config::EndpointConfig> cfg = config::load_config(context_->config_path);
  ASSERT_TRUE(cfg);
  // The token is gone from the file by the time the answer is read. The logout signal then tells
  // the rest of the agent, which cannot see a change of the file by itself.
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
  // With nothing to report these keys are left out altogether, not written as null or false. A
  // client has to test for their presence.
  for (const char* absent : {"udpBufferOptimization", "pendingAgentUpdate", "recentUpdate",
                             "uiUpdateAvailable", "uiDownload", "update_hint", "setup_mode",
                             "pairing_window_open", "draining", "epkPending"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["cloudAppUrl"], "https://app.example.test");
  // No status source is set in this test, and the state then reads "connected" and not unknown or
  // missing.
  EXPECT_EQ(s["connectivity"]["state"], "connected");
  // Here the rule is the other way round from the absent keys above: the key is written and its
  // value is null. Two checks are needed to tell this from a missing key.
  EXPECT_TRUE(s["connectivity"].contains("last_success_secs_ago"));
  EXPECT_TRUE(s["connectivity"]["last_success_secs_ago"].is_null());
}

// What the daemon reports through the pipe's status interface, as a test stands it in.
class DegradedDaemon final : public StatusSources {
 public:
  // last_success_secs_ago stays unset so that its null form is covered. The other figures are all
  // different, so two fields swapped on the way into the snapshot would show.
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
  // Written on the server's thread without a lock, so a test may read it only after stop(). It
  // stays empty when the interface was never asked.
  std::optional<SteadyTime> asked_with;
};

TEST_F(PipeServerTest, StatusReadsTheDaemonThroughItsInterface) {
  auto daemon = std::make_shared<DegradedDaemon>();
  // The pointer is set before start(), since the server's thread reads it without a lock.
  context_->status_sources = daemon;
  const SteadyTime before = std::chrono::steady_clock::now();
  start();
  std::vector<std::string> lines = exchange("{\"type\":\"get_status\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json s = nlohmann::json::parse(lines[0])["snapshot"];
  // The whole object is compared, so a key too many fails the test as well as a wrong value.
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
  // One running transfer and the three sync runs of DegradedDaemon make the expected
  // active_transfers of 1 + 3 = 4; active_sync_runs gives the 3 once more on its own.
  context_->running_transfer_count->store(1);
  start();
  EXPECT_FALSE(context_->draining_for_update->load());
  // The second round shows that the request does not toggle the mode and that asking again leaves
  // the figures as they were.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(exchange("{\"type\":\"prepare_shutdown\"}\n"),
              std::vector<std::string>{
                  R"({"type":"draining","active_transfers":4,"active_sync_runs":3})"});
    EXPECT_TRUE(context_->draining_for_update->load());
  }
  // The same text is read back as the supervisor's side would read it, which ties the order of
  // DrainingResp's fields to the JSON: transfers first, then sync runs.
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
    // get_if gives a null pointer when the answer is of another kind, so a wrong answer ends the
    // test with its text and not with an exception.
    const auto* nonce = std::get_if<WebNonceResp>(&*answer);
    ASSERT_NE(nonce, nullptr) << lines[0];
    // 32 characters from the sixteen lower-case hexadecimal digits, which amounts to 16 bytes.
    EXPECT_EQ(nonce->nonce.size(), 32u);
    EXPECT_EQ(nonce->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    nonces.push_back(nonce->nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  stop();
  std::lock_guard lock(context_->web_window_nonce->mu);
  // Only the newest nonce is kept, so one handed out earlier no longer matches once another has
  // been asked for.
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
  // Every request is well formed and would be understood by a paired agent, so the one common text
  // comes from the unpaired state and not from reading the request. Even set_endpoint_pairing is
  // refused over the pipe.
  for (const char* request :
       {R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t","endpoint_id":"e"}})",
        R"({"type":"epk_reset"})", R"({"type":"epk_decline"})",
        R"({"type":"browse","share_name":"Docs"})",
        R"({"type":"transfer","source_path":"/etc/hostname","dest_uri":"box:Docs/x"})",
        R"({"type":"prepare_shutdown"})"}) {
    EXPECT_EQ(exchange(std::string(request) + "\n"), std::vector<std::string>{refused}) << request;
  }
  // Nothing in this test creates the file, so its absence shows that none of the refused requests
  // got as far as writing the configuration.
  EXPECT_FALSE(std::filesystem::exists(context_->config_path));
  // prepare_shutdown was among the refused requests, and the refusal came before drain mode was
  // switched on.
  EXPECT_FALSE(context_->draining_for_update->load());

  EXPECT_EQ(exchange("{\"type\":\"ping\"}\n"), std::vector<std::string>{R"({"type":"pong"})"});
  std::vector<std::string> status = exchange("{\"type\":\"get_status\"}\n");
  ASSERT_EQ(status.size(), 1u);
  nlohmann::json snapshot = nlohmann::json::parse(status[0])["snapshot"];
  // The snapshot of a fresh but not unpaired agent leaves this key out, so its presence alone
  // tells the two states apart.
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
  // The same mistake is answered in two shapes: browse gives a typed error that ends in "on this
  // endpoint", checksum an object with success and error but no type.
  EXPECT_EQ(exchange(R"({"type":"browse","share_name":"Docs"})"
                     "\n"),
            std::vector<std::string>{
                R"({"type":"error","message":"Share 'Docs' not found on this endpoint"})"});
  EXPECT_EQ(exchange(R"({"type":"checksum","share_name":"Docs","path":"a"})"
                     "\n"),
            std::vector<std::string>{R"({"success":false,"error":"Share 'Docs' not found"})"});
}

// A transfer's source is resolved, looked at and checked against the shares on the pool, never
// on the loop that serves the pipe; the refusals are the same.
TEST_F(PipeServerTest, ATransfersSourceIsCheckedOnThePool) {
  std::mutex mu;
  std::vector<std::thread::id> checks;
  // Locals are destroyed in reverse order. Declared after mu and checks, this removes the hook
  // while both still exist, also when an ASSERT leaves the test early; the server's thread is
  // still running at that moment.
  struct ResetFault {  // before what the hook sees goes
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  // The hook is called on the thread that runs the job and only notes which one that is, so the
  // job itself goes on as usual. Jobs with other labels are passed over.
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    if (label != "source check task failed") return;
    std::lock_guard lock(mu);
    checks.push_back(std::this_thread::get_id());
  });
  start();  // no node: no shares registered
  const std::string missing = (dir_ / "missing").string();
  const std::string outside = (dir_ / "outside.txt").string();
  std::ofstream(outside) << "bytes";
  // The last figure is the number of pool jobs. A missing source is refused after the first one; a
  // file that exists needs a second job to find that no share contains it.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {missing, "Source not found: " + missing, 1},
      {outside, "Source must be inside an authorized share: " + outside, 2},
  };
  for (const auto& [source, refusal, jobs] : cases) {
    SCOPED_TRACE(source);
    {
      std::lock_guard lock(mu);
      checks.clear();
    }
    nlohmann::json request = {
        {"type", "transfer"}, {"source_path", source}, {"dest_uri", "box:Docs/x"}};
    std::vector<std::string> answer = exchange(request.dump() + "\n");
    ASSERT_FALSE(answer.empty());
    // The refusal is turned into a JSON string first, so that it is quoted and escaped just as it
    // is inside the answer line.
    EXPECT_THAT(answer.back(), HasSubstr(nlohmann::json(refusal).dump()));
    std::lock_guard lock(mu);
    ASSERT_EQ(checks.size(), jobs) << "the source was checked on the loop";
    // thread_ is the one thread running the server's loop. An equal id would mean that file system
    // calls had held up every other client.
    for (const std::thread::id& id : checks) EXPECT_NE(id, thread_.get_id());
  }
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
