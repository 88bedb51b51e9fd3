#include "core/sync/shuttle/manifest_publish.h"

#include <gtest/gtest.h>

#include "core/crypto/sealing.h"
#include "core/sync/shuttle/shuttle_test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

using Json = nlohmann::json;

class ManifestPublishTest : public testing::ShuttleStandInTest {
 protected:
  void SetUp() override {
    testing::ShuttleStandInTest::SetUp();
    ctx_ = upload_context(pool_, 3);
    manifest_.endpoint_id = "e1";
    manifest_.version = 1000;
    manifest_.files["a.txt"].size = 0;
  }

  // Writes the version into the manifest as well as passing it on, so the serialized text and the
  // object key agree; afterwards manifest_ still holds what was last sent, which the tests can
  // serialize again for comparison.
  Result<PublishTimes> publish(std::uint64_t version) {
    manifest_.version = version;
    return testkit::run_sync(publish_manifest(manifest_, ctx_, "e1", version));
  }

  // Keeps the order of the requests, so back() is the latest announcement. A request recorded
  // without a body counts as an empty object.
  std::vector<Json> publish_bodies() {
    std::vector<Json> out;
    for (const auto& e : requests()) {
      if (e.value("path", "") == "/api/sync/manifests/publish")
        out.push_back(Json::parse(e.value("body", "{}")));
    }
    return out;
  }

  // Declared before ctx_, so the pool is destroyed after the context built from it.
  BlockingPool pool_{2, 16};
  UploadContext ctx_;
  CasManifest manifest_;
};

TEST_F(ManifestPublishTest, PutsTheSealedManifestAndAnnouncesIt) {
  testkit::LogCapture log("tarnbeck=info");
  auto r = publish(1000);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string key = "sync/pairs/p7/manifests/endpoint-e1/v1000.json";
  auto url = cloud().presign("GET", key, std::chrono::seconds(60));
  ASSERT_TRUE(url);
  auto got = testkit::http_request("GET", *url);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  auto plain = crypto::open_sealed_data(
      ctx_.pair_key,
      std::span(reinterpret_cast<const std::uint8_t*>(got->body.data()), got->body.size()));
  ASSERT_TRUE(plain);
  const std::string text(plain->begin(), plain->end());
  EXPECT_EQ(text, *serialize_cas_manifest(manifest_));
  // The index keeps the plain JSON, not the sealed bytes that were uploaded.
  EXPECT_EQ(*index_->cached_manifest("p7", "e1", "published"), std::optional<std::string>(text));
  const auto bodies = publish_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as a whole object, so without a payload prefix the body must have no payloadPrefix
  // member at all.
  EXPECT_EQ(bodies[0],
            (Json{{"endpointId", "e1"}, {"r2Key", key}, {"syncPairId", "p7"}, {"version", 1000}}));
  EXPECT_EQ(log.matching("[Shuttle] manifest uploaded to R2: " + key).size(), 1u);

  // With a payload prefix the key stays the same form; the prefix rides along in the body.
  ctx_.payload_prefix = "sync/pairs/p7/payloads/endpoint-e1/v1001/";
  // 1001 is above the 1000 just accepted, so this publish is not stale.
  ASSERT_TRUE(publish(1001));
  EXPECT_EQ(publish_bodies().back()["payloadPrefix"], *ctx_.payload_prefix);
  EXPECT_EQ(publish_bodies().back()["r2Key"], "sync/pairs/p7/manifests/endpoint-e1/v1001.json");
}

TEST_F(ManifestPublishTest, StaleAndRefusedPublishes) {
  // The stand-in keeps the current version: publishing it again is stale.
  ASSERT_TRUE(publish(1500));
  auto again = publish(1000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "[code:stale_publish] server already has manifest v1500 for pair p7 (we sent v1000); "
            "local version fast-forwarded, next round republishes");
  // The recorded version is the cloud's 1500, not the 1000 just sent, and the next call derives
  // 1501 from it, one above.
  EXPECT_EQ(*index_->published_version("p7", "e1"), 1500u);
  EXPECT_EQ(*index_->chunk_index_helper("p7", "e1", 0), 1501u);

  const std::string path = "/api/sync/manifests/publish";
  // This answer says stale but names no version: the error shows "v?", and the recorded version
  // stays at 1500 because there is nothing to raise it to.
  ASSERT_TRUE(cloud().script(
      "POST", path,
      Json::array(
          {{{"status", 200}, {"json", {{"success", true}, {"data", {{"stale", true}}}}}}})));
  auto unknown = publish(2000);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find(
                "server already has manifest v? for pair p7 (we sent v2000)"),
            std::string::npos);
  EXPECT_EQ(*index_->published_version("p7", "e1"), 1500u);

  // A refusal without an error text falls back to "unknown error".
  ASSERT_TRUE(cloud().script("POST", path,
                             Json::array({{{"status", 200}, {"json", {{"success", false}}}}})));
  auto refused = publish(2001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "publish_sync_manifest rejected: unknown error");

  // A presign the cloud refuses ends the publish with the cloud's reason, not "no data".
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/presign/upload",
      Json::array({{{"status", 400}, {"json", {{"success", false}, {"error", "key refused"}}}}})));
  auto unsigned_put = publish(2003);
  ASSERT_FALSE(unsigned_put);
  EXPECT_EQ(unsigned_put.error().to_string(),
            "presign upload for manifest sync/pairs/p7/manifests/endpoint-e1/v2003.json: key "
            "refused");

  // A 404 on the manifest PUT is final (no extended retries).
  ASSERT_TRUE(cloud().script("PUT", "/objects/sync/pairs/p7/manifests/endpoint-e1/v2002.json",
                             Json::array({{{"status", 404}}, {{"status", 404}}})));
  auto missing = publish(2002);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      "manifest PUT failed for sync/pairs/p7/manifests/endpoint-e1/v2002.json: 404 Not Found");
}

}  // namespace
}  // namespace tarnbeck::shuttle
