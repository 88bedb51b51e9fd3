#include "core/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tarnbeck {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() / "agent.log"; }
  void TearDown() override {
    ASSERT_TRUE(install_log_output(LogOutput{}));
    set_log_filter(*LogFilter::parse("tarnbeck=info"));
    ::unsetenv("NO_COLOR");
    ::unsetenv("TARNBECK_TEST_LOG");
  }
  testkit::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(LogTest, WritesFilteredPlainLinesToFile) {
  ASSERT_TRUE(install_log_output(LogOutput{.file = path_}));
  ASSERT_TRUE(set_log_filter("tarnbeck=info,tarnbeck::p2p=debug"));
  EP_LOG_INFO("tarnbeck::daemon", "Starting endpoint daemon...");
  EP_LOG_DEBUG("tarnbeck::daemon", "hidden {}", 1);
  EP_LOG_DEBUG("tarnbeck::p2p", "dialing {} of {}", 2, 3);
  EP_LOG_ERROR("other", "hidden");
  log(std::string_view("tarnbeck::x"), LogLevel::kWarn, "warned {}", "once");
  log_message("tarnbeck::x", LogLevel::kError, "plain {} text");
  flush_log();
  std::string text = read_all(path_);
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnbeck::daemon: Starting endpoint daemon\.\.\.\n)"
      R"(\d{4}-\S+Z DEBUG tarnbeck::p2p: dialing 2 of 3\n)"
      R"(\S+Z  WARN tarnbeck::x: warned once\n)"
      R"(\S+Z ERROR tarnbeck::x: plain \{\} text\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LogTest, DisabledLinesDoNotEvaluateArguments) {
  ASSERT_TRUE(set_log_filter("tarnbeck=info"));
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  EP_LOG_DEBUG("tarnbeck::daemon", "{}", count());
  EP_LOG_TRACE("tarnbeck::daemon", "{}", count());
  EP_LOG_INFO("elsewhere", "{}", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(log_enabled("tarnbeck::daemon", LogLevel::kDebug));
  EXPECT_TRUE(log_enabled("tarnbeck::daemon", LogLevel::kWarn));
}

TEST_F(LogTest, ColourAndTargetChoices) {
  ASSERT_TRUE(install_log_output(
      LogOutput{.file = path_, .color = LogColor::kAlways, .show_target = false}));
  EP_LOG_ERROR("tarnbeck::x", "boom");
  flush_log();
  std::string text = read_all(path_);
  EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
  EXPECT_EQ(text.find("tarnbeck::x"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR\x1b[m boom\n"), std::string::npos) << text;
}

TEST_F(LogTest, NoColorNeedsANonEmptyValue) {
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(no_color_requested());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(no_color_requested());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(no_color_requested());
}

TEST_F(LogTest, FilterFromEnvironmentFallsBackWhenInvalid) {
  ::unsetenv("TARNBECK_TEST_LOG");
  EXPECT_EQ(log_filter_from_env("TARNBECK_TEST_LOG", "tarnbeck=info").to_string(), "tarnbeck=info");
  ::setenv("TARNBECK_TEST_LOG", "tarnbeck=trace", 1);
  EXPECT_EQ(log_filter_from_env("TARNBECK_TEST_LOG", "tarnbeck=info").to_string(),
            "tarnbeck=trace");
  ::setenv("TARNBECK_TEST_LOG", "tarnbeck=trace,bad=level", 1);
  EXPECT_EQ(log_filter_from_env("TARNBECK_TEST_LOG", "tarnbeck=info").to_string(), "tarnbeck=info");
}

TEST_F(LogTest, UnopenableFileKeepsPreviousOutput) {
  ASSERT_TRUE(install_log_output(LogOutput{.file = path_}));
  auto r = install_log_output(LogOutput{.file = dir_.path() / "missing" / "x.log"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kNotFound);
  EP_LOG_INFO("tarnbeck::x", "still here");
  flush_log();
  EXPECT_NE(read_all(path_).find("still here"), std::string::npos);
}

TEST_F(LogTest, StandardErrorRedirectedToAFileKeepsTheProgramsOwnText) {
  // In a child process: its standard error is pointed at a file the way a shell's "2> file"
  // leaves it, a descriptor that writes at its own offset.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string file = path_.string();
  EXPECT_EXIT(
      {
        if (std::freopen(file.c_str(), "w", stderr) == nullptr) std::_Exit(3);
        if (!install_log_output(LogOutput{
                .file = "/dev/stderr", .color = LogColor::kNever, .show_target = false})) {
          std::_Exit(4);
        }
        EP_LOG_INFO("tarnbeck::cli", "first log line");
        std::fputs("the program's own text\n", stderr);
        EP_LOG_INFO("tarnbeck::cli", "second log line");
        (void)install_log_output(LogOutput{});
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_all(path_);
  const auto first = text.find("first log line\n");
  const auto own = text.find("the program's own text\n");
  const auto second = text.find("second log line\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(own, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, own) << text;
  EXPECT_LT(own, second) << text;
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  ASSERT_TRUE(install_log_output(LogOutput{.file = path_}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        EP_LOG_INFO("tarnbeck::t", "thread {} line {}", t, i);
        if (i == 100 && t == 0) set_log_filter(*LogFilter::parse("tarnbeck=info"));
      }
    });
  }
  for (auto& th : threads) th.join();
  flush_log();
  std::istringstream in(read_all(path_));
  std::string line;
  int n = 0;
  std::regex shape(R"(\S+Z  INFO tarnbeck::t: thread \d line \d+)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++n;
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
}  // namespace tarnbeck
