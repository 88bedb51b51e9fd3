#include "core/sync/shuttle/object_upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/cloud/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A refresh that hands out a fresh stand-in URL for |key| (or fails), counting its calls.
struct ObjectUploadRefresher {
  // Borrowed from the fixture, which outlives the put() call that uses the refresher.
  testkit::CloudStandIn* cloud;
  std::string key;
  bool fail = false;
  int calls = 0;
};

// The shared_ptr is taken by value, so the coroutine frame keeps the refresher alive while it is
// suspended.
boost::asio::awaitable<Result<std::string>> refresh_url_object_upload(
    std::shared_ptr<ObjectUploadRefresher> r) {
  // Counted before the failure check, so refused refreshes are included in the total.
  ++r->calls;
  if (r->fail) co_return Error(Errc::kUnavailable, "cloud down");
  co_return r->cloud->presign("PUT", r->key, std::chrono::seconds(600));
}

class ObjectUploadTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    cloud::testing::StandInTest::SetUp();
    auto http = cloud::HttpClient::create({});
    ASSERT_TRUE(http);
    http_ = *http;
  }

  // |waits| holds the delays as the schedule gave them, before jitter, not the zero waits that
  // replace them.
  struct Run {
    Result<void> result;
    std::vector<std::chrono::nanoseconds> waits;
    int refreshes = 0;
  };

  // |url_life| applies to the first URL only; a refreshed one gets 600 seconds. A life of zero
  // makes the first PUT arrive with an expired URL.
  Run put(const std::string& key, PutBody body, bool extended, bool refresh_fails = false,
          std::chrono::seconds url_life = std::chrono::seconds(600)) {
    auto url = cloud().presign("PUT", key, url_life);
    EXPECT_TRUE(url);
    auto refresher = std::make_shared<ObjectUploadRefresher>(
        ObjectUploadRefresher{&cloud(), key, refresh_fails});
    Run run;
    PutOptions options;
    options.extended_retries = extended;
    // Capturing |run| by reference holds because run_sync finishes the coroutine before put()
    // returns.
    options.jitter = [&run](std::chrono::nanoseconds d) {
      run.waits.push_back(d);
      return std::chrono::nanoseconds(0);
    };
    UrlRefresh refresh = [refresher] { return refresh_url_object_upload(refresher); };
    run.result = testkit::run_sync(put_object_with_retry(*http_, pool_, "R2 PUT failed for chunk k",
                                                         *url, std::move(body), refresh, options));
    run.refreshes = refresher->calls;
    return run;
  }

  // The key is matched as a substring of the path, so a test must not use a key that is contained
  // in another one it sends to.
  std::size_t puts_to(const std::string& key) {
    std::size_t n = 0;
    for (const auto& e : requests()) {
      if (e.value("method", "") == "PUT" && e.value("path", "").find(key) != std::string::npos) ++n;
    }
    return n;
  }

  static PutBody bytes(std::size_t n) {
    return PutBody{std::make_shared<const Bytes>(n, std::uint8_t{7}), n};
  }

  std::shared_ptr<cloud::HttpClient> http_;
  BlockingPool pool_{2, 16};
};

TEST_F(ObjectUploadTest, RetriesTransientAnswersAndNamesOnlyTheLabel) {
  testkit::LogCapture log("tarnbeck=info");
  ASSERT_TRUE(cloud().script("PUT", "/objects/o/retry",
                             Json::array({{{"status", 503}}, {{"status", 503}}})));
  auto run = put("o/retry", bytes(1000), false);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  // The two 503 answers end attempts 1 and 2 and cause one wait each; the third PUT finds no
  // scripted step and succeeds.
  EXPECT_EQ(run.waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250),
                                                              std::chrono::milliseconds(750)}));
  const auto lines = log.matching("[Shuttle] retrying");
  ASSERT_EQ(lines.size(), 2u);
  // The first attempt writes no retry line, so the numbers in the log begin at 2.
  EXPECT_NE(lines[0].find("[Shuttle] retrying R2 PUT failed for chunk k (attempt 2)"),
            std::string::npos);
  EXPECT_NE(lines[1].find("(attempt 3)"), std::string::npos);
  // A presigned URL carries its signature in X-Amz query parameters after a question mark, so
  // finding either one would mean that a URL was logged.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("X-Amz"), std::string::npos) << l;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("?"), std::string::npos) << l;
  auto objects = cloud().control("GET", "objects");
  ASSERT_TRUE(objects);
  EXPECT_EQ((*objects)["objects"][0]["size"], 1000);
}

