#include "core/cloud/api_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "core/cloud/test_support.h"
#include "core/codec/codec.h"
#include "core/config/config_store.h"
#include "platform/access_checks_for_testing.h"

namespace tarnbeck::cloud {

struct SampleChunk {
  std::uint32_t index = 0;
  std::string checksum;
};
EP_RECORD(SampleChunk, EP_FIELD(index, "index"), EP_FIELD(checksum, "checksum"));

struct SampleBody {
  std::string transfer_id;
  std::vector<SampleChunk> chunks;
  bool include_manifest = false;
  std::optional<std::string> note;
};
EP_RECORD(SampleBody, codec::kSkipNone, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(chunks, "chunks"), EP_FIELD(include_manifest, "includeManifest"),
          EP_FIELD(note, "note"));

namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using Json = nlohmann::json;

std::string header_of(const Json& entry, const std::string& name) {
  auto& h = entry["headers"];
  return h.contains(name) ? h[name].get<std::string>() : std::string("<absent>");
}

class ApiClientTest : public testing::StandInTest {
 protected:
  ApiClient client(std::optional<std::string> token = std::nullopt) {
    ApiClient c = new_api_client(cloud().base_url());
    if (token) c = with_token(std::move(c), *token);
    c.set_delay_scale_for_testing(0.01);
    return c;
  }
  static Json envelope(Json data) { return Json{{"success", true}, {"data", std::move(data)}}; }
};

TEST_F(ApiClientTest, CredentialHeaderFollowsTheTokenForm) {
  struct Case {
    std::optional<std::string> token;
    std::string authorization;
    std::string endpoint_token;
  };
  std::vector<Case> cases = {
      {std::nullopt, "<absent>", "<absent>"},
      {"eyJhbGciOi.x.y", "Bearer eyJhbGciOi.x.y", "<absent>"},
      {"ey", "<absent>", "ey"},
      {"EYJabc", "<absent>", "EYJabc"},
      {"eyjabc", "<absent>", "eyjabc"},
      {"", "<absent>", ""},
      {"ept_0123456789", "<absent>", "ept_0123456789"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().reset());
    auto api = client(c.token);
    auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
    ASSERT_TRUE(r) << describe_api_error(r.error());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_of(seen[0], "authorization"), c.authorization);
    EXPECT_EQ(header_of(seen[0], "x-endpoint-token"), c.endpoint_token);
    // Content-Type goes out also without a body; the user agent names the agent.
    EXPECT_EQ(header_of(seen[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(seen[0], "user-agent"), api_user_agent());
  }
}

TEST_F(ApiClientTest, NewerApiVersionIsRefusedWithItsMessage) {
  ASSERT_TRUE(cloud().set_api_version("2.0.0"));
  auto api = client("tok");
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::kIncompatibleApiVersion);
  EXPECT_EQ(describe_api_error(r.error()),
            "Cloud API version 2.0.0 is newer than this client supports (max MAJOR=1). Agent "
            "needs update.");

  ASSERT_TRUE(cloud().set_api_version("1.7.3"));
  EXPECT_TRUE(run_sync(api.request<Json>(HttpMethod::kGet, "/api/health")));

  // The check comes before the status: a 401 from a newer cloud is still the version error.
  ASSERT_TRUE(cloud().script(
      "GET", "/api/health",
      Json::array({{{"status", 401}, {"headers", {{"X-Tarnbeck-API-Version", "3"}}}}})));
  auto unauthorized = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().kind, ApiError::Kind::kIncompatibleApiVersion);
}

