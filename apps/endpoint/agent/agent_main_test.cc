/*
 * Pins the helpers of agent_main that need no running agent, namely the log filter, the choice of
 * API URL and the error report, by comparing their results with exact values.
 */
#include "apps/endpoint/agent/agent_main.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(AgentMainTest, LogFilterKeepsTheProgramAtInfo) {
  EXPECT_EQ(agent_log_filter(std::nullopt).to_string(), "error,tarnbeck=info");
  // The lenient parse keeps nothing of this value, so the filter falls back to "error" as if the
  // variable were absent.
  EXPECT_EQ(agent_log_filter(std::string("bogus=level,,")).to_string(), "error,tarnbeck=info");
  // The added "tarnbeck=info" replaces this directive, so debug stays off.
  auto replaced = agent_log_filter(std::string("tarnbeck=debug"));
  EXPECT_FALSE(replaced.enabled("tarnbeck_agent::daemon", LogLevel::kDebug));
  auto specific = agent_log_filter(std::string("tarnbeck_agent::daemon=debug"));
  EXPECT_TRUE(specific.enabled("tarnbeck_agent::daemon", LogLevel::kDebug));
  EXPECT_FALSE(specific.enabled("tarnbeck_agent::start", LogLevel::kDebug));
  EXPECT_FALSE(specific.enabled("hyper", LogLevel::kWarn));
}

TEST(AgentMainTest, ApiUrlResolution) {
  config::EndpointConfig cfg;
  EXPECT_EQ(resolve_api_url(config::kBuiltinApiUrl, cfg), config::kBuiltinApiUrl);
  // A non-empty api_url yields only to a command line value that differs from the built-in URL.
  cfg.api_url = "http://from-config";
  EXPECT_EQ(resolve_api_url(config::kBuiltinApiUrl, cfg), "http://from-config");
  EXPECT_EQ(resolve_api_url("http://from-line", cfg), "http://from-line");
}

TEST(AgentMainTest, ErrorReport) {
  Error plain(Errc::kIo, "disk gone");
  EXPECT_EQ(format_entry_error(plain), "Error: disk gone\n");
  Error one = Error(Errc::kIo, "no such file").wrap("load config");
  EXPECT_EQ(format_entry_error(one), "Error: load config\n\nCaused by:\n    no such file\n");
  Error two = Error(Errc::kIo, "denied").wrap("open /a").wrap("start");
  EXPECT_EQ(format_entry_error(two), "Error: start\n\nCaused by:\n    0: open /a\n    1: denied\n");
}

}  // namespace
}  // namespace tarnbeck::agent
