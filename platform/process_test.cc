/*
 * Runs the process functions against real processes: this test program, shells started for the
 * purpose and forked children. Ids far above pid_t's range stand for processes that cannot exist.
 * The last two tests fork by hand, because they need a child held in a certain state (ended but
 * not reaped, or running with its file deleted) while the parent looks.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

TEST(ProcessTest, ImageNameOfSelfAndOfMissingProcess) {
  auto self = process_image_name(current_process_id());
  ASSERT_TRUE(self.has_value());
  // Holds only while the test program's file name or folder contains "platform_test".
  EXPECT_NE(self->find("platform_test"), std::string::npos) << *self;
  // Pid numbers above the kernel's limit never name a process.
  EXPECT_FALSE(process_image_name(4'000'000'000u).has_value());
  EXPECT_FALSE(process_image_name(0).has_value());
}

TEST(ProcessTest, SpawnWaitsAndReportsTheExitCode) {
  SpawnOptions wait;
  wait.wait = true;
  // "sh" holds no slash, so this also goes through the PATH search, which is on by default.
  auto ok_run = spawn_process("sh", {"-c", "exit 7"}, wait);
  ASSERT_TRUE(ok_run.has_value()) << ok_run.error().to_string();
  EXPECT_EQ(*ok_run, 7);

  auto missing = spawn_process("/nonexistent/program", {}, wait);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
}

TEST(ProcessTest, SpawnPassesEnvironmentOverrides) {
  testkit::TempDir dir;
  const auto out = dir.path() / "out.txt";
  SpawnOptions options;
  options.wait = true;
  options.env = {{"TB_SPAWN_TEST", "hello world"}};
  // With sh -c the first word after the script becomes $0, so the output path reaches the shell as
  // data and needs no quoting inside the script.
  auto rc =
      spawn_process("sh", {"-c", "printf %s \"$TB_SPAWN_TEST\" > \"$0\"", out.string()}, options);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello world");
}

TEST(ProcessTest, ExistenceAndSignallingOfMissingProcesses) {
  EXPECT_TRUE(process_exists(current_process_id()));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(4'000'000'000u));
  auto gone = end_process(4'000'000'000u, false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, Errc::kNotFound);
}

TEST(ProcessTest, AnEndedChildNotYetReapedExistsButNoLongerRuns) {
  EXPECT_TRUE(process_running(current_process_id()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(4'000'000'000u));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // parent, which would otherwise print twice.
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Wait for the end but leave the child unreaped: a zombie.
  siginfo_t info{};
  // WNOWAIT returns once the child has ended but leaves it to be waited for again, which the
  // waitpid below does.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_FALSE(process_running(pid));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_running(pid));
}

// The running program's own path is the file's path also once that file has been replaced or
// deleted (an upgrade while the supervisor runs), without the kernel's " (deleted)" mark. A copy
// of this test program is started, its file deleted, and the copy reports what it sees.
TEST(ProcessTest, OwnProgramPathCarriesNoDeletedMark) {
  // This body runs in two processes. The variable, set only in the forked child, picks the part of
  // the copy, which talks to the parent over its standard input and output.
  if (std::getenv("TB_OWN_PATH_CHILD") != nullptr) {
    // endl flushes. Output to a pipe is buffered, and the parent would wait for a line still held
    // here while this side waits for the parent.
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);  // the parent has deleted this program's file
    const auto own = executable_path();
    std::cout << "path=" << (own ? own->string() : std::string("(none)")) << std::endl;
    return;
  }
  testkit::TempDir dir;
  const std::filesystem::path copy = dir.path() / "own-path-copy";
  const auto self = executable_path();
  ASSERT_TRUE(self.has_value());
  std::filesystem::copy_file(*self, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::setenv("TB_OWN_PATH_CHILD", "1", 1);
    // Limits the copy to this one test, so it does not run the whole suite again.
    const std::string filter = "--gtest_filter=ProcessTest.OwnProgramPathCarriesNoDeletedMark";
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(from_child[0], "r");
  ASSERT_NE(out, nullptr);
  // Gives the rest of the first line that starts with the prefix, or none at the end of the
  // output. Other lines are passed over, since the test framework of the copy prints to the same
  // pipe.
  auto next_line = [out](std::string_view prefix) {
    char buf[8192];
    while (std::fgets(buf, sizeof buf, out) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.starts_with(prefix)) return std::optional<std::string>(line.substr(prefix.size()));
    }
    return std::optional<std::string>();
  };
  // Only noted here and asserted after waitpid: leaving the test now would leave the child
  // unreaped.
  const bool ready = next_line("ready").has_value();
  // The copy has reported that it runs, so its image stays in use while its name goes away.
  // Removed any earlier, the file might be gone before execl opened it.
  std::filesystem::remove(copy);
  const char newline = '\n';
  // Lets the child's getline return, so that it asks for its path only after the removal.
  EXPECT_EQ(::write(to_child[1], &newline, 1), 1);
  ::close(to_child[1]);
  const std::optional<std::string> seen = next_line("path=");
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, copy.string());
  // The copy exits with 0 only if its own run of the test passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarnbeck::platform