TEST_F(ApiClientTest, StatusMapping) {
  struct Case {
    Json step;
    ApiError::Kind kind;
    std::string text;
    std::optional<std::string> code;
  };
  std::vector<Case> cases = {
      {{{"status", 403}, {"json", {{"error", "not yours"}, {"code", "NOT_OWNER"}}}},
       ApiError::Kind::kForbidden,
       "Forbidden (403): not yours",
       "NOT_OWNER"},
      {{{"status", 403}, {"body", ""}},
       ApiError::Kind::kForbidden,
       "Forbidden (403): 403 Forbidden",
       std::nullopt},
      {{{"status", 403}, {"body", "<html>go away</html>"}},
       ApiError::Kind::kForbidden,
       "Forbidden (403): <html>go away</html>",
       std::nullopt},
      {{{"status", 401}, {"json", {{"error", "expired"}, {"code", "TOKEN_EXPIRED"}}}},
       ApiError::Kind::kUnauthorized,
       "Unauthorized (401)",
       "TOKEN_EXPIRED"},
      {{{"status", 404}, {"json", {{"success", true}, {"data", 1}}}},
       ApiError::Kind::kNotFound,
       "Not found (404)",
       std::nullopt},
      {{{"status", 500}, {"body", "oops"}}, ApiError::Kind::kNetwork, "", std::nullopt},
  };
  auto api = client("tok");
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().script("GET", "/api/thing", Json::array({c.step})));
    auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/thing"));
    ASSERT_FALSE(r) << c.step.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.step.dump();
    if (!c.text.empty()) {
      EXPECT_EQ(describe_api_error(r.error()), c.text);
    }
    EXPECT_EQ(r.error().code, c.code);
  }
  // Any other status with an envelope is an answer, not an error.
  ASSERT_TRUE(cloud().script(
      "GET", "/api/thing",
      Json::array({{{"status", 500}, {"json", {{"success", false}, {"error", "down"}}}}})));
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/thing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->response.success);
  EXPECT_EQ(r->response.error, "down");
}

TEST_F(ApiClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  ApiClient api = new_api_client(cloud().base_url() + "//");
  EXPECT_EQ(api.base_url(), cloud().base_url());
  ASSERT_TRUE(run_sync(api.request<Json>(HttpMethod::kGet, "/api/health")));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/health");
  EXPECT_EQ(with_timeouts("///", ApiClientKind::kControl, 1s, 1s).base_url(), "");
}

TEST_F(ApiClientTest, BodyKeysGoOutSortedAndOnlyOnce) {
  auto api = client("tok");
  SampleBody body{"t-1", {{1, "abc"}}, false, std::nullopt};
  ASSERT_TRUE(cloud().script("POST", "/api/echo", Json::array({{{"json", envelope(nullptr)}}})));
  auto r = run_sync(api.request<Json>(HttpMethod::kPost, "/api/echo", body));
  ASSERT_TRUE(r) << describe_api_error(r.error());
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0]["body"],
      R"({"chunks":[{"checksum":"abc","index":1}],"includeManifest":false,"transferId":"t-1"})");
}

TEST_F(ApiClientTest, BodyThatCannotBeWrittenIsRefusedBeforeSending) {
  auto api = client("tok");
  SampleBody body{"bad \xFF utf-8", {}, false, std::nullopt};
  auto r = run_sync(api.request<Json>(HttpMethod::kPost, "/api/echo", body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::kApi);
  EXPECT_TRUE(
      describe_api_error(r.error()).starts_with("API error: failed to serialize API request: "))
      << describe_api_error(r.error());
  EXPECT_TRUE(requests().empty());
}

TEST_F(ApiClientTest, HeaderInjectionThroughTheTokenIsRefused) {
  auto api = client("tok\r\nX-Evil: 1");
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::kNetwork);
  EXPECT_EQ(describe_api_error(r.error()).find("X-Evil"), std::string::npos);
  EXPECT_EQ(describe_api_error(r.error()).find("tok"), std::string::npos);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ApiClientTest, RedirectIsNotFollowedSoTheTokenStaysHome) {
  // localhost is another origin than 127.0.0.1, though the same server.
  std::string elsewhere = "http://localhost:" + std::to_string(cloud().port()) + "/api/health";
  ASSERT_TRUE(
      cloud().script("GET", "/api/moved",
                     Json::array({{{"status", 307}, {"headers", {{"Location", elsewhere}}}}})));
  auto api = client("secret-token");
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/moved"));
  ASSERT_TRUE(r) << describe_api_error(r.error());
  EXPECT_EQ(r->status, 307);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/moved");
}

TEST_F(ApiClientTest, DroppedGetIsResentOnceOverARecycledTransport) {
  testing::LogCapture log;
  auto api = client("tok");
  ASSERT_TRUE(cloud().script("GET", "/api/health", Json::array({{{"drop", true}}})));
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health?x=1"));
  ASSERT_TRUE(r) << describe_api_error(r.error());
  EXPECT_EQ(api.transport()->generation(), 1u);
  EXPECT_EQ(requests().size(), 2u);
  auto lines = log.matching("API transport request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN tarnbeck_core::api::client: API transport request failed "
                          "operation_path=/api/health client_kind=Control generation=0 "
                          "phase=request elapsed_ms="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("safe_retry=true suppressed_warnings=0"), std::string::npos);
  EXPECT_EQ(log.matching("recycled API HTTP transport client_kind=Control generation=1").size(),
            1u);
}

TEST_F(ApiClientTest, GetFailingTwiceLogsTwiceAndReturnsTheError) {
  testing::LogCapture log;
  auto api = client("tok");
  ASSERT_TRUE(
      cloud().script("GET", "/api/health", Json::array({{{"drop", true}}, {{"drop", true}}})));
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::kNetwork);
  EXPECT_EQ(api.transport()->generation(), 2u);
  auto lines = log.matching("API transport request failed");
  ASSERT_EQ(lines.size(), 2u);
  // The second failure within ten seconds is a debug line.
  EXPECT_NE(lines[1].find("DEBUG"), std::string::npos);
  EXPECT_NE(lines[1].find("generation=1 phase=request"), std::string::npos);
  EXPECT_NE(lines[1].find("safe_retry=false"), std::string::npos);
  EXPECT_EQ(lines[1].find("suppressed_warnings"), std::string::npos);
}

