#include "apps/endpoint/cli/agent_download.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

TEST(AgentDownloadTest, TemporaryNamesCarryTheCleanedLabelAndProcess) {
  struct Case {
    std::string_view label;
    std::uint32_t pid;
    std::string_view want;
  };
  const Case cases[] = {
      {"1.2.3+7", 812, ".download-1_2_3_7-812.tmp"},
      {"b1", 1, ".download-b1-1.tmp"},
      {"+/.", 9, ".download-___-9.tmp"},  // only punctuation: underscores
      {"../x", 4, ".download-___x-4.tmp"},
      {"", 5, ".download--5.tmp"},
  };
  for (const Case& c : cases) {
    const std::string name = download_temp_name(c.label, c.pid);
    EXPECT_EQ(name, c.want) << c.label;
    EXPECT_TRUE(is_temp_download_name(name)) << name;
  }
}

TEST(AgentDownloadTest, OnlyTemporaryDownloadNamesAreSwept) {
  struct Case {
    std::string_view name;
    bool swept;
  };
  const Case cases[] = {
      {".download-7.tmp", true},
      {".download-x-y.tmp", true},
      {"download-1.tmp", false},       // no leading dot
      {".download-1.tmp.bak", false},  // wrong ending
      {".download-", false},
      {"tarnbeck-agent", false},
      {".build", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_download_name(c.name), c.swept) << c.name;
}

}  // namespace
}  // namespace tarnbeck::cli