TEST_F(ObjectUploadTest, StatusClasses) {
  struct Case {
    int status;
    bool extended;
    bool permanent;
  };
  // 404 is listed twice because the extended flag alone decides whether it is final.
  const Case cases[] = {{400, false, true},  {401, true, true},  {409, true, true},
                        {404, false, true},  {404, true, false}, {408, false, false},
                        {429, false, false}, {500, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.extended ? " extended" : ""));
    // Both 404 cases use the key o/s404, so the count from puts_to is right only if the earlier
    // case's requests are gone.
    ASSERT_TRUE(cloud().reset());
    const std::string key = "o/s" + std::to_string(c.status);
    Json steps = Json::array();
    // Eight steps outnumber the seven attempts of the longest schedule, so no attempt gets past
    // the script and succeeds.
    for (int i = 0; i < 8; ++i) steps.push_back({{"status", c.status}});
    ASSERT_TRUE(cloud().script("PUT", "/objects/" + key, steps));
    auto run = put(key, bytes(10), c.extended);
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().to_string().find("R2 PUT failed for chunk k: " +
                                                  std::to_string(c.status)),
              std::string::npos);
    // There is one attempt more than there are delays: three delays give 4 PUTs, and the six of
    // the extended schedule give 7.
    const std::size_t want = c.permanent ? 1 : (c.extended ? 7 : 4);
    EXPECT_EQ(puts_to(key), want);
    if (!c.permanent && c.extended) {
      EXPECT_EQ(run.waits.back(), std::chrono::seconds(20));
    }
  }
}

TEST_F(ObjectUploadTest, ForbiddenGetsOneFreshUrl) {
  testkit::LogCapture log("tarnbeck=info");
  // An expired URL is refused with 403; the refreshed one goes through within the attempt.
  auto ok = put("o/expired", bytes(10), true, false, std::chrono::seconds(0));
  ASSERT_TRUE(ok.result) << ok.result.error().to_string();
  EXPECT_EQ(ok.refreshes, 1);
  EXPECT_TRUE(ok.waits.empty());
  EXPECT_EQ(
      log.matching("[Shuttle] R2 PUT failed for chunk k presign rejected; refreshing URL").size(),
      1u);
  EXPECT_TRUE(log.matching("[Shuttle] retrying").empty());

  // Refused again after the refresh: final.
  ASSERT_TRUE(cloud().script("PUT", "/objects/o/twice",
                             Json::array({{{"status", 403}}, {{"status", 403}}})));
  // Both refusals fall into the first attempt: the first one triggers the refresh, the second
  // finds the URL already refreshed and becomes permanent.
  auto twice = put("o/twice", bytes(10), true);
  ASSERT_FALSE(twice.result);
  EXPECT_EQ(twice.result.error().to_string(), "R2 PUT failed for chunk k: 403 Forbidden");
  EXPECT_EQ(puts_to("o/twice"), 2u);

  // A failing refresh is retryable; every next attempt refreshes before it sends.
  ASSERT_TRUE(cloud().script("PUT", "/objects/o/norefresh", Json::array({{{"status", 403}}})));
  auto failing = put("o/norefresh", bytes(10), false, true);
  ASSERT_FALSE(failing.result);
  EXPECT_EQ(failing.result.error().to_string(),
            "R2 PUT failed for chunk k re-presign failed: cloud down");
  // One refresh fails inside attempt 1, right after the 403, and one at the start of each of
  // attempts 2, 3 and 4. Those three send nothing, which leaves a single PUT.
  EXPECT_EQ(failing.refreshes, 4);
  EXPECT_EQ(puts_to("o/norefresh"), 1u);
}

TEST_F(ObjectUploadTest, FileBodiesAreStreamedFromTheStartOfEachAttempt) {
  testkit::TempDir dir;
  const fs::path file = dir / "spool";
  std::string content(100'000, 'x');
  // The 26-letter cycle does not divide the 4096-byte pieces evenly (4096 = 157 * 26 + 14), so
  // swapped or repeated pieces would change the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before put() opens it.
  std::ofstream(file, std::ios::binary) << content;
  // The 503 forces a second attempt, so the stored object matches only if that attempt reads from
  // byte 0 again.
  ASSERT_TRUE(cloud().script("PUT", "/objects/o/file", Json::array({{{"status", 503}}})));
  auto run = put("o/file", PutBody{file, content.size()}, true);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  auto back = cloud().presign("GET", "o/file", std::chrono::seconds(60));
  ASSERT_TRUE(back);
  auto got = testkit::http_request("GET", *back);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, content);

  auto missing = put("o/missing", PutBody{dir / "gone", 10}, true);
  ASSERT_FALSE(missing.result);
  // Only the start of the text is compared, since the rest is the platform's own error message.
  EXPECT_EQ(missing.result.error().to_string().rfind(
                "open replayable Shuttle PUT body " + (dir / "gone").string() + ": ", 0),
            0u)
      << missing.result.error().to_string();
  // put_once returns as soon as the open fails, before anything is sent.
  EXPECT_EQ(puts_to("o/missing"), 0u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
