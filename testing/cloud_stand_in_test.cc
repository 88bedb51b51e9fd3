#include "testing/cloud_stand_in.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::testkit {
namespace {

using namespace std::chrono_literals;

class CloudStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CloudStandIn::start();
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use cloud_
    // without a null check.
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
  }

  // Uses EXPECT because ASSERT macros need a function returning void. After an error the caller
  // gets a response with status 0, so its own status check fails too instead of reading a missing
  // value.
  HttpResponse must(Result<HttpResponse> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : HttpResponse{};
  }

  std::unique_ptr<CloudStandIn> cloud_;
};

TEST_F(CloudStandInTest, HealthAnswersInTheEnvelopeWithTheVersionHeader) {
  EXPECT_TRUE(cloud_->base_url().starts_with("http://127.0.0.1:"));
  auto answer = must(cloud_->request("GET", "/api/health"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("X-Tarnbeck-API-Version"), "1.0.0");
  // With exceptions off, a body that is not JSON gives a discarded value and a failed comparison,
  // not a throw.
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_EQ(body, (nlohmann::json{{"success", true}, {"data", {{"status", "ok"}}}}));
}

TEST_F(CloudStandInTest, ScriptedStatusesAreServedInOrder) {
  ASSERT_TRUE(cloud_->script(
      "POST", "/api/unrouted/*",
      {{{"status", 503}},
       {{"status", 503}},
       {{"status", 200},
        {"json", {{"success", true}, {"data", {{"urls", nlohmann::json::array()}}}}}}}));
  std::vector<int> statuses;
  std::string last_body;
  for (int i = 0; i < 3; ++i) {
    auto answer = must(cloud_->request("POST", "/api/unrouted/presign-upload", "{}"));
    statuses.push_back(answer.status);
    EXPECT_EQ(answer.header("x-tarnbeck-api-version"), "1.0.0");
    last_body = answer.body;
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  EXPECT_EQ(nlohmann::json::parse(last_body, nullptr, false)["data"]["urls"],
            nlohmann::json::array());
  // Used up: the real routing answers again (there is no such route).
  EXPECT_EQ(must(cloud_->request("POST", "/api/unrouted/presign-upload", "{}")).status, 404);

  auto refused = cloud_->script("GET", "/api/x", {{{"no-such-member", 1}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::kInvalidInput);
}

TEST_F(CloudStandInTest, JournalRecordsRequests) {
  // The answer's status does not matter here: the request is journaled whatever the routing
  // replies.
  must(cloud_->request("POST", "/api/endpoints/heartbeat?full=1", R"({"a":1})",
                       {{"X-Endpoint-Token", "tok"}, {"Content-Type", "application/json"}}));
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal) << journal.error().to_string();
  ASSERT_EQ(journal->size(), 1u);
  const auto& entry = (*journal)[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/api/endpoints/heartbeat?full=1");
  EXPECT_EQ(entry["headers"]["x-endpoint-token"], "tok");
  EXPECT_EQ(entry["body"], R"({"a":1})");
  EXPECT_EQ(entry["body_encoding"], "text");

  auto all = cloud_->journal(/*include_control=*/true);
  ASSERT_TRUE(all);
  EXPECT_GT(all->size(), 1u);  // the journal reads themselves
  ASSERT_TRUE(cloud_->reset());
  EXPECT_EQ(cloud_->journal()->size(), 0u);
}

TEST_F(CloudStandInTest, PresignedPutThenRangedGet) {
  std::string data;
  // The pattern repeats every 251 bytes, not 256, so a range shifted by a power of two shows up:
  // offset 100 holds 100, offset 356 holds 105.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i % 251);
  auto put = cloud_->presign("PUT", "sync/chunks/ab/cd", 60s);
  ASSERT_TRUE(put) << put.error().to_string();
  auto stored = must(cloud_->request("PUT", *put, data));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("ETag").size(), 34u);  // a quoted MD5 in hex

  auto get = cloud_->presign("GET", "sync/chunks/ab/cd", 60s);
  ASSERT_TRUE(get);
  auto part = must(cloud_->request("GET", *get, {}, {{"Range", "bytes=100-199"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/5000");
  // Both ends of a byte range are inclusive, so 100-199 is 100 bytes.
  EXPECT_EQ(part.body, data.substr(100, 100));
  EXPECT_EQ(part.header("ETag"), stored.header("ETag"));

  auto whole = must(cloud_->request("GET", *get));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  // The last byte is at offset 4999, so a range starting at 5000 cannot be satisfied.
  EXPECT_EQ(must(cloud_->request("GET", *get, {}, {{"Range", "bytes=5000-"}})).status, 416);
}

TEST_F(CloudStandInTest, AlteredSignatureWrongMethodAndExpiredUrlAreRefused) {
  auto put = cloud_->presign("PUT", "k", 60s);
  ASSERT_TRUE(put);
  // The object must exist, so that the refusals below come from the URL and not from a missing
  // key.
  ASSERT_EQ(must(cloud_->request("PUT", *put, "abc")).status, 200);
  auto get = cloud_->presign("GET", "k", 60s);
  ASSERT_TRUE(get);

  std::string altered = *get;
  char& last = altered.back();  // the signature's last hex digit
  // Always changes the digit and keeps it valid hex: "0" becomes "1", anything else becomes "0".
  last = last == '0' ? '1' : '0';
  EXPECT_EQ(must(cloud_->request("GET", altered)).status, 403);
  EXPECT_EQ(must(cloud_->request("DELETE", *get)).status, 403);
  auto expired = cloud_->presign("GET", "k", 0s);
  ASSERT_TRUE(expired);
  auto refused = must(cloud_->request("GET", *expired));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("expired"), std::string::npos);
  // Also shows that the refused DELETE left the object in place.
  EXPECT_EQ(must(cloud_->request("GET", *get)).body, "abc");
}

TEST_F(CloudStandInTest, DroppedConnectionIsAnIoError) {
  ASSERT_TRUE(cloud_->script(
      "*", "/api/*",
      {{{"drop", true}}, {{"drop_after", 5}, {"status", 200}, {"body", "0123456789"}}}));
  // Each call must use up exactly one step. A hidden retry would consume the second step here and
  // let the next request succeed.
  auto dropped = cloud_->request("GET", "/api/health");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, Errc::kIo);
  auto cut = cloud_->request("GET", "/api/health");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, Errc::kIo);
  EXPECT_EQ(must(cloud_->request("GET", "/api/health")).status, 200);
}

TEST(HttpRequestTest, RefusesWhatItCannotSpeak) {
  EXPECT_EQ(http_request("GET", "https://127.0.0.1:1/").error().code, Errc::kInvalidInput);
  EXPECT_EQ(http_request("FETCH!", "http://127.0.0.1:1/").error().code, Errc::kInvalidInput);
}

}  // namespace
}  // namespace tarnbeck::testkit
