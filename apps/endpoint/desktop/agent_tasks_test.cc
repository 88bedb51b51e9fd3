#include "apps/endpoint/desktop/agent_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

// Hooks that answer from scripted outcomes and write each call to a journal.
struct Fake {
  std::deque<bool> status;  // answers of the status requests, in order; false when used up
  bool installed = false;
  std::optional<bool> answer = true;  // none: the question could not be shown
  bool install_ok = true;
  std::optional<std::string> spawn_error;
  std::vector<std::string> journal;
  std::uint64_t slept_ms = 0;

  AgentTaskHooks hooks() {
    AgentTaskHooks h;
    h.status_ok = [this] {
      bool ok = !status.empty() && status.front();
      if (!status.empty()) status.pop_front();
      return ok;
    };
    h.sleep_ms = [this](std::uint64_t ms) { slept_ms += ms; };
    h.set_page_status = [this](const std::string& t, bool final) {
      journal.push_back((final ? "final: " : "status: ") + t);
    };
    h.navigate_to_agent_ui = [this] { journal.push_back("open agent ui"); };
    h.show_reconnect = [this] { journal.push_back("reconnect"); };
    h.service_installed = [this] {
      journal.push_back("check service");
      return installed;
    };
    h.ask_install = [this] {
      journal.push_back("ask");
      return answer;
    };
    h.install_service = [this] {
      journal.push_back("install");
      return install_ok;
    };
    h.spawn_supervisor = [this]() -> Result<void> {
      journal.push_back("spawn");
      if (spawn_error) return Error{Errc::kNotFound, *spawn_error};
      return ok();
    };
    return h;
  }
};

TEST(AgentTasksTest, PollPacing) {
  Fake f;
  f.status = {false, false, true};
  EXPECT_TRUE(poll_agent(f.hooks(), PollSchedule{100, 5}));
  EXPECT_EQ(f.slept_ms, 200u);  // no wait after the success
  f.slept_ms = 0;
  EXPECT_FALSE(poll_agent(f.hooks(), PollSchedule{100, 3}));
  EXPECT_EQ(f.slept_ms, 300u);
  f.status = {true};
  EXPECT_FALSE(poll_agent(f.hooks(), PollSchedule{100, 0}));  // no request at all
  EXPECT_EQ(f.status.size(), 1u);
}

TEST(AgentTasksTest, StartUpPaths) {
  const StartupTimings t;
  std::deque<bool> first_poll_fails(t.connect.attempts, false);
  {
    Fake f;
    f.status = {true};
    connect_to_agent(f.hooks(), t, false, true, "/log");
    EXPECT_EQ(f.journal, (std::vector<std::string>{"status: Connecting to TarnBeck service...",
                                                   "open agent ui"}));
  }
  {
    // Installed after consent; the agent answers on the first poll that follows.
    Fake f;
    f.status = first_poll_fails;
    f.status.push_back(true);
    connect_to_agent(f.hooks(), t, false, true, "/log");
    EXPECT_EQ(f.journal,
              (std::vector<std::string>{
                  "status: Connecting to TarnBeck service...", "check service",
                  "status: TarnBeck background service is not installed.", "ask",
                  "status: Installing TarnBeck service (administrator prompt)...", "install",
                  "status: Waiting for TarnBeck service...", "open agent ui"}));
  }
  {
    // Without a command-line program nothing is asked or installed.
    Fake f;
    connect_to_agent(f.hooks(), t, false, false, "/log");
    EXPECT_EQ(f.journal, (std::vector<std::string>{
                             "status: Connecting to TarnBeck service...", "check service",
                             std::string("final: ") + status_text::kServiceMissingWithoutCli}));
  }
  {
    Fake f;
    f.install_ok = false;
    connect_to_agent(f.hooks(), t, false, true, "/log");
    EXPECT_EQ(f.journal.back(), std::string("final: ") + status_text::kInstallFailed);
  }
  {
    // A question that could not be shown ends the start-up, but not as the user's No.
    Fake f;
    f.answer = std::nullopt;
    connect_to_agent(f.hooks(), t, false, true, "/log");
    EXPECT_EQ(f.journal, (std::vector<std::string>{
                             "status: Connecting to TarnBeck service...", "check service",
                             "status: TarnBeck background service is not installed.", "ask",
                             std::string("final: ") + status_text::kInstallNotAsked}));
    f = Fake{};
    f.answer = false;
    connect_to_agent(f.hooks(), t, false, true, "/log");
    EXPECT_EQ(f.journal.back(), std::string("final: ") + status_text::kInstallDeclined);
  }
  {
    Fake f;
    f.spawn_error = "no such file";
    connect_to_agent(f.hooks(), t, true, true, "/log");
    EXPECT_EQ(f.journal,
              (std::vector<std::string>{"status: Starting supervisor (dev mode)...", "spawn",
                                        "final: Supervisor failed: no such file"}));
  }
  {
    Fake f;
    f.status = {false, true};
    connect_to_agent(f.hooks(), t, true, true, "/log");
    EXPECT_EQ(f.journal,
              (std::vector<std::string>{"status: Starting supervisor (dev mode)...", "spawn",
                                        "status: Waiting for agent...", "open agent ui"}));
  }
}

TEST(AgentTasksTest, MonitorShowsOverlayOnceAndReloadsOnRecovery) {
  StartupTimings t;
  Fake f;
  f.status = {true, false, false, false, false, true, true};
  int checks_left = 1 + 2 * 7;  // one call before the first wait, two per check
  monitor_agent_health(f.hooks(), t, [&] { return checks_left-- > 0; });
  EXPECT_EQ(f.journal, (std::vector<std::string>{"reconnect", "open agent ui"}));
  EXPECT_GE(f.slept_ms, t.monitor_first_delay_ms + t.monitor_interval_ms);
}

TEST(AgentTasksTest, DevSupervisorRunsDetachedFromTheWindowsOutput) {
  testkit::TempDir dir;
  const std::filesystem::path seen = dir / "seen";
  // A stand-in for the command-line program: it writes where its standard input, output and
  // error lead, and its arguments, into |seen| in one rename.
  const std::filesystem::path cli = dir / "tarnbeck";
  const std::string script =
      "#!/bin/sh\n"
      "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); "
      "e=$(readlink /proc/$$/fd/2)\n"
      "printf '%s\\n' \"$i\" \"$o\" \"$e\" \"$*\" > '" +
      seen.string() + ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'\n";
  ASSERT_TRUE(platform::write_file_atomically(cli, script, 0755));
  ASSERT_TRUE(start_dev_supervisor(cli));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  while (!std::filesystem::exists(seen, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto text = platform::read_file(seen);
  ASSERT_TRUE(text) << "the stand-in never ran";
  EXPECT_EQ(*text, "/dev/null\n/dev/null\n/dev/null\nservice run\n");

  // What the start page shows after "Supervisor failed: " is the system's text alone.
  const Result<void> missing = start_dev_supervisor(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

}  // namespace
}  // namespace tarnbeck::desktop
