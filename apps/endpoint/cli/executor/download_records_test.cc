#include "apps/endpoint/cli/executor/download_records.h"

#include <gtest/gtest.h>

#include "core/updater/manifest.h"
#include "core/updater/slots.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

template <class T>
bool reads(std::string_view text) {
  return codec::read<T>(text).has_value();
}

TEST(DownloadRecordsTest, ReadingRules) {
  EXPECT_FALSE(reads<updater::PlatformBuild>(R"({"url":"u","sha256":"s"})"));
  EXPECT_EQ(codec::read<DesktopBuild>(R"({"url":"u","sha256":"s","x":1})")->size, 0u);
  EXPECT_FALSE(reads<DesktopBuild>(R"({"url":"u","sha256":"s","size":null})"));
  EXPECT_FALSE(reads<DesktopBuild>(R"({"url":"u","url":"v","sha256":"s"})"));

  EXPECT_FALSE(reads<StatusResponse>(R"({"data":{}})"));
  EXPECT_EQ(codec::read<StatusResponse>(R"({"success":true})")->data, std::nullopt);
  EXPECT_EQ(codec::read<StatusResponse>(R"({"success":true,"data":null})")->data, std::nullopt);

  EXPECT_EQ(codec::read<BuildManifest>(R"({"other":1})")->build, "");
  EXPECT_FALSE(reads<BuildManifest>(R"({"build":null})"));

  auto state = updater::parse_update_state(
      R"({"current_slot":"slot-b","current_build":"b1","state":"idle"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->pending_slot, std::nullopt);
  EXPECT_EQ(state->consecutive_boot_failures, 0u);
  EXPECT_FALSE(updater::parse_update_state(
      R"({"current_slot":"slot-a","current_build":"b","state":"Idle"})"));
  EXPECT_FALSE(
      updater::parse_update_state(R"({"current_slot":"a","current_build":"b","state":"idle"})"));
}

TEST(DownloadRecordsTest, ShareChoices) {
  const std::vector<json> shares = {json{{"name", "docs"}, {"localPath", "/d"}}, json::object(),
                                    json{{"name", 5}, {"localPath", 7}}};
  EXPECT_EQ(share_choices(shares), (std::vector<std::pair<std::string, std::string>>{
                                       {"docs", "(/d)"}, {"?", "()"}, {"?", "()"}}));
}

}  // namespace
}  // namespace tarnbeck::cli
