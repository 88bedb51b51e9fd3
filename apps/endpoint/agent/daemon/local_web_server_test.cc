#include "apps/endpoint/agent/daemon/local_web_server.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <fstream>

#include "apps/endpoint/agent/daemon/update_notice.h"
#include "core/config/config_store.h"
#include "platform/files.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr char kToken[] = "ept-secret-token-1";

class LocalWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { pair(kToken); }

  void pair(std::optional<std::string> token) {
    auto cfg = config::default_endpoint_config();
    cfg.api_url = "https://api.example.test/";
    cfg.endpoint_id = "ep-1";
    cfg.endpoint_name = "box";
    cfg.endpoint_token = std::move(token);
    ASSERT_TRUE(config::save_config(dir_ / "config.toml", cfg));
  }

  web::Service service() {
    auto ctx = std::make_shared<pipe::DaemonApiContext>();
    ctx->api_url = "https://api.example.test/";
    ctx->config_path = dir_ / "config.toml";
    ctx->ui_dir = dir_ / "ui";
    ctx->pending_update_path = dir_ / "pending-update.json";
    ctx->draining = draining_;
    ctx->cloud_standing->set(std::nullopt, "ep-1");
    sessions_ = web::SessionStore::open(dir_ / "sessions.json");
    state_ = std::make_shared<WebState>(ctx, sessions_, "ep-1");
    return build_web_service(state_, {});
  }

  std::string new_session() {
    auto id = testkit::run_sync(sessions_->create_session("u", "u@example.test"));
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  web::Response call(web::Service& svc, http::verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string peer = "127.0.0.1") {
    web::RequestContext ctx;
    ctx.request.method(method);
    ctx.request.target(target);
    ctx.request.version(11);
    for (auto& [name, value] : headers) ctx.request.set(name, value);
    ctx.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
    return testkit::run_sync(svc(ctx));
  }

  testkit::TempDir dir_;
  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<web::SessionStore> sessions_;
  std::shared_ptr<WebState> state_;
};

TEST_F(LocalWebServerTest, TheEndpointTokenStaysOnThisMachine) {
  web::Service svc = service();
  const std::string sid = new_session();
  struct Case {
    const char* peer;
    http::status status;
  };
  const Case cases[] = {
      {"127.0.0.1", http::status::ok},
      {"127.8.9.10", http::status::ok},
      {"::1", http::status::ok},
      {"::ffff:127.0.0.1", http::status::ok},
      {"192.0.2.7", http::status::forbidden},
      {"::ffff:192.0.2.7", http::status::forbidden},
      {"2001:db8::1", http::status::forbidden},
  };
  for (const Case& c : cases) {
    auto res = call(svc, http::verb::get, "/api/auth/token", {{"x-session-id", sid}}, c.peer);
    EXPECT_EQ(res.result(), c.status) << c.peer;
    const bool has_token = res.body().find(kToken) != std::string::npos;
    EXPECT_EQ(has_token, c.status == http::status::ok) << c.peer;
  }
  auto res = call(svc, http::verb::get, "/api/auth/token", {{"x-session-id", sid}});
  EXPECT_EQ(res.body(),
            std::string(R"({"success":true,"data":{"api_url":"https://api.example.test/",)") +
                R"("token":")" + kToken + R"("}})");
  // Without a session even a local program gets the guard's answer.
  EXPECT_EQ(call(svc, http::verb::get, "/api/auth/token").result(), http::status::unauthorized);
}

TEST_F(LocalWebServerTest, SessionGuardReadsTheCookieBeforeTheHeader) {
  web::Service svc = service();
  const std::string sid = new_session();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    http::status status;
  };
  const Case cases[] = {
      {"cookie among others", {{"cookie", "theme=dark; tarnbeck_sid=" + sid}}, http::status::ok},
      {"header only", {{"x-session-id", "  " + sid + " "}}, http::status::ok},
      {"empty cookie wins over a valid header",
       {{"cookie", "tarnbeck_sid="}, {"x-session-id", sid}},
       http::status::unauthorized},
      {"blank before the equals sign: header used",
       {{"cookie", "tarnbeck_sid =x"}, {"x-session-id", sid}},
       http::status::ok},
      {"unknown id",
       {{"x-session-id", "00000000-0000-4000-8000-000000000000"}},
       http::status::unauthorized},
      {"nothing", {}, http::status::unauthorized},
  };
  for (const Case& c : cases) {
    auto res = call(svc, http::verb::get, "/api/auth/me", c.headers);
    EXPECT_EQ(res.result(), c.status) << c.what;
    if (c.status == http::status::ok) {
      EXPECT_EQ(res.body(),
                R"({"success":true,"data":{"endpoint_id":"ep-1","endpoint_name":"box"}})")
          << c.what;
    }
  }
  // Routes whose handlers come later are guarded all the same, before their bodies are read.
  auto res = call(svc, http::verb::post, "/api/shares", {{"content-type", "text/plain"}});
  EXPECT_EQ(res.result(), http::status::unauthorized);
  res = call(svc, http::verb::post, "/api/shares",
             {{"content-type", "text/plain"}, {"x-session-id", sid}});
  EXPECT_EQ(res.result(), http::status::unsupported_media_type);
  res = call(svc, http::verb::get, "/api/peers", {{"x-session-id", sid}});
  EXPECT_EQ(res.result(), http::status::not_implemented);
  EXPECT_EQ(res.body(),
            R"({"success":false,"error":"Not available in this version of the agent"})");
}

