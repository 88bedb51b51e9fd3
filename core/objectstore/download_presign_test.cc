#include "core/objectstore/download_presign.h"

#include <gtest/gtest.h>

#include "core/cloud/test_support.h"

namespace tarnbeck::objectstore {
namespace {

using cloud::testing::StandInTest;
using testkit::run_sync;

TEST(DownloadPresign, IndexBatches) {
  auto b = presign_index_batch(0, 450);
  ASSERT_EQ(b.size(), 200u);
  EXPECT_EQ(b.front(), 0u);
  EXPECT_EQ(b.back(), 199u);
  b = presign_index_batch(400, 450);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(b.front(), 400u);
  EXPECT_TRUE(presign_index_batch(450, 450).empty());
  b = presign_index_batch(UINT32_MAX - 2, UINT32_MAX);
  EXPECT_EQ(b.size(), 2u);
}

class ManifestPresignTest : public StandInTest {
 protected:
  cloud::ApiClient api() {
    return cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }
};

TEST_F(ManifestPresignTest, EarlyFlagIsSentOnlyWhenAsked) {
  auto final_url = run_sync(presign_manifest_url(api(), "t1", false));
  ASSERT_TRUE(final_url) << final_url.error();
  EXPECT_NE(final_url->find("/objects/transfers/t1/manifest.json?"), std::string::npos);
  auto early_url = run_sync(presign_manifest_url(api(), "t1", true));
  ASSERT_TRUE(early_url) << early_url.error();
  EXPECT_NE(early_url->find("/objects/transfers/t1/manifest-early.json?"), std::string::npos);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  auto second = nlohmann::json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_FALSE(first.contains("earlyManifest"));
  EXPECT_EQ(first["includeManifest"], true);
  EXPECT_EQ(first["indices"], nlohmann::json::array());
  EXPECT_EQ(second["earlyManifest"], true);
}

TEST_F(ManifestPresignTest, FailuresKeepTheirWording) {
  struct Case {
    nlohmann::json step;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{{"status", 200},
        {"json", {{"success", true}, {"data", {{"urls", nlohmann::json::array()}}}}}},
       "No manifest URL returned"},
      {{{"status", 200}, {"json", {{"success", false}, {"error", "nope"}}}},
       "Manifest presign failed: nope"},
      {{{"drop", true}}, "Failed to presign manifest: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().reset());
    ASSERT_TRUE(cloud().script("POST", "/api/storage/r2/presign-download",
                               nlohmann::json::array({c.step, c.step})));
    auto r = run_sync(presign_manifest_url(api(), "t1", false));
    ASSERT_FALSE(r) << c.step.dump();
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore
