/*
 * Checks the batching of chunk indices as plain arithmetic and the manifest presign calls against
 * a scripted cloud. The fixture's tests script the answers, run the coroutines to their end with
 * run_sync, then look at the returned URL or error text and, in some tests, at the recorded
 * request bodies. Where two requests have to overlap, a "hold" step keeps the answers back while
 * the test counts arrivals.
 */
#include "core/objectstore/download_presign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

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
  // 400 + 200 lies beyond 450, so the total ends the batch: 400..449, 50 indices.
  b = presign_index_batch(400, 450);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(b.front(), 400u);
  EXPECT_TRUE(presign_index_batch(450, 450).empty());
  // first + 200 does not fit in 32 bits here. With the end held at 2^32 - 1 the batch is
  // UINT32_MAX - 2 and UINT32_MAX - 1; a sum that wrapped would give an empty one.
  b = presign_index_batch(UINT32_MAX - 2, UINT32_MAX);
  EXPECT_EQ(b.size(), 2u);
}

class ManifestPresignTest : public StandInTest {
 protected:
  cloud::ApiClient api() {
    return cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }
  // Waits (a minute at most) until the stand-in has received |n| requests.
  bool received(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requests().size() < n) {
      // The count is looked at before the clock, so requests that have arrived count even when the
      // deadline has just passed.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(ManifestPresignTest, EarlyFlagIsSentOnlyWhenAsked) {
  // The temporary client is taken by reference; it lives until the end of this statement, and
  // run_sync has finished the coroutine by then.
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
  // The final manifest's request leaves the key out altogether instead of sending false.
  EXPECT_FALSE(first.contains("earlyManifest"));
  EXPECT_EQ(first["includeManifest"], true);
  EXPECT_EQ(first["indices"], nlohmann::json::array());
  EXPECT_EQ(second["earlyManifest"], true);
}

// A receive waiting for its manifest asks for both URLs at once: the second request reaches the
// cloud while the first is still unanswered.
TEST_F(ManifestPresignTest, TheEarlyAndTheFinalManifestUrlAreAskedForTogether) {
  // Both steps hold under one name, so neither request is answered before the single release
  // below.
  ASSERT_TRUE(cloud().script("POST", "/api/storage/r2/presign-download",
                             nlohmann::json::array({{{"hold", "urls"}}, {{"hold", "urls"}}})));
  // run_sync blocks until both URLs are in, so the pair needs a thread of its own while this one
  // counts and releases.
  auto pair = std::async(std::launch::async,
                         [this] { return run_sync(presign_manifest_urls(api(), "t1")); });
  // Kept for later instead of asserted here: leaving the test now would make the future's
  // destructor wait for answers that are still held.
  const bool together = received(2);
  ASSERT_TRUE(cloud().control("POST", "release", {{"name", "urls"}}));
  auto urls = pair.get();
  EXPECT_TRUE(together) << "the second request waited for the answer to the first";
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_NE(urls->early.find("/objects/transfers/t1/manifest-early.json?"), std::string::npos);
  EXPECT_NE(urls->final_manifest.find("/objects/transfers/t1/manifest.json?"), std::string::npos);
  // Either request may arrive first, so the flags are compared without order; an absent flag reads
  // as false.
  std::multiset<bool> early_flags;
  for (const auto& r : requests()) {
    early_flags.insert(
        nlohmann::json::parse(r["body"].get<std::string>()).value("earlyManifest", false));
  }
  EXPECT_EQ(early_flags, (std::multiset<bool>{false, true}));
}

// The first failure ends the pair without waiting for the other request, which is stopped.
TEST_F(ManifestPresignTest, AFailureOfEitherManifestUrlEndsThePair) {
  ASSERT_TRUE(
      cloud().script("POST", "/api/storage/r2/presign-download",
                     nlohmann::json::array(
                         {{{"hold", "never"}},
                          {{"status", 200}, {"json", {{"success", false}, {"error", "nope"}}}}})));
  auto r = run_sync(presign_manifest_urls(api(), "t1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Manifest presign failed: nope");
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
    // rfind from position 0 matches only at the start, as the text after a dropped connection's
    // prefix is not fixed.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore
