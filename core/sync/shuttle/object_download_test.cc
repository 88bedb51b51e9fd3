#include "core/sync/shuttle/object_download.h"

#include <gtest/gtest.h>

#include <map>

#include "core/cloud/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::shuttle {
namespace {

using Json = nlohmann::json;

struct Refresher {
  testkit::CloudStandIn* cloud;
  std::string key;
  int calls = 0;
};

// Takes the shared_ptr by value, so the coroutine's frame keeps the refresher alive however long
// the GET holds on to it.
boost::asio::awaitable<Result<std::string>> refresh_url_object_download(
    std::shared_ptr<Refresher> r) {
  ++r->calls;
  co_return r->cloud->presign("GET", r->key, std::chrono::seconds(600));
}

class ObjectDownloadTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    cloud::testing::StandInTest::SetUp();
    auto http = cloud::HttpClient::create({});
    ASSERT_TRUE(http);
    http_ = *http;
  }

  // What one GET did: waits has one entry for each delayed retry, in order, while a refreshed GET
  // sent within the same attempt adds to refreshes only.
  struct Run {
    Result<std::string> result;
    std::vector<std::chrono::nanoseconds> waits;
    int refreshes = 0;
  };

  Run get(const std::string& key, bool extended, std::optional<std::uint64_t> max_body = {}) {
    auto url = cloud().presign("GET", key, std::chrono::seconds(600));
    EXPECT_TRUE(url);
    auto refresher = std::make_shared<Refresher>(Refresher{&cloud(), key});
    Run run;
    GetOptions options;
    options.extended_retries = extended;
    options.max_body = max_body;
    // Records the delay as scheduled and returns zero, so the tests see the whole schedule without
    // sleeping through it. The reference to run holds because run_sync finishes the GET before
    // this function returns.
    options.jitter = [&run](std::chrono::nanoseconds d) {
      run.waits.push_back(d);
      return std::chrono::nanoseconds(0);
    };
    UrlRefresh refresh = [refresher] { return refresh_url_object_download(refresher); };
    run.result = testkit::run_sync(
        get_object_with_retry(*http_, "chunk GET failed for c1", *url, refresh, options));
    run.refreshes = refresher->calls;
    return run;
  }

  void put(const std::string& key, const std::string& body) {
    auto url = cloud().presign("PUT", key, std::chrono::seconds(600));
    ASSERT_TRUE(url);
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = *url;
    request.body = body;
    auto sent = testkit::run_sync(http_->send(std::move(request)));
    ASSERT_TRUE(sent);
  }

  std::size_t gets_of(const std::string& key) {
    std::size_t n = 0;
    for (const auto& e : requests()) {
      if (e.value("method", "") == "GET" && e.value("path", "").find(key) != std::string::npos) ++n;
    }
    return n;
  }

  std::shared_ptr<cloud::HttpClient> http_;
};

TEST(ShuttleObjectClientTest, SettingsFollowTheHttp1SwitchAndBoundEveryRequest) {
  struct Case {
    std::optional<std::string> http1_only;
    bool want_http1;
  };
  // Unset means HTTP/1.1 only, and so do "1" and "yes". The values that switch it off are matched
  // without regard to case or surrounding spaces, as " OFF " and "No" show.
  const Case cases[] = {{std::nullopt, true}, {"1", true},   {"yes", true},   {"0", false},
                        {" OFF ", false},     {"No", false}, {"false", false}};
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.http1_only) vars["TARNBECK_SYNC_HTTP1_ONLY"] = *c.http1_only;
    auto client = shuttle_object_client(config::env_from_map(vars));
    ASSERT_TRUE(client) << client.error().to_string();
    const cloud::HttpClientOptions& o = (*client)->options();
    SCOPED_TRACE(c.http1_only.value_or("(unset)"));
    EXPECT_EQ(o.http1_only, c.want_http1);
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(o.request_timeout, std::chrono::seconds(300));
    EXPECT_EQ(o.idle_timeout, std::chrono::seconds(90));
  }
}

