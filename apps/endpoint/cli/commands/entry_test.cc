#include "apps/endpoint/cli/commands/entry.h"

#include <gtest/gtest.h>

#include "core/base/version.h"

namespace tarnbeck::cli {
namespace {

using Action = EntryPlan::Action;

TEST(EntryTest, PlanFromRawArguments) {
  struct Row {
    std::vector<std::string> args;
    Action action;
    bool machine;
  };
  const Row rows[] = {
      {{"tarnbeck", "--build-id"}, Action::kPrintBuildId, false},
      {{"tarnbeck", "--build-id", "anything", "service"}, Action::kPrintBuildId, false},
      {{"tarnbeck", "--BUILD-ID"}, Action::kRoute, false},
      {{"tarnbeck", "-o", "json", "--build-id"}, Action::kRoute, false},
      {{"tarnbeck", "service", "run", "--machine"}, Action::kRoute, true},
      {{"tarnbeck", "service", "--machine", "run"}, Action::kRoute, true},
      {{"tarnbeck", "service", "run", "--machine", "--windows-service"},
       Action::kServiceDispatcherError,
       true},
      {{"tarnbeck", "service", "run", "--windows-service"}, Action::kServiceDispatcherError, false},
      {{"tarnbeck", "service", "install", "--machine"}, Action::kRoute, false},
      {{"tarnbeck", "run", "service", "--machine"}, Action::kRoute, false},
      {{"tarnbeck", "service", "run"}, Action::kRoute, false},
      {{"tarnbeck", "service"}, Action::kRoute, false},
      {{"tarnbeck", "service", "start", "--windows-service"}, Action::kRoute, false},
      {{"tarnbeck"}, Action::kRoute, false},
  };
  for (const auto& row : rows) {
    const EntryPlan plan = plan_entry(row.args);
    EXPECT_EQ(plan.action, row.action) << testing::PrintToString(row.args);
    EXPECT_EQ(plan.set_machine_mode, row.machine) << testing::PrintToString(row.args);
  }
  EXPECT_TRUE(plan_entry({"tarnbeck", "service", "run", "--with-web"}).set_with_web);
  EXPECT_FALSE(plan_entry({"tarnbeck", "service", "start", "--with-web"}).set_with_web);
  EXPECT_FALSE(plan_entry({"tarnbeck", "service", "run"}).set_with_web);
}

TEST(EntryTest, VersionString) {
  struct Row {
    std::string version;
    std::string want;
  };
  const Row rows[] = {
      {"1.0.0.202609250837", "1.0.0 (2026-09-25 08:37 UTC)"},
      {"0.1.0.202612312359", "0.1.0 (2026-12-31 23:59 UTC)"},
      {"1.0.0", "1.0.0"},
      {"1.0.0.20260925083", "1.0.0.20260925083"},
      {"1.0.0.2026092508370", "1.0.0.2026092508370"},
      {"1.0.0.2026O9250837", "1.0.0.2026O9250837"},
      {"202609250837", "202609250837"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(version_string(row.version), row.want) << row.version;
}

TEST(EntryTest, VersionTextHasThreeLinesAndNoFinalBreak) {
  const std::string text = version_text();
  EXPECT_EQ(text, "tarnbeck v" + version_string(agent_version()) +
                      "\n  build:   " + std::string(build_id()) +
                      "\n  commit:  " + std::string(source_commit().substr(0, 12)));
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(EntryTest, RouterHelpers) {
  EXPECT_EQ(read_dir_error("/srv/x", std::make_error_code(std::errc::permission_denied)).message,
            "Cannot read directory '/srv/x': Permission denied");
  EXPECT_EQ(list_shares_error("us").message, "Failed to list shares on 'us'");

  const auto values = nlohmann::json::parse(
      R"([1, {"name": 5}, {"id": "x"}, "docs", {"name": "Docs", "id": 1},
          {"name": "docs", "id": 2}, {"name": "docs", "id": 3}])");
  EXPECT_EQ(find_by_name(values, "docs"), (nlohmann::json{{"name", "docs"}, {"id", 2}}));
  EXPECT_EQ(find_by_name(values, "Docs")->at("id"), 1);
  EXPECT_EQ(find_by_name(values, "doc"), std::nullopt);
  EXPECT_EQ(find_by_name(nlohmann::json::array(), "docs"), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::cli
