#include "apps/endpoint/agent/daemon/pid_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;

// A real process whose image carries |image_name|: a copy of sleep(1) under that name.
class NamedProcess {
 public:
  NamedProcess(const fs::path& dir, const std::string& image_name) {
    const fs::path program = dir / image_name;
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    auto started = platform::spawn_process(program, {"30"}, {});
    EXPECT_TRUE(started.has_value());
    // The pid is not returned by a detached start; find it through the image name.
    for (int tries = 0; tries < 200 && pid_ == 0; ++tries) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto image = platform::process_image_name(std::stoul(name));
        if (image && *image == program.string()) pid_ = std::stoul(name);
      }
      if (pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(pid_, 0u);
  }
  ~NamedProcess() {
    platform::SpawnOptions wait;
    wait.wait = true;
    (void)platform::spawn_process("kill", {std::to_string(pid_)}, wait);
  }
  std::uint32_t pid() const { return pid_; }

 private:
  std::uint32_t pid_ = 0;
};

TEST(PidFileTest, ImageNamesAndPidText) {
  EXPECT_TRUE(is_agent_image_name("tarnbeck-agent"));
  EXPECT_TRUE(is_agent_image_name("TARNBECK-AGENT.EXE"));
  EXPECT_TRUE(is_agent_image_name("C:\\Program Files\\TarnBeck\\tarnbeck-agent.exe"));
  EXPECT_TRUE(is_agent_image_name("/opt/tarnbeck/slot-a/tarnbeck-agent "));
  EXPECT_FALSE(is_agent_image_name("tarnbeck.exe"));
  EXPECT_FALSE(is_agent_image_name("tarnbeck-agent-old"));

  EXPECT_EQ(parse_pid_text("  4242\n"), 4242u);
  EXPECT_EQ(parse_pid_text("4294967295"), 4294967295u);
  EXPECT_EQ(parse_pid_text("4294967296"), std::nullopt);
  EXPECT_EQ(parse_pid_text("-5"), std::nullopt);
  EXPECT_EQ(parse_pid_text("abc"), std::nullopt);
  EXPECT_EQ(parse_pid_text(""), std::nullopt);
  EXPECT_EQ(parse_pid_text("+5"), std::nullopt);
}

TEST(PidFileTest, WritesOwnIdAndRemoves) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path path = dir / "cfg" / "tarnbeck.pid";
  ASSERT_TRUE(acquire_pid_file(path));
  EXPECT_EQ(*platform::read_file(path), std::to_string(platform::current_process_id()));
  EXPECT_EQ(log.matching("PID file written: " + path.string()).size(), 1u);
  EXPECT_TRUE(log.matching("Removing stale").empty());

  // Our own id is overwritten silently.
  ASSERT_TRUE(acquire_pid_file(path));
  EXPECT_TRUE(log.matching("Removing stale").empty());

  remove_pid_file(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log.matching("PID file removed").size(), 1u);
  remove_pid_file(path);  // no file: no line
  EXPECT_EQ(log.matching("PID file removed").size(), 1u);
}

TEST(PidFileTest, RefusesWhileAnAgentRunsUnderTheRecordedId) {
  testkit::TempDir dir;
  NamedProcess agent(dir.path(), "TARNBECK-AGENT.EXE");
  const fs::path path = dir / "tarnbeck.pid";
  ASSERT_TRUE(platform::write_file_atomically(path, "   " + std::to_string(agent.pid()) + "\n"));
  auto got = acquire_pid_file(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Another tarnbeck daemon is already running (PID " +
                                     std::to_string(agent.pid()) +
                                     "). Use 'tarnbeck agent stop' first.");
  // Nothing was written.
  EXPECT_EQ(*platform::read_file(path), "   " + std::to_string(agent.pid()) + "\n");
}

// An agent that has ended while nobody has reaped it yet (its parent was killed) still shows
// its name, but holds nothing: the start goes on.
TEST(PidFileTest, AnEndedAgentNotYetReapedDoesNotBlockTheStart) {
  testkit::TempDir dir;
  const fs::path program = dir / "tarnbeck-agent";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  auto child = platform::ChildProcess::spawn(program, {}, {});
  ASSERT_TRUE(child.has_value());
  const std::uint32_t pid = child->pid();
  // Ended, and not reaped while the handle is not asked.
  for (int tries = 0; tries < 500 && platform::process_running(pid); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(platform::process_exists(pid));
  ASSERT_FALSE(platform::process_running(pid));
  const fs::path path = dir / "tarnbeck.pid";
  ASSERT_TRUE(platform::write_file_atomically(path, std::to_string(pid)));
  EXPECT_TRUE(acquire_pid_file(path));
  EXPECT_EQ(*platform::read_file(path), std::to_string(platform::current_process_id()));
  EXPECT_TRUE(child->wait());
}

TEST(PidFileTest, ReplacesStaleAndMalformedFiles) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  NamedProcess other(dir.path(), "tarnbeck.exe");
  const fs::path path = dir / "tarnbeck.pid";
  const std::string self = std::to_string(platform::current_process_id());

  ASSERT_TRUE(platform::write_file_atomically(path, std::to_string(other.pid())));
  ASSERT_TRUE(acquire_pid_file(path));
  EXPECT_EQ(*platform::read_file(path), self);
  EXPECT_EQ(log.matching("Removing stale PID file (PID " + std::to_string(other.pid()) +
                         " is not a tarnbeck-agent)")
                .size(),
            1u);

  for (const char* junk : {"letters", "-12", ""}) {
    ASSERT_TRUE(platform::write_file_atomically(path, junk));
    ASSERT_TRUE(acquire_pid_file(path)) << junk;
    EXPECT_EQ(*platform::read_file(path), self);
  }
  EXPECT_EQ(log.matching("Removing stale").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::agent