TEST_F(ApiClientTest, PostIsNotResentButTheTransportIsRecycled) {
  testing::LogCapture log;
  auto api = client("tok");
  ASSERT_TRUE(cloud().script("POST", "/api/shares", Json::array({{{"drop", true}}})));
  SampleBody body{"t", {}, true, std::nullopt};
  auto r = run_sync(api.request<Json>(HttpMethod::kPost, "/api/shares", body));
  ASSERT_FALSE(r);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(api.transport()->generation(), 1u);
  auto lines = log.matching("API transport request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("safe_retry=false"), std::string::npos);

  // With resend allowed (the heartbeat), the same POST goes out once more.
  ASSERT_TRUE(cloud().reset());
  ASSERT_TRUE(cloud().script("POST", "/api/endpoints/heartbeat",
                             Json::array({{{"drop", true}}, {{"json", envelope(nullptr)}}})));
  auto hb =
      run_sync(api.request_with_resend<Json>(HttpMethod::kPost, "/api/endpoints/heartbeat", body));
  ASSERT_TRUE(hb) << describe_api_error(hb.error());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ApiClientTest, RefusedConnectionIsAConnectFailure) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  acceptor.close();
  testing::LogCapture log;
  ApiClient api = new_api_client("http://127.0.0.1:" + std::to_string(port));
  auto r = run_sync(api.request<Json>(HttpMethod::kGet, "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(describe_api_error(r.error()).starts_with("Network error: "));
  auto lines = log.matching("API transport request failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("phase=connect"), std::string::npos);
}

TEST_F(ApiClientTest, TimeOutsBeforeAndDuringTheBody) {
  testing::LogCapture log;
  ApiClient api = with_timeouts(cloud().base_url(), ApiClientKind::kHeartbeat, 1s, 1s);
  ASSERT_TRUE(
      cloud().script("POST", "/api/slow", Json::array({{{"delay", 3}, {"json", envelope(1)}}})));
  SampleBody body;
  auto before = run_sync(api.request<Json>(HttpMethod::kPost, "/api/slow", body));
  ASSERT_FALSE(before);
  ASSERT_TRUE(cloud().script(
      "POST", "/api/slow",
      Json::array(
          {{{"json", envelope(std::string(200, 'x'))}, {"stall_after", 10}, {"stall", 3}}})));
  auto during = run_sync(api.request<Json>(HttpMethod::kPost, "/api/slow", body));
  ASSERT_FALSE(during);
  auto lines = log.matching("API transport request failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("client_kind=Heartbeat generation=0 phase=timeout"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("generation=1 phase=body_timeout"), std::string::npos) << lines[1];
}

TEST_F(ApiClientTest, IdempotentRequestRetriesTransientStatuses) {
  testing::LogCapture log;
  auto api = client("tok");
  SampleBody body{"t", {}, false, std::nullopt};
  ASSERT_TRUE(cloud().script("POST", "/api/storage/presign/upload",
                             Json::array({{{"status", 503}, {"json", {{"success", false}}}},
                                          {{"status", 503}, {"json", {{"success", false}}}},
                                          {{"status", 503}, {"json", {{"success", false}}}},
                                          {{"status", 503}, {"json", {{"success", false}}}}})));
  auto r =
      run_sync(api.send_idempotent<Json>(HttpMethod::kPost, "/api/storage/presign/upload", body));
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_api_error(r.error()),
            "API error: idempotent request /api/storage/presign/upload got 503: transient cloud "
            "error");
  EXPECT_EQ(requests().size(), 4u);
  auto lines = log.matching("[ApiClient] retrying idempotent request");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(" INFO tarnbeck_core::api::client: [ApiClient] retrying idempotent "
                            "request /api/storage/presign/upload (attempt " +
                            std::to_string(i + 2) + ")"),
              std::string::npos)
        << lines[i];
  }
}

TEST_F(ApiClientTest, IdempotentRequestClassification) {
  struct Case {
    std::vector<Json> steps;
    std::size_t requests;
    bool ok;
    std::optional<ApiError::Kind> kind;
  };
  auto answer = [](int status, bool success) {
    return Json{{"status", status}, {"json", {{"success", success}, {"error", "e"}}}};
  };
  std::vector<Case> cases = {
      {{answer(503, true), answer(200, true)}, 2, true, std::nullopt},
      {{answer(404, true)}, 1, false, ApiError::Kind::kNotFound},
      {{answer(400, false)}, 1, true, std::nullopt},
      {{answer(408, false), answer(200, true)}, 2, true, std::nullopt},
      {{answer(429, false), answer(200, true)}, 2, true, std::nullopt},
      {{answer(409, false)}, 1, true, std::nullopt},
      {{answer(410, false)}, 1, true, std::nullopt},
      {{answer(422, false)}, 1, true, std::nullopt},
      {{answer(502, true), answer(500, true), answer(401, false)},
       3,
       false,
       ApiError::Kind::kUnauthorized},
      {{{{"status", 500}, {"body", "x"}},
        {{"status", 500}, {"body", "x"}},
        {{"status", 500}, {"body", "x"}},
        {{"status", 500}, {"body", "x"}}},
       4,
       false,
       ApiError::Kind::kNetwork},
  };
  auto api = client("tok");
  SampleBody body;
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().reset());
    ASSERT_TRUE(cloud().script("POST", "/api/x", Json(c.steps)));
    auto r = run_sync(api.send_idempotent<Json>(HttpMethod::kPost, "/api/x", body));
    EXPECT_EQ(requests().size(), c.requests) << Json(c.steps).dump();
    EXPECT_EQ(r.has_value(), c.ok) << Json(c.steps).dump();
    if (c.kind && !r) {
      EXPECT_EQ(r.error().kind, *c.kind);
    }
  }
}

