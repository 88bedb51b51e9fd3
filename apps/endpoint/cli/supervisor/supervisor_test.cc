#include "apps/endpoint/cli/supervisor/supervisor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "apps/endpoint/cli/supervisor/slot_probe.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/supervisor_process.h"
#include "apps/endpoint/cli/supervisor/supervisor_records.h"
#include "apps/endpoint/cli/supervisor/update_watch.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using updater::Slot;

std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// A slot program that answers "--build-id" and "--version" as told.
void install_slot(const fs::path& root, Slot slot, const std::string& body,
                  std::optional<std::string> marker) {
  write_script(updater::slot_binary_path(root, slot), body);
  if (marker) std::ofstream(updater::slot_dir(root, slot) / ".build") << *marker;
}

std::string answering(const std::string& build_id_out, const std::string& version_out) {
  return "case \"$1\" in --build-id) printf '" + build_id_out + "';; --version) printf '" +
         version_out + "';; esac";
}

TEST(SupervisorTablesTest, BackoffsAndExitCodeWaits) {
  const std::pair<std::uint32_t, int> restart[] = {{0, 5},  {1, 5},   {2, 10},  {3, 30},
                                                   {4, 60}, {5, 300}, {6, 300}, {UINT32_MAX, 300}};
  for (auto [crashes, want] : restart) EXPECT_EQ(restart_backoff(crashes).count(), want) << crashes;
  const std::pair<std::uint32_t, int> forced[] = {{1, 10}, {2, 30}, {3, 60}, {4, 300}, {9, 300}};
  for (auto [attempts, want] : forced) {
    EXPECT_EQ(forced_update_backoff(attempts).count(), want) << attempts;
  }
  EXPECT_EQ(exit_code_wait(43), Seconds(900));
  EXPECT_EQ(exit_code_wait(44), Seconds(60));
  EXPECT_EQ(exit_code_wait(45), std::nullopt);
  for (int code : {42, 43, 44, 45}) EXPECT_TRUE(is_special_exit_code(code)) << code;
  for (int code : {-1, 0, 1, 41, 46, 137}) EXPECT_FALSE(is_special_exit_code(code)) << code;
}

TEST(SupervisorTablesTest, PairingBoxIsNineLinesOf61Characters) {
  std::istringstream box{std::string(pairing_box())};
  std::string line;
  int lines = 0;
  while (std::getline(box, line)) {
    ++lines;
    std::size_t chars = 0;
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(chars, 61u) << line;
  }
  EXPECT_EQ(lines, 9);
  EXPECT_TRUE(pairing_box().starts_with("\u250c\u2500 TarnBeck supervisor: awaiting pairing"));
}

