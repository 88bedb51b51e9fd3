#include "core/base/log_filter.h"

#include <gtest/gtest.h>

namespace tarnbeck {
namespace {

struct Case {
  std::string_view filter;
  std::string_view target;
  LogLevel expected;
};

TEST(LogFilterTest, LongestMatchingTargetWins) {
  const Case cases[] = {
      {"tarnbeck=info", "tarnbeck::daemon", LogLevel::kInfo},
      {"tarnbeck=info", "tarnbeck", LogLevel::kInfo},
      {"tarnbeck=info", "tarnbeck_agent::daemon", LogLevel::kInfo},  // plain text prefix
      {"tarnbeck=info", "hyper::client", LogLevel::kOff},            // unmatched: nothing
      {"error,tarnbeck=info", "hyper::client", LogLevel::kError},
      {"error,tarnbeck=info", "tarnbeck::p2p", LogLevel::kInfo},
      {"tarnbeck=info,tarnbeck::p2p=trace", "tarnbeck::p2p::yamux", LogLevel::kTrace},
      {"tarnbeck=info,tarnbeck::p2p=trace", "tarnbeck::daemon", LogLevel::kInfo},
      {"tarnbeck::p2p=trace,tarnbeck=info", "tarnbeck::p2p", LogLevel::kTrace},  // order-free
      {"tarnbeck=info,tarnbeck::p2p=off", "tarnbeck::p2p", LogLevel::kOff},
      {"debug", "anything", LogLevel::kDebug},
      {"trace,tarnbeck=warn", "tarnbeck::x", LogLevel::kWarn},
      {"tarnbeck", "tarnbeck::x", LogLevel::kTrace},  // bare target: everything
      {"TARNBECK=Debug", "TARNBECK", LogLevel::kDebug},
      {" tarnbeck = warn , , error ,", "tarnbeck", LogLevel::kWarn},
      {"", "tarnbeck", LogLevel::kOff},
      {"tarnbeck=debug,tarnbeck=error", "tarnbeck", LogLevel::kError},  // later replaces
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter << ": " << f.error().message;
    EXPECT_EQ(f->level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogFilterTest, EnabledComparesSeverity) {
  auto f = *LogFilter::parse("tarnbeck=info");
  EXPECT_TRUE(f.enabled("tarnbeck::daemon", LogLevel::kError));
  EXPECT_TRUE(f.enabled("tarnbeck::daemon", LogLevel::kInfo));
  EXPECT_FALSE(f.enabled("tarnbeck::daemon", LogLevel::kDebug));
  EXPECT_FALSE(f.enabled("tarnbeck::daemon", LogLevel::kOff));
  EXPECT_EQ(f.max_level(), LogLevel::kInfo);
  EXPECT_EQ(LogFilter::parse("off")->max_level(), LogLevel::kOff);
}

TEST(LogFilterTest, StrictParseRefusesWholeList) {
  for (std::string_view bad : {"tarnbeck=loud", "=info", "tarnbeck=", "tar nbeck=info",
                               "info,tarnbeck=verbose", "tarnbeck[span]=info", "a=b=c"}) {
    auto f = LogFilter::parse(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().code, Errc::kInvalidInput);
  }
  EXPECT_EQ(LogFilter::parse("x=loud").error().message,
            "invalid log directive 'x=loud': unknown level");
}

TEST(LogFilterTest, LenientParseSkipsBadDirectives) {
  auto f = LogFilter::parse_lenient("tarnbeck=loud,tarnbeck::p2p=debug,???,warn");
  EXPECT_EQ(f.to_string(), "tarnbeck::p2p=debug,warn");
  EXPECT_TRUE(LogFilter::parse_lenient("nonsense=x").empty());
}

// The agent's start-up: environment directives first, "error" when none is usable, then
// "tarnbeck=info" added on top.
LogFilter agent_filter(std::string_view env) {
  auto f = LogFilter::parse_lenient(env);
  if (f.empty()) f = *LogFilter::parse("error");
  EXPECT_TRUE(f.add_directive("tarnbeck=info"));
  return f;
}

TEST(LogFilterTest, AddedDirectiveReplacesSameTargetOnly) {
  EXPECT_EQ(agent_filter("").level_for("tarnbeck_agent::daemon"), LogLevel::kInfo);
  EXPECT_EQ(agent_filter("").level_for("tls::handshake"), LogLevel::kError);
  EXPECT_EQ(agent_filter("tarnbeck=debug").level_for("tarnbeck_agent::daemon"), LogLevel::kInfo);
  auto specific = agent_filter("tarnbeck_agent::daemon=debug");
  EXPECT_EQ(specific.level_for("tarnbeck_agent::daemon"), LogLevel::kDebug);
  EXPECT_EQ(specific.level_for("tarnbeck_agent::web"), LogLevel::kInfo);
  EXPECT_EQ(specific.level_for("other"), LogLevel::kOff);  // env had a usable directive
  EXPECT_EQ(agent_filter("bogus=1").level_for("other"), LogLevel::kError);
  EXPECT_EQ(agent_filter("tarnbeck=debug").to_string(), "tarnbeck=info");
}

TEST(LogFilterTest, LevelNames) {
  for (auto l : {LogLevel::kOff, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                 LogLevel::kDebug, LogLevel::kTrace}) {
    EXPECT_EQ(parse_log_level(log_level_name(l)), l);
  }
  EXPECT_EQ(parse_log_level("WARN"), LogLevel::kWarn);
  EXPECT_FALSE(parse_log_level("warning"));
  EXPECT_FALSE(parse_log_level(""));
}

}  // namespace
}  // namespace tarnbeck