TEST_F(ObjectDownloadTest, ChunkGetsRetry404SevenTimesAndManifestGetsStopAtOnce) {
  put("o/c", "sealed");
  Json steps = Json::array();
  // Six refusals use up all six extended delays; the seventh GET finds the script empty and gets
  // the stored body.
  for (int i = 0; i < 6; ++i) steps.push_back({{"status", 404}});
  ASSERT_TRUE(cloud().script("GET", "/objects/o/c", steps));
  testkit::LogCapture log("tarnbeck=info");
  auto run = get("o/c", true);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  EXPECT_EQ(*run.result, "sealed");
  using std::chrono::milliseconds;
  EXPECT_EQ(run.waits, (std::vector<std::chrono::nanoseconds>{
                           milliseconds(250), milliseconds(750), milliseconds(2000),
                           milliseconds(5000), milliseconds(10000), milliseconds(20000)}));
  EXPECT_EQ(log.matching("[Shuttle] retrying chunk GET failed for c1 (attempt 7)").size(), 1u);
  // A presigned URL carries its signature in the query string, so a "?" in a log line would mean
  // that a URL had been written there.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("?"), std::string::npos) << l;

  struct Case {
    int status;
    bool extended;
    std::size_t gets;
  };
  // The GET count is one plus the delays available: 429 without extended retries gives 1 + 3 = 4,
  // and 503 with them 1 + 6 = 7. A 404 is final without extended retries, while 400 and 410 are
  // final even with them.
  for (const Case& c : {Case{404, false, 1}, Case{400, true, 1}, Case{410, true, 1},
                        Case{429, false, 4}, Case{503, true, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.extended ? " extended" : ""));
    ASSERT_TRUE(cloud().reset());
    const std::string key = "o/s" + std::to_string(c.status);
    Json all = Json::array();
    // Eight answers outnumber the seven attempts of the longest case, so the script cannot run out
    // and change the outcome.
    for (int i = 0; i < 8; ++i) all.push_back({{"status", c.status}});
    ASSERT_TRUE(cloud().script("GET", "/objects/" + key, all));
    auto failed = get(key, c.extended);
    ASSERT_FALSE(failed.result);
    // Compares the start of the text only, which leaves the reason phrase after the status open.
    EXPECT_EQ(failed.result.error().to_string().rfind(
                  "chunk GET failed for c1: " + std::to_string(c.status), 0),
              0u);
    EXPECT_EQ(gets_of(key), c.gets);
  }
}

TEST_F(ObjectDownloadTest, ForbiddenRefreshesOnceThenIsFinal) {
  put("o/f", "body");
  ASSERT_TRUE(cloud().script("GET", "/objects/o/f", {{{"status", 403}}}));
  testkit::LogCapture log("tarnbeck=info");
  auto once = get("o/f", true);
  ASSERT_TRUE(once.result) << once.result.error().to_string();
  EXPECT_EQ(once.refreshes, 1);
  EXPECT_TRUE(once.waits.empty()) << "the refreshed GET goes within the same attempt";
  EXPECT_EQ(
      log.matching("[Shuttle] chunk GET failed for c1 presign rejected; refreshing URL").size(),
      1u);

  // The second 403 answers the refreshed URL and ends the GET, although extended retries are on.
  // The count is 1 again because each get() makes its own refresher.
  ASSERT_TRUE(cloud().script("GET", "/objects/o/f", {{{"status", 403}}, {{"status", 403}}}));
  auto twice = get("o/f", true);
  ASSERT_FALSE(twice.result);
  EXPECT_EQ(twice.result.error().to_string(), "chunk GET failed for c1: 403 Forbidden");
  EXPECT_EQ(twice.refreshes, 1);
}

TEST_F(ObjectDownloadTest, ABodyBeyondTheCapIsRefused) {
  put("o/big", std::string(5000, 'x'));
  auto run = get("o/big", false, 4096);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().to_string(), "chunk GET failed for c1: body exceeds 4096 bytes");
  // Passing the cap is a permanent failure, so no second GET follows. The cap itself is allowed:
  // the next line reads 5000 bytes under a cap of 5000.
  EXPECT_EQ(gets_of("o/big"), 1u);
  EXPECT_TRUE(get("o/big", false, 5000).result);
}

