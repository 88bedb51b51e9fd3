#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

TEST(ProcessTest, ImageNameOfSelfAndOfMissingProcess) {
  auto self = process_image_name(current_process_id());
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(self->find("platform_test"), std::string::npos) << *self;
  // Pid numbers above the kernel's limit never name a process.
  EXPECT_FALSE(process_image_name(4'000'000'000u).has_value());
  EXPECT_FALSE(process_image_name(0).has_value());
}

TEST(ProcessTest, SpawnWaitsAndReportsTheExitCode) {
  SpawnOptions wait;
  wait.wait = true;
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
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Wait for the end but leave the child unreaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_FALSE(process_running(pid));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_running(pid));
}

}  // namespace
}  // namespace tarnbeck::platform