TEST(SupervisorRecordsTest, StatusAnswers) {
  struct Row {
    const char* text;
    bool reads;
    std::optional<AgentStatusData> data;
  };
  const Row rows[] = {
      {R"({"success":true,"data":{"active_transfers":2,"active_sync_runs":1,"draining":false,)"
       R"("update_hint":null,"build":"x"}})",
       true, AgentStatusData{2, 1, std::nullopt, false}},
      {R"({"success":true,"data":{}})", true, AgentStatusData{}},
      {R"({"success":true,"data":null})", true, std::nullopt},
      {R"({"success":false})", true, std::nullopt},
      {R"({"success":true,"data":{"update_hint":"B2"}})", true, AgentStatusData{0, 0, "B2", false}},
      {R"({"data":{}})", false, std::nullopt},
      {R"({"success":true,"data":{"active_transfers":-1}})", false, std::nullopt},
      {R"({"success":true,"data":{"active_transfers":1.5}})", false, std::nullopt},
      {R"({"success":true,"data":{"active_transfers":null}})", false, std::nullopt},
      {R"({"success":true,"data":{"draining":null}})", false, std::nullopt},
      {R"({"success":true,"data":{},"data":{}})", false, std::nullopt},
      {R"({"success":true,"data":{}} x)", false, std::nullopt},
      // A record is an object: the list form of its members is no answer.
      {R"([true,{}])", false, std::nullopt},
      {R"({"success":true,"data":[2,1,null,false]})", false, std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = read_agent_status_answer(row.text);
    ASSERT_EQ(got.has_value(), row.reads) << row.text;
    if (got) {
      EXPECT_EQ(got->data, row.data) << row.text;
    }
  }
  EXPECT_EQ(busy_count(AgentStatusData{UINT64_MAX, 5, std::nullopt, false}), UINT64_MAX);
  EXPECT_EQ(busy_count(AgentStatusData{2, 1, std::nullopt, false}), 3u);
}

TEST(SupervisorRecordsTest, TimestampsAndPendingFile) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1798761599), "2026-12-31T23:59:59Z");
  EXPECT_EQ(utc_timestamp(1798761599 + 86400), "2027-01-01T23:59:59Z");
  // An offset up to the largest unsigned value stops at the last second rather than wrapping.
  EXPECT_EQ(seconds_after(1798761599, 86400), 1798761599 + 86400);
  EXPECT_EQ(seconds_after(-7, 86400), 86400);
  EXPECT_EQ(seconds_after(1798761599, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(seconds_after(INT64_MAX, 1), INT64_MAX);
  EXPECT_TRUE(utc_timestamp(INT64_MAX).ends_with("T15:30:07Z")) << utc_timestamp(INT64_MAX);

  testkit::TempDir dir;
  const fs::path path = pending_update_path(dir.path() / "state");
  ASSERT_TRUE(write_pending_update(path, {"B2", "2026-12-18T05:00:00Z", "2026-12-19T05:00:00Z"}));
  EXPECT_EQ(
      read_text(path),
      R"({"build":"B2","downloadedAt":"2026-12-18T05:00:00Z","maxWaitUntil":"2026-12-19T05:00:00Z"})");
}

// A loopback HTTP listener that answers each request with the whole response |answer|.
class ScriptedHttp {
 public:
  explicit ScriptedHttp(std::string answer)
      : acceptor_(io_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttp() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      std::string request;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(answer_), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      char sink[256];
      while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http_answer(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

// The health probe asks the pipe; only an agent with no pipe is asked over its web listener, and
// only a held listener there makes an HTTP-only failure.
TEST(SupervisorWatchTest, ProbesThePipeAndTheWebListenerOnlyWithoutOne) {
  testkit::TempDir dir;
  const fs::path socket = dir / "agent.sock";
  const DaemonClient pipe(socket);
  cloud::HttpClientOptions options;
  options.direct = true;
  options.request_timeout = std::chrono::milliseconds(10'000);
  auto client = cloud::HttpClient::create(options);
  ASSERT_TRUE(client);
  ScriptedHttp answering(http_answer("200 OK", R"({"success":true,"data":{"update_hint":"web"}})"));
  ScriptedHttp held(http_answer("503 Service Unavailable", "Too many connections"));
  std::uint16_t closed_port = 0;
  {
    ScriptedHttp gone(http_answer("200 OK", "{}"));
    closed_port = gone.port();
  }
  const std::string pipe_status =
      R"({"type":"status","snapshot":{"active_transfers":2,"update_hint":"pipe"}})"
      "\n";
  struct Case {
    const char* what;
    std::optional<std::string> pipe_answer;  // none: nothing listens on the pipe
    std::uint16_t web_port;
    std::optional<std::string> hint;  // none: no answer
    bool http_only;
  };
  const Case cases[] = {
      {"pipe answers, web held", pipe_status, held.port(), "pipe", false},
      {"pipe closes unanswered, web answers", "", answering.port(), std::nullopt, false},
      {"no pipe, web answers", std::nullopt, answering.port(), "web", false},
      {"no pipe, web held", std::nullopt, held.port(), std::nullopt, true},
      {"no pipe, nothing on the web port", std::nullopt, closed_port, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(socket);
    std::optional<FakeAgent> agent;
    if (c.pipe_answer) agent.emplace(socket, *c.pipe_answer);
    const AgentProbe probe = fetch_agent_status(
        pipe, **client, fmt::format("http://127.0.0.1:{}/api/status", c.web_port));
    EXPECT_EQ(probe.data ? probe.data->update_hint : std::nullopt, c.hint);
    EXPECT_EQ(probe.http_only, c.http_only);
  }
}

// The watch's timers: a tick is taken once it is due, and ticks missed while the watch was busy
// are each taken, one after another, when it looks again.
TEST(SupervisorWatchTest, TicksMissedWhileBusyComeOneAfterAnother) {
  using std::chrono::seconds;
  const SupervisorClock::time_point start{};
  const seconds period(30);
  struct Case {
    seconds looked_at;  // since |start|; the first tick is due at 30 s
    int ticks;
  };
  const Case cases[] = {{seconds(29), 0}, {seconds(30), 1},  {seconds(59), 1},
                        {seconds(60), 2}, {seconds(100), 3}, {seconds(3600), 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looked_at.count());
    SupervisorClock::time_point next = start + period;
    int ticks = 0;
    while (ticks <= 1000 && take_tick(next, period, start + c.looked_at)) ++ticks;
    EXPECT_EQ(ticks, c.ticks);
    // The next tick is the first one after the look, on the timer's own beat.
    EXPECT_EQ(next, start + period * (c.ticks + 1));
  }
}

// A check that throws ends only the check: its fault comes back as the task's result, marked
// as a fault, and an ordinary result or error is handed back unmarked.
TEST(SupervisorWatchTest, ACheckThatThrowsHandsBackItsFault) {
  struct Case {
    const char* name;
    UpdateCheckTask::Job job;
    bool faulted;
    std::string text;  // the error's message; empty: a result
  };
  const Case cases[] = {
      {"std exception",
       [](WriteGate*) -> Result<UpdateCheckResult> {
         throw std::runtime_error("manifest reader broke");
       },
       true, "manifest reader broke"},
      {"other exception", [](WriteGate*) -> Result<UpdateCheckResult> { throw 7; }, true,
       "unknown exception"},
      {"error",
       [](WriteGate*) -> Result<UpdateCheckResult> {
         return Error(Errc::kNotFound, "No build for linux-x86_64");
       },
       false, "No build for linux-x86_64"},
      {"up to date",
       [](WriteGate*) -> Result<UpdateCheckResult> { return UpdateCheckResult(UpToDate{"B1"}); },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateCheckTask task(c.job);
    std::optional<UpdateCheckTask::Done> done;
    while (!(done = task.take())) std::this_thread::yield();
    EXPECT_EQ(done->faulted, c.faulted);
    if (c.text.empty()) {
      ASSERT_TRUE(done->result.has_value());
      EXPECT_EQ(std::get<UpToDate>(*done->result).build, "B1");
    } else {
      ASSERT_FALSE(done->result.has_value());
      EXPECT_EQ(done->result.error().message, c.text);
    }
    EXPECT_FALSE(task.take().has_value());
  }
}

TEST(SupervisorLockTest, LockContentAndImageNames) {
  const std::pair<const char*, std::optional<std::uint32_t>> pids[] = {
      {"123", 123},
      {"123\n", 123},
      {" +7 ", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}};
  for (auto [text, want] : pids) EXPECT_EQ(parse_lock_pid(text), want) << text;
  EXPECT_TRUE(is_agent_image("/home/u/.config/tarnbeck/bin/slot-a/tarnbeck-agent"));
  EXPECT_TRUE(is_agent_image(" tarnbeck-agent.exe "));
  EXPECT_FALSE(is_agent_image("TARNBECK-AGENT"));
  EXPECT_FALSE(is_agent_image("/usr/bin/python3.11"));
  EXPECT_FALSE(is_agent_image("/opt/tarnbeck-agent/python3"));
}

TEST(SupervisorProcessTest, OnlyAProgramThatNamesTheHandOverGetsTheListener) {
  testkit::TempDir dir;
  const std::string name = "TARNBECK_WEB_LISTENER_FD";
  const std::size_t piece = 1 << 20;
  const auto write = [&](const std::string& file, const std::string& text) {
    std::ofstream(dir.path() / file, std::ios::binary) << text;
    return dir.path() / file;
  };
  // Found anywhere, also across the pieces the file is read in.
  for (std::size_t at : {std::size_t(0), piece - 5, piece, 3 * piece - name.size()}) {
    std::string text(at, 'x');
    text += name;
    text += std::string(17, 'y');
    EXPECT_TRUE(takes_handed_listener(write("agent", text))) << at;
  }
  // An earlier build, a stand-in script, a name cut short, no file at all.
  EXPECT_FALSE(takes_handed_listener(write("old", std::string(2 * piece + 3, 'z'))));
  EXPECT_FALSE(takes_handed_listener(write("script", "#!/bin/sh\nexec sleep 600\n")));
  EXPECT_FALSE(
      takes_handed_listener(write("cut", std::string(piece - 3, 'x') + "TARNBECK_WEB_LISTENER")));
  EXPECT_FALSE(takes_handed_listener(dir.path() / "missing"));
}

TEST(SupervisorProcessTest, AProgramIsAskedWhetherItTakesTheListenerBeforeItsFileIsSearched) {
  testkit::TempDir dir;
  const auto program = [&](const std::string& file, const std::string& text) {
    const fs::path path = dir.path() / file;
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // A wrapper (or a packed build) whose file does not hold the variable's name, in front of a
  // build that answers the question.
  EXPECT_TRUE(takes_handed_listener(
      program("wrapper",
              "#!/bin/sh\nif [ \"$*\" = \"--build-id --takes-web-listener\" ]; then\n"
              "  echo B7; echo TARNBECK_WEB_\"\"LISTENER_FD; exit 0\nfi\nexit 9\n")));
  // A stand-in that answers only the build id: asking starts nothing else of it.
  const fs::path started = dir.path() / "started";
  EXPECT_FALSE(takes_handed_listener(
      program("stand-in", fmt::format("#!/bin/sh\ncase \"$1\" in\n  --build-id) echo S1; exit 0;;\n"
                                      "esac\ntouch {}\nexec sleep 600\n",
                                      started.string()))));
  EXPECT_FALSE(fs::exists(started));
  // An answer that only mentions the name, or a failing run, says no.
  EXPECT_FALSE(takes_handed_listener(
      program("chatty", "#!/bin/sh\necho B8 TARNBECK_WEB_\"\"LISTENER_FD\nexit 0\n")));
  EXPECT_FALSE(takes_handed_listener(
      program("refuses", "#!/bin/sh\necho TARNBECK_WEB_\"\"LISTENER_FD\nexit 2\n")));
}

TEST(SupervisorLockTest, TakesStaleLocksAndRefusesLiveOnes) {
  testkit::TempDir dir;
  const fs::path lock_path = supervisor_lock_path(dir.path());
  const std::string self = std::to_string(platform::current_process_id());
  {
    auto lock = acquire_supervisor_lock(dir.path());
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(read_text(lock_path), self);
    EXPECT_EQ(running_supervisor_pid(dir.path()), platform::current_process_id());
    // Held: a second taker in this process is refused.
    auto second = acquire_supervisor_lock(dir.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message.find("Another supervisor is already running (pid=" + self),
              std::string::npos);
    lock->release_supervisor_lock();
    EXPECT_FALSE(fs::exists(lock_path));
  }
  // A file naming a process that does not run, or garbage: taken over.
  for (const char* content : {"4000000000", "letters", "", "-3"}) {
    std::ofstream(lock_path) << content;
    auto lock = acquire_supervisor_lock(dir.path());
    ASSERT_TRUE(lock.has_value()) << content;
    EXPECT_EQ(read_text(lock_path), self);
    lock->release_supervisor_lock();
  }
  // A live process of another program with that id is not a supervisor: stale.
  std::ofstream(lock_path) << "1";
  EXPECT_EQ(running_supervisor_pid(dir.path()), std::nullopt);
  auto taken = acquire_supervisor_lock(dir.path());
  ASSERT_TRUE(taken.has_value());
  // Release leaves a file that names another process.
  std::ofstream(lock_path) << "1";
  taken->release_supervisor_lock();
  EXPECT_EQ(read_text(lock_path), "1");
}

// A lock a supervisor left behind goes only when nobody holds it and it still reads as it did:
// a supervisor that has just taken it over holds the flock before it writes its own id.
TEST(SupervisorLockTest, ALeftLockGoesOnlyWhenNobodyHoldsIt) {
  testkit::TempDir dir;
  const fs::path lock_path = supervisor_lock_path(dir.path());
  const std::string old_pid = "4000000000";
  auto removed = [&](std::string_view seen) {
    Result<bool> r = remove_left_supervisor_lock(lock_path, seen);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
  };

  EXPECT_FALSE(removed(old_pid));
  EXPECT_FALSE(fs::exists(lock_path));

  std::ofstream(lock_path) << old_pid;
  {
    auto held = platform::OwnerLockFile::try_take(lock_path);
    ASSERT_TRUE(held && held->lock);
    EXPECT_FALSE(removed(old_pid));
    EXPECT_EQ(read_text(lock_path), old_pid);
    held->lock->release();
  }
  EXPECT_FALSE(removed("4000000001"));
  EXPECT_EQ(read_text(lock_path), old_pid);

  EXPECT_TRUE(removed(old_pid));
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(SupervisorProcessTest, AgentSearchPathAndStopWaits) {
  EXPECT_EQ(agent_search_path(fs::path("/opt/tb/tarnbeck"), "/usr/bin:/bin"),
            "/opt/tb:/usr/bin:/bin");
  EXPECT_EQ(agent_search_path(fs::path("/opt/tb/tarnbeck"), std::nullopt), "/opt/tb:");
  EXPECT_EQ(agent_search_path(fs::path("/opt/a:b/tarnbeck"), "/bin"), std::nullopt);
  EXPECT_EQ(agent_search_path(fs::path("tarnbeck"), "/bin"), std::nullopt);
  EXPECT_EQ(agent_search_path(std::nullopt, "/bin"), std::nullopt);

  const auto env = config::env_from_map({{"TARNBECK_MACHINE_MODE", " yes "}, {"PATH", "/bin"}});
  const auto vars = agent_environment("http://api.test", fs::path("/x/tarnbeck"), env, true);
  std::vector<std::pair<std::string, std::string>> want = {{"TARNBECK_API_URL", "http://api.test"},
                                                           {"TARNBECK_CLI_PATH", "/x/tarnbeck"},
                                                           {"PATH", "/x:/bin"},
                                                           {"TARNBECK_MACHINE_MODE", "1"}};
  EXPECT_EQ(vars, want);
  // Output to a file: the agent is told to leave colour out.
  want.emplace_back("NO_COLOR", "1");
  EXPECT_EQ(agent_environment("http://api.test", fs::path("/x/tarnbeck"), env, false), want);

  // A queued request is taken at once, however long the wait.
  QueuedStopReceiver stops;
  stops.push(StopRequest::kTerminate);
  const SupervisorClock clock;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sleep_unless_stopped(std::chrono::hours(1), stops, clock), StopRequest::kTerminate);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(sleep_unless_stopped(std::chrono::milliseconds(20), stops, clock), std::nullopt);
  EXPECT_EQ(stop_request_name(StopRequest::kInterrupt), "SIGINT");

  EXPECT_EQ(
      supervisor_clock(config::env_from_map({{"TARNBECK_SUPERVISOR_TIME_SCALE", "50"}})).scale(),
      50.0);
  EXPECT_EQ(
      supervisor_clock(config::env_from_map({{"TARNBECK_SUPERVISOR_TIME_SCALE", "0.5"}})).scale(),
      1.0);
}

TEST(SupervisorProcessTest, GracefulStopSignalsAnAgentWithoutAPipe) {
  testkit::TempDir dir;
  const DaemonClient pipe(dir.path() / "no-agent.sock");
  // No pipe answers (an agent still starting): the agent is asked by signal instead of being
  // left to run until the limit.
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"}, {});
  ASSERT_TRUE(child.has_value());
  QueuedStopReceiver none;
  stop_daemon_gracefully(*child, none, SupervisorClock(), pipe);
  auto state = child->try_wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, 128 + 15);
}

TEST(SupervisorProcessTest, GracefulStopEndsTheAgentOnASecondRequest) {
  // An agent that does not stop on the request is ended at once by a second one.
  testkit::TempDir dir;
  const fs::path ready = dir.path() / "ready";
  auto child = platform::ChildProcess::spawn(
      "/bin/sh", {"-c", "trap '' TERM; : > \"$0\"; exec sleep 600", ready.string()}, {});
  ASSERT_TRUE(child.has_value());
  for (int i = 0; i < 6000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));
  QueuedStopReceiver stops;
  stops.push(StopRequest::kInterrupt);
  const DaemonClient pipe(dir.path() / "no-agent.sock");
  stop_daemon_gracefully(*child, stops, SupervisorClock(), pipe);
  auto state = child->try_wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, 128 + 9);
}

TEST(SlotProbeTest, ReportedBuildRows) {
  EXPECT_EQ(first_line("abc\r\nrest"), "abc");
  EXPECT_EQ(first_line("one"), "one");
  EXPECT_EQ(first_line(""), std::nullopt);
  EXPECT_EQ(line_words("  a \t b  "), (std::vector<std::string_view>{"a", "b"}));

  testkit::TempDir dir;
  struct Row {
    std::string body;
    std::optional<std::string> build;
    std::string error;
  };
  const Row rows[] = {
      {answering("b1\\r\\n", "x"), "b1", ""},
      {answering("b1 extra\\n", "tarnbeck-agent v9 more\\n"), "v9", ""},
      {"[ \"$1\" = --build-id ] && exit 3; echo 'name 1.2'", "1.2", ""},
      {answering("", ""), std::nullopt, "empty --version output"},
      {answering("", "solo\\n"), std::nullopt, "unexpected --version format: \"solo\\n\""},
      // An overlong form is not UTF-8: the --build-id text reads as empty.
      {"[ \"$1\" = --build-id ] && { printf 'B\\300\\257\\n'; exit 0; }; echo 'name 2.0'", "2.0",
       ""},
  };
  int i = 0;
  for (const Row& row : rows) {
    const fs::path program = dir.path() / ("p" + std::to_string(i++));
    write_script(program, row.body);
    auto got = probe_reported_build(program);
    if (row.build) {
      ASSERT_TRUE(got.has_value()) << row.body << ": " << got.error().message;
      EXPECT_EQ(*got, *row.build) << row.body;
    } else {
      ASSERT_FALSE(got.has_value()) << row.body;
      EXPECT_EQ(got.error().message, row.error) << row.body;
    }
  }
}

TEST(SlotProbeTest, VerifySlotRows) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_EQ(verify_slot(root, Slot::kA).error().message,
            "slot SlotA has no binary at " + updater::slot_binary_path(root, Slot::kA).string());
  install_slot(root, Slot::kA, answering("B1\\n", ""), std::nullopt);
  EXPECT_EQ(verify_slot(root, Slot::kA).error().message, "slot SlotA has no .build marker");
  install_slot(root, Slot::kA, answering("B1\\n", ""), "B0");
  EXPECT_EQ(verify_slot(root, Slot::kA).error().message,
            "slot SlotA metadata lies: .build=B0, binary reports B1");
  install_slot(root, Slot::kB, "exit 1", "B2");
  EXPECT_EQ(verify_slot(root, Slot::kB).error().message,
            "slot SlotB binary won't report version: empty --version output");
  install_slot(root, Slot::kA, answering("B1\\n", ""), "B1");
  EXPECT_EQ(verify_slot(root, Slot::kA).value_or(""), "B1");
}

TEST(SlotProbeTest, SmokeTestRows) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_EQ(smoke_test_staged_slot(root, Slot::kB, "B2").error().message,
            "binary not found: " + updater::slot_binary_path(root, Slot::kB).string());
  struct Row {
    std::string body;
    std::string error;  // empty: passes
  };
  const Row rows[] = {
      {answering("B2\\n", "tarnbeck-agent B2 (x)"), ""},
      // A failing --build-id probe is passed over.
      {"[ \"$1\" = --build-id ] && exit 2; echo 'v B2'", ""},
      {answering("b2", "B2"), "--build-id reported b2, expected B2"},
      {"[ \"$1\" = --version ] && { echo oops >&2; exit 4; }; echo B2",
       "--version exited with 4: "
       "stderr=oops\n"},
      {answering("B2", " other \\n"), "--version output other doesn't contain expected build B2"},
      // One replacement character for each maximal invalid part.
      {"[ \"$1\" = --version ] && { printf 'a\\342\\202b\\377' >&2; exit 5; }; echo B2",
       "--version exited with 5: stderr=a\uFFFDb\uFFFD"},
      // Far more output than a pipe holds: read while the probe runs, not after.
      {"[ \"$1\" = --build-id ] && exit 1; head -c 400000 /dev/zero | tr '\\0' x; echo B2", ""},
  };
  for (const Row& row : rows) {
    install_slot(root, Slot::kB, row.body, "B2");
    auto got = smoke_test_staged_slot(root, Slot::kB, "B2");
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << row.body << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << row.body;
      EXPECT_EQ(got.error().message, row.error) << row.body;
    }
  }
  // A probe that runs past its limit is killed there.
  install_slot(root, Slot::kB, "exec sleep 60", "B2");
  const auto start = std::chrono::steady_clock::now();
  auto slow = smoke_test_staged_slot(root, Slot::kB, "B2");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "--version timed out after 5s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SlotProbeTest, ApplyStagedBuildActivatesOrRejects) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  const fs::path state = dir.path();
  install_slot(root, Slot::kA, answering("B1", "x B1"), "B1");
  ASSERT_TRUE(updater::write_active_slot(root, Slot::kA));
  ASSERT_TRUE(write_pending_update(pending_update_path(state), {"B2", "a", "b"}));

  install_slot(root, Slot::kB, answering("B3", "x B3"), "B2");
  apply_staged_build(root, state, Slot::kB, "B2");
  EXPECT_EQ(updater::read_active_slot(root), Slot::kA);
  EXPECT_TRUE(fs::exists(pending_update_path(state)));
  const auto program = read_text(updater::slot_binary_path(root, Slot::kB));
  EXPECT_TRUE(updater::is_build_rejected(root, program));

  install_slot(root, Slot::kB, answering("B2", "x B2"), "B2");
  apply_staged_build(root, state, Slot::kB, "B2");
  EXPECT_EQ(updater::read_active_slot(root), Slot::kB);
  EXPECT_FALSE(fs::exists(pending_update_path(state)));
}

TEST(SlotProbeTest, RollbackAfterCrashes) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  install_slot(root, Slot::kB, answering("B2", ""), "B2");
  ASSERT_TRUE(updater::write_active_slot(root, Slot::kB));
  EXPECT_FALSE(rollback_after_crashes(root));  // nothing in slot-a
  install_slot(root, Slot::kA, answering("B2", ""), "B2");
  EXPECT_FALSE(rollback_after_crashes(root));  // same build
  install_slot(root, Slot::kA, answering("B9", ""), "B1");
  EXPECT_FALSE(rollback_after_crashes(root));  // fails its check
  EXPECT_EQ(updater::read_active_slot(root), Slot::kB);
  EXPECT_TRUE(updater::load_rejected_builds(root).empty());

  install_slot(root, Slot::kA, answering("B1", ""), "B1");
  EXPECT_TRUE(rollback_after_crashes(root));
  EXPECT_EQ(updater::read_active_slot(root), Slot::kA);
  const auto rejected = updater::load_rejected_builds(root);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].labeled_sha, "B2");
  EXPECT_EQ(rejected[0].reason, updater::RejectReason::kFastCrash);
}

}  // namespace
}  // namespace tarnbeck::cli