TEST_F(LocalWebServerTest, StatusShowsTheEndpointOnlyToThoseWhoMaySeeIt) {
  web::Service svc = service();
  const std::string sid = new_session();
  auto status_of = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto res = call(svc, http::verb::get, "/api/status", std::move(headers));
    EXPECT_EQ(res.result(), http::status::ok);
    return nlohmann::json::parse(res.body())["data"];
  };
  nlohmann::json paired = status_of({});
  EXPECT_EQ(paired["endpoint_id"], "ep-1");
  EXPECT_TRUE(paired["logged_in"]);
  EXPECT_FALSE(paired["authenticated"]);
  EXPECT_TRUE(paired.contains("connectivity"));
  EXPECT_FALSE(paired.contains("draining"));
  EXPECT_EQ(paired["cloudAppUrl"], "https://app.example.test/");
  EXPECT_TRUE(status_of({{"x-session-id", sid}})["authenticated"]);

  draining_->store(true);
  EXPECT_EQ(status_of({})["draining"], true);

  pair(std::nullopt);  // unpaired: no token, and the old session no longer binds
  nlohmann::json stranger = status_of({{"x-session-id", sid}});
  EXPECT_EQ(stranger["endpoint_id"], "");
  EXPECT_EQ(stranger["peer_id"], "");
  EXPECT_FALSE(stranger["signaling_connected"]);
  EXPECT_FALSE(stranger["logged_in"]);
  EXPECT_FALSE(stranger["authenticated"]);
  EXPECT_FALSE(stranger.contains("connectivity"));
}

TEST_F(LocalWebServerTest, AcknowledgingClearsTheNoticeAndKeepsTheLastBuild) {
  web::Service svc = service();
  const std::string sid = new_session();
  const fs::path notice = dir_ / "update-notice.json";
  ASSERT_TRUE(record_update_notice(notice, "bbbbbbbbbbbb", "2026-01-01T00:00:00Z"));
  std::ofstream(notice) << R"({"lastBuild":"aaaaaaaaaaaa"})";
  ASSERT_TRUE(record_update_notice(notice, "bbbbbbbbbbbb", "2026-01-01T00:00:00Z"));
  auto res = call(svc, http::verb::get, "/api/status");
  EXPECT_EQ(nlohmann::json::parse(res.body())["data"]["recentUpdate"]["fromBuild"], "aaaaaaaaaaaa");
  EXPECT_EQ(call(svc, http::verb::post, "/api/update/acknowledge").result(),
            http::status::unauthorized);
  res = call(svc, http::verb::post, "/api/update/acknowledge", {{"x-session-id", sid}});
  EXPECT_EQ(res.body(), R"({"success":true})");
  EXPECT_EQ(*platform::read_file(notice), "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}");
  EXPECT_EQ(fs::status(notice).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  res = call(svc, http::verb::get, "/api/status");
  EXPECT_FALSE(nlohmann::json::parse(res.body())["data"].contains("recentUpdate"));
  // A second acknowledgement leaves the file as it is.
  const auto written = fs::last_write_time(notice);
  EXPECT_TRUE(acknowledge_update_notice(notice));
  EXPECT_EQ(fs::last_write_time(notice), written);
}

TEST_F(LocalWebServerTest, SignInStartAndSignOut) {
  web::Service svc = service();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string redirect_uri;
  };
  const Case cases[] = {
      {{}, "http%3A%2F%2Flocalhost%3A9090%2Fapi%2Fauth%2Foauth%2Fcallback"},
      {{{"host", "box.lan:9443"}, {"x-forwarded-proto", "https"}},
       "https%3A%2F%2Fbox.lan%3A9443%2Fapi%2Fauth%2Foauth%2Fcallback"},
  };
  std::set<std::string> states;
  for (const Case& c : cases) {
    auto res = call(svc, http::verb::get, "/api/auth/oauth/start", c.headers);
    ASSERT_EQ(res.result(), http::status::found);
    const std::string location(res[http::field::location]);
    const std::string head =
        "https://app.example.test/endpoint-authorize?endpoint_id=ep-1&redirect_uri=" +
        c.redirect_uri + "&state=";
    ASSERT_EQ(location.substr(0, head.size()), head);
    const std::string state = location.substr(head.size());
    EXPECT_EQ(state.size(), 48u);
    states.insert(state);
  }
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(state_->oauth_states.size(), 2u);

  const std::string sid = new_session();
  for (int round = 0; round < 2; ++round) {  // the second finds no session: still 200
    auto res = call(svc, http::verb::post, "/api/auth/logout", {{"x-session-id", sid}});
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), R"({"data":null,"success":true})");
    EXPECT_EQ(res[http::field::set_cookie],
              "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  }
  EXPECT_EQ(call(svc, http::verb::get, "/api/auth/me", {{"x-session-id", sid}}).result(),
            http::status::unauthorized);
}

}  // namespace
}  // namespace tarnbeck::agent