TEST_F(ApiClientTest, IdempotentWaitsAddUpAsScheduled) {
  ApiClient api = new_api_client(cloud().base_url());  // real waits
  SampleBody body;
  Json fail = {{"status", 503}, {"json", {{"success", false}}}};
  ASSERT_TRUE(cloud().script("POST", "/api/x", Json::array({fail, fail, fail, fail})));
  auto start = std::chrono::steady_clock::now();
  auto r = run_sync(api.send_idempotent<Json>(HttpMethod::kPost, "/api/x", body));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_GE(waited, 1500ms);
}

TEST_F(ApiClientTest, ConnectionDroppedBeforeHeadersThenSuccessUsesTheRecycledTransport) {
  auto api = client("tok");
  SampleBody body;
  ASSERT_TRUE(
      cloud().script("POST", "/api/x", Json::array({{{"drop", true}}, {{"json", envelope(1)}}})));
  auto r = run_sync(api.send_idempotent<Json>(HttpMethod::kPost, "/api/x", body));
  ASSERT_TRUE(r) << describe_api_error(r.error());
  EXPECT_EQ(api.transport()->generation(), 1u);
  EXPECT_EQ(requests().size(), 2u);
}

// A worker thread that cannot be started (the account may start no more threads) fails the send
// with an error instead of leaving it queued with nobody to drive it; once threads may start
// again, the next send starts the worker and goes out.
TEST(HttpClientTest, AWorkerThatCannotStartFailsTheSendAndTheNextOneStartsIt) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to run a child under another account's thread limit";
  }
  // A listener that never answers: a request that goes out ends in its own time-out.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/health";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fail = [](int code, const std::string& why) {
          std::fprintf(stderr, "child: %s\n", why.c_str());
          std::fflush(stderr);
          std::_Exit(code);
        };
        if (!platform::become_account_for_testing(platform::kTestOtherAccount,
                                                  platform::kTestOtherAccount)) {
          fail(11, "cannot become another account");
        }
        if (!platform::allow_new_threads_for_testing(false)) fail(12, "thread limit not set");
        auto client = HttpClient::create(HttpClientOptions{});
        if (!client) fail(13, client.error().to_string());
        HttpRequest first;
        first.url = url;
        HttpOutcome refused = run_sync((*client)->send(std::move(first)));
        if (refused) fail(14, "the first send went out without a worker");
        if (refused.error().kind != HttpErrorKind::kOther ||
            refused.error().message != "cannot start the HTTP client's worker thread") {
          fail(15, "first send: " + refused.error().to_string());
        }
        if ((*client)->active_for_testing() != 0) fail(16, "the failed send is still counted");
        if (!platform::allow_new_threads_for_testing(true)) fail(17, "thread limit not lifted");
        HttpRequest second;
        second.url = url;
        second.timeout = std::chrono::milliseconds(50);
        HttpOutcome sent = run_sync((*client)->send(std::move(second)));
        if (sent || sent.error().kind != HttpErrorKind::kTimeout) {
          fail(18, "second send: " + (sent ? std::string("answered") : sent.error().to_string()));
        }
        client->reset();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AuthHeadersFromConfigTest, TakesTheTokenFromTheConfiguration) {
  testkit::TempDir dir;
  auto path = dir.path() / "config.toml";
  auto none = auth_headers_from_config(path, "http://127.0.0.1:1/api/transfers");
  EXPECT_TRUE(none.headers.empty());
  config::EndpointConfig config;
  config.api_url = "http://127.0.0.1:1";
  config.endpoint_token = "eyJ.a.b";
  ASSERT_TRUE(config::save_config(path, config));
  auto with = auth_headers_from_config(path, "http://127.0.0.1:1/api/transfers");
  ASSERT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(with.headers[0].first, "Authorization");
  EXPECT_EQ(with.headers[0].second, "Bearer eyJ.a.b");
  EXPECT_EQ(with.method, HttpMethod::kGet);
}

}  // namespace
}  // namespace tarnbeck::cloud
