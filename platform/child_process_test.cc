#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/loopback_socket_test_support.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunCapturedTest, ReadsOutputWhileTheProgramRuns) {
  // Far more than a pipe buffer on each stream: a reader that waits for the end first would
  // block the program until its limit.
  auto run = run_captured("/bin/sh",
                          {"-c",
                           "head -c 300000 /dev/zero | tr '\\0' a; "
                           "head -c 200000 /dev/zero | tr '\\0' b >&2; exit 3"},
                          milliseconds(20'000));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 200000u);
}

TEST(RunCapturedTest, KillsAtTheLimitAndReportsMissingPrograms) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_captured("/bin/sleep", {"30"}, milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().code, Errc::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto missing = run_captured("/nonexistent/program", {}, milliseconds(1000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
}

TEST(ChildProcessTest, AppendsBothOutputsAndReportsSignals) {
  testkit::TempDir dir;
  const auto log = dir.path() / "out.log";
  std::ofstream(log) << "before\n";
  ChildOptions options;
  options.append_output = log;
  options.env = {{"TB_CHILD_TEST", "x"}};
  auto child =
      ChildProcess::spawn("/bin/sh", {"-c", "echo out$TB_CHILD_TEST; echo err >&2"}, options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "before\noutx\nerr\n");

  auto sleeper = ChildProcess::spawn("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeper.has_value());
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(process_exists(sleeper->pid()));
  EXPECT_EQ(process_command_name(sleeper->pid()), "sleep");
  const auto program = process_executable(sleeper->pid());
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->filename(), "sleep");
  EXPECT_EQ(process_executable(4'000'000'000u), std::nullopt);
  sleeper->terminate();
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 128 + 15);
  EXPECT_FALSE(process_exists(sleeper->pid()));
}

TEST(PortOwnerTest, ParsesListeningLinesOfBothTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 00000000:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:2382 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 "
      "222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:238D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "333 1 0000000000000000 100 0 0 10 0\n";
  // 0x2382 is 9090; 0x238D is 9101. Only the listening 9090 socket counts.
  EXPECT_EQ(listening_inodes_of(v4, 9090), std::vector<std::uint64_t>{111});
  EXPECT_EQ(listening_inodes_of(v4, 909), std::vector<std::uint64_t>{});
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2382 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 444 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(listening_inodes_of(v6, 9090), std::vector<std::uint64_t>{444});
}

TEST(PortOwnerTest, FindsThisProcessListening) {
  const auto [fd, port] = bind_loopback_tcp_socket();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(listening_port_owner(port).listening);  // bound, not listening yet
  ASSERT_EQ(::listen(fd, 1), 0);
  const PortOwner owner = listening_port_owner(port);
  EXPECT_TRUE(owner.listening);
  EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
  ::close(fd);
  EXPECT_FALSE(listening_port_owner(port).listening);
}

}  // namespace
}  // namespace tarnbeck::platform