// The cap bounds a success body only: a refusal whose error document is longer than a small
// object is still refreshed or retried by its status, and so is one whose document is far
// longer than anything the GET keeps of it.
TEST_F(ObjectDownloadTest, AnErrorAnswerLongerThanTheCapIsJudgedByItsStatus) {
  const std::string body(40, 'p');  // a small micro-pack
  struct Case {
    int status;
    std::size_t document;
    int refreshes;
  };
  // Each document is longer than the 40-byte cap, and those of 1 << 20 bytes also pass the 64 KiB
  // kept of an error answer. There the body watch stops the transfer and send() fails, but the
  // status noted from the head still decides.
  for (const Case& c : {Case{403, 184, 1}, Case{404, 184, 0}, Case{408, 500, 0}, Case{429, 500, 0},
                        Case{503, 500, 0}, Case{403, 1 << 20, 1}, Case{500, 1 << 20, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.document << " bytes");
    ASSERT_TRUE(cloud().reset());
    const std::string key = "o/e" + std::to_string(c.status) + "_" + std::to_string(c.document);
    put(key, body);
    ASSERT_TRUE(cloud().script("GET", "/objects/" + key,
                               {{{"status", c.status}, {"body", std::string(c.document, '<')}}}));
    auto run = get(key, true, body.size());
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_EQ(*run.result, body);
    EXPECT_EQ(run.refreshes, c.refreshes);
    // Two GETs in either case: a 403 is repeated with a fresh URL inside the attempt, the other
    // statuses by a second attempt. The 404 is repeated only because get() is called with extended
    // retries.
    EXPECT_EQ(gets_of(key), 2u);
  }

  // The last refusal's status is what the GET reports, not the length of its document.
  ASSERT_TRUE(cloud().reset());
  put("o/e403", body);
  const Json refusal = {{"status", 403}, {"body", std::string(184, '<')}};
  ASSERT_TRUE(cloud().script("GET", "/objects/o/e403", {refusal, refusal}));
  auto refused = get("o/e403", true, body.size());
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().to_string(), "chunk GET failed for c1: 403 Forbidden");
  EXPECT_EQ(refused.refreshes, 1);
}

TEST_F(ObjectDownloadTest, ABodyCutShortIsRetriedInPlaceAsANetworkFailure) {
  // The caps of the chunk and micro-pack downloads: the object's own size or more.
  const std::string body(4000, 'b');
  struct Case {
    int cut_after;
    bool extended;
    std::size_t attempts;
  };
  // Each cut falls short of the 4000-byte body, so the cap of 4000 is never passed. A cut is
  // retried under both schedules, unlike a 404; the schedule only sets the number of attempts, 7
  // or 4.
  for (const Case& c : {Case{10, true, 7}, Case{100, true, 7}, Case{1000, true, 7},
                        Case{10, false, 4}, Case{100, false, 4}, Case{1000, false, 4}}) {
    SCOPED_TRACE(::testing::Message()
                 << "cut after " << c.cut_after << (c.extended ? " extended" : ""));
    ASSERT_TRUE(cloud().reset());
    const std::string key = "o/cut" + std::to_string(c.cut_after) + (c.extended ? "x" : "");
    put(key, body);

    ASSERT_TRUE(cloud().script("GET", "/objects/" + key, {{{"drop_after", c.cut_after}}}));
    testkit::LogCapture log("tarnbeck=info");
    auto once = get(key, c.extended, body.size());
    ASSERT_TRUE(once.result) << once.result.error().to_string();
    EXPECT_EQ(*once.result, body);
    EXPECT_EQ(gets_of(key), 2u);
    EXPECT_EQ(log.matching("[Shuttle] retrying chunk GET failed for c1 (attempt 2)").size(), 1u);

    Json always = Json::array();
    for (int i = 0; i < 8; ++i) always.push_back({{"drop_after", c.cut_after}});
    ASSERT_TRUE(cloud().script("GET", "/objects/" + key, always));
    auto cut = get(key, c.extended, body.size());
    ASSERT_FALSE(cut.result);
    const std::string text = cut.result.error().to_string();
    // The error must be the network one: a cut body is not to be taken for one beyond the cap, and
    // the text must not give away the object's path.
    EXPECT_EQ(text.rfind("TarnBeck transfer network error: ", 0), 0u) << text;
    EXPECT_EQ(text.find("exceeds"), std::string::npos) << text;
    EXPECT_EQ(text.find("/objects/"), std::string::npos) << text;
    // The log still holds the two GETs of the first half, so the totals are 2 + 7 = 9 with
    // extended retries and 2 + 4 = 6 without.
    EXPECT_EQ(gets_of(key), 2u + c.attempts);
  }
}

}  // namespace
}  // namespace tarnbeck::shuttle
