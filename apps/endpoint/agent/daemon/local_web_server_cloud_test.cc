#include <gtest/gtest.h>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/daemon/local_web_server_test_support.h"
#include "core/cloud/path_ids.h"

namespace tarnbeck::agent {
namespace {

using namespace testsupport;

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// ---------------------------------------------------------------- handlers that call the cloud

class CloudHandlersTest : public LocalWebServerTest {
 protected:
  void SetUp() override {
    LocalWebServerTest::SetUp();
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
    ctx_ = std::make_shared<pipe::DaemonApiState>();
    ctx_->api_url = cloud_->base_url();
    ctx_->config_path = dir_ / "config.toml";
    ctx_->pending_update_path = dir_ / "pending-update.json";
    // The client in force is put in place directly and not derived from "config.toml", so the
    // handlers count as signed in to the cloud even in a test that clears the token in the file.
    ctx_->cloud_standing->set(
        cloud::with_token(cloud::new_api_client(cloud_->base_url()), "ept_test"), "ep-1");
    sessions_ = web::SessionStore::new_session_store(dir_ / "sessions.json");
    state_ = std::make_shared<WebServerState>(ctx_, sessions_, "ep-1");
    // This is the router alone. The Host guard comes with start_web_server, so the requests here
    // may carry no Host header, or a foreign one, and still reach the handlers.
    svc_ = build_router(state_, {});
  }

  // One step, or (an array) several.
  void script(std::string_view method, std::string_view path, nlohmann::json step) {
    nlohmann::json steps = step.is_array() ? std::move(step) : nlohmann::json::array({step});
    auto scripted = cloud_->script(method, path, steps);
    // ASSERT returns from this helper only. The test itself is marked as failed but carries on
    // after the call.
    ASSERT_TRUE(scripted) << scripted.error().to_string();
  }

  // A request from the loopback account the test names (the agent's own unless it says
  // otherwise), or with |peer| from another machine.
  web::Response send(http::verb method, std::string target, std::optional<std::string> body,
                     std::optional<std::string> sid, std::string peer = "127.0.0.1") {
    // No socket is involved: the context is filled in by hand with what a connection would supply,
    // namely the peer, its account and uid, and the local address.
    web::RequestContext rc;
    rc.request.method(method);
    rc.request.target(target);
    rc.request.version(11);
    // The session id travels in a header here. Tests that need the cookie, or a chosen mix of
    // headers, use call() instead.
    if (sid) rc.request.set("x-session-id", *sid);
    if (body) {
      rc.request.set(http::field::content_type, "application/json");
      rc.request.body() = std::move(*body);
    }
    rc.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
    // The peer address decides which identity applies. On loopback the fixture's account and uid
    // are used, so a test switches user by changing those two fields; for any other address they
    // are ignored and the request counts as remote.
    if (web::is_loopback_address(rc.peer.address())) {
      rc.account = loopback_account_;
      rc.peer_uid = loopback_uid_;
    } else {
      rc.account = web::PeerAccount::kRemote;
      add_secret(rc.request);
    }
    // The local end stays the same even when the peer is another machine, so a test about the
    // agent's own address has to build its context itself.
    rc.local = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9090);
    return testkit::run_sync(svc_(rc));
  }

  // Reads the file from disk at each call, so a comparison shows what was really saved and not
  // what a handler holds in memory. A read error fails the test but still returns defaults, so the
  // caller can finish its other checks.
  config::EndpointConfig file() {
    auto cfg = config::load_config(dir_ / "config.toml");
    EXPECT_TRUE(cfg) << cfg.error().to_string();
    return cfg ? *cfg : config::default_endpoint_config();
  }

  std::unique_ptr<testkit::CloudStandIn> cloud_;
  // The same object that state_ holds as const, kept here without const so that a test can change
  // it or look at its signals and counters between requests.
  std::shared_ptr<pipe::DaemonApiState> ctx_;
  // Bound to the state passed to build_router. Assigning a new state_ does not affect it until it
  // is built again.
  web::Service svc_;
};

// Connections dropped often enough to outlast the client's own resends.
nlohmann::json dropped() {
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) steps.push_back({{"drop", true}});
  return steps;
}

// The envelope of a successful cloud answer. ok(nullptr) gives "data":null, which is not the same
// as leaving the key out.
nlohmann::json ok(nlohmann::json data) { return {{"success", true}, {"data", std::move(data)}}; }

// A user token whose claims name |sub|.
std::string user_token(std::string_view sub) {
  // The claims are the middle one of three parts joined by dots, as base64url JSON.
  // user_token("B") therefore names B, and user_token("") has a "sub" that is present but empty,
  // which the tests use for an approval that names nobody.
  return "eyJhbGciOiJub25lIn0." +
         base64url_encode(nlohmann::json{{"sub", sub}, {"email", "x@example.test"}}.dump()) +
         ".sig";
}

// Each row sets the token, owner and organisation in "config.toml", scripts one cloud answer and
// sends the same local poll. The rows differ in what the file held before and in whom the approval
// names. The endpoint id is not reset between rows, so it carries over from one to the next.
TEST_F(CloudHandlersTest, DeviceCodeSignInHonoursTheAccountTheDeviceIsBoundTo) {
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    bool paired;
    std::optional<std::string> owner, org;
    nlohmann::json data;  // of the cloud's answer
    http::status status;
    // Two further values, "no user" and "status only", are labels of this table. They pick the
    // branch of checks below and do not stand for a text in the reply.
    std::string code;  // "approved", the status passed on, or the refusal's code
  };
  // The id differs from the "ep-1" the fixture starts with, so finding "ep-9" in the file proves
  // that the registration was stored.
  const nlohmann::json endpoint = {
      {"id", "ep-9"}, {"name", "nine"}, {"type", "desktop"}, {"status", "online"}};
  // Starts from a full approval and lays the row's fields over it, so {"endpoint", nullptr}
  // replaces the record with null. reg({}) passes a null value, not an empty object, and update()
  // throws on null, hence the is_object test.
  auto reg = [&](nlohmann::json extra) {
    nlohmann::json d = {{"status", "approved"}, {"endpoint", endpoint}, {"endpointToken", "new"}};
    if (extra.is_object()) d.update(extra);
    return d;
  };
  // Registration lets in the owner, or a user whose orgId equals the file's: with owner A and
  // organisation o1, B with o1 is approved and B with o2 gets 403. A re-auth carries only a token
  // naming a user, so B is refused there even on an o1 device, and an empty user matches nobody,
  // not even a missing owner.
  const Case cases[] = {
      {"new device: first user becomes owner", false, none, none, reg({{"userId", "A"}}),
       http::status::ok, "approved"},
      {"owner registers again", false, "A", none, reg({{"userId", "A"}}), http::status::ok,
       "approved"},
      {"another user", false, "A", none, reg({{"userId", "B"}}), http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      // An approval naming no user pairs nothing, on a new device as on an owned one.
      {"no user id", false, "A", none, reg({}), http::status::ok, "no user"},
      {"no user id on a new device", false, none, none, reg({{"userId", ""}}), http::status::ok,
       "no user"},
      {"member of the organisation", false, "A", "o1", reg({{"userId", "B"}, {"orgId", "o1"}}),
       http::status::ok, "approved"},
      {"member of another organisation", false, "A", "o1", reg({{"userId", "B"}, {"orgId", "o2"}}),
       http::status::forbidden, "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      // An approval naming no endpoint registers nothing; the page hears the status alone.
      {"approval naming no endpoint", false, none, none,
       reg({{"userId", "A"}, {"endpoint", nullptr}}), http::status::ok, "status only"},
      {"pending", false, "A", none, {{"status", "pending"}}, http::status::ok, "pending"},
      {"approval spelt otherwise", false, none, none, reg({{"status", "Approved"}}),
       http::status::ok, "Approved"},
      {"re-auth by the owner",
       true,
       "A",
       none,
       {{"status", "approved"}, {"token", user_token("A")}},
       http::status::ok,
       "approved"},
      {"re-auth by another user",
       true,
       "A",
       none,
       {{"status", "approved"}, {"token", user_token("B")}},
       http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      {"re-auth without a readable token",
       true,
       "A",
       none,
       {{"status", "approved"}},
       http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      {"re-auth by another user on an organisation's device",
       true,
       "A",
       "o1",
       {{"status", "approved"}, {"token", user_token("B")}},
       http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      {"re-auth by the owner of an organisation's device",
       true,
       "A",
       "o1",
       {{"status", "approved"}, {"token", user_token("A")}},
       http::status::ok,
       "approved"},
      {"re-auth naming no user on an organisation's device",
       true,
       none,
       "o1",
       {{"status", "approved"}, {"token", user_token("")}},
       http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
      {"re-auth naming no user on an unbound device",
       true,
       none,
       none,
       {{"status", "approved"}, {"token", user_token("")}},
       http::status::forbidden,
       "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Token, owner and organisation are all written, including the empty ones, so that nothing an
    // earlier row registered leaks into this one.
    ASSERT_TRUE(config::update_config(dir_ / "config.toml", [&](config::EndpointConfig& cfg) {
      cfg.endpoint_token = c.paired ? std::optional<std::string>(kToken) : std::nullopt;
      cfg.owner_user_id = c.owner;
      cfg.org_id = c.org;
    }));
    // The local route is the same either way, but the agent asks a different cloud route: a device
    // without a token registers, one with a token only signs a user in.
    const char* path =
        c.paired ? "/api/auth/device-code/poll" : "/api/endpoints/register-device-code";
    script("POST", path, {{"status", 200}, {"json", ok(c.data)}});
    // Taken after the row's setup, because an earlier registration may have left its own endpoint
    // id in the file. The "status only" row needs this value to show that nothing changed.
    const config::EndpointConfig before = file();
    auto res = send(http::verb::post, "/api/auth/device-code/poll",
                    R"({"device_code":"dc-secret"})", std::nullopt);
    EXPECT_EQ(res.result(), c.status);
    auto body = nlohmann::json::parse(res.body());
    const config::EndpointConfig after = file();
    if (c.status == http::status::forbidden) {
      // Parsed values are compared here, so key order does not matter. The checks on res.body()
      // further down compare the raw text and do fix the order.
      EXPECT_EQ(body,
                nlohmann::json(
                    {{"code", c.code}, {"error", web::kBoundToOtherAccount}, {"success", false}}));
      EXPECT_EQ(res[http::field::set_cookie], "");
      // A refusal must leave the pairing as it was: a paired device keeps its old token, an
      // unpaired one gains none, and the owner stays.
      EXPECT_EQ(after.endpoint_token, c.paired ? std::optional<std::string>(kToken) : std::nullopt);
      EXPECT_EQ(after.owner_user_id, c.owner);
      continue;
    }
    if (c.code == "no user") {
      // The HTTP status is 200 here, and the failure shows only in "success". A caller that looks
      // at the status alone would take this for a sign-in.
      EXPECT_EQ(body, nlohmann::json({{"error", web::kNoApprovingUser}, {"success", false}}));
      EXPECT_EQ(res[http::field::set_cookie], "");
      EXPECT_EQ(after.endpoint_token, std::nullopt);
      EXPECT_EQ(after.owner_user_id, c.owner);
      continue;
    }
    if (c.code == "status only") {
      // Like every answer of this route, written with its keys in ascending order.
      EXPECT_EQ(res.body(), R"({"data":{"status":"approved"},"success":true})");
      EXPECT_EQ(res[http::field::set_cookie], "");
      EXPECT_EQ(after.endpoint_token, std::nullopt);
      EXPECT_EQ(after.endpoint_id, before.endpoint_id);
      EXPECT_EQ(after.owner_user_id, before.owner_user_id);
      continue;
    }
    EXPECT_EQ(body["data"]["status"], c.code) << body;
    if (c.code != "approved") {
      // Only the exact text "approved" counts. For "Approved" the cloud's answer also holds an
      // endpoint and a token, yet the page receives the bare status and no cookie.
      EXPECT_EQ(res.body(), R"({"data":{"status":")" + c.code + R"("},"success":true})");
      EXPECT_EQ(res[http::field::set_cookie], "");
      continue;
    }
    EXPECT_TRUE(res[http::field::set_cookie].starts_with("tarnbeck_sid=")) << body;
    if (!c.paired) {
      EXPECT_EQ(after.endpoint_token, "new");
      EXPECT_EQ(after.endpoint_id, "ep-9");
      // A new device takes the approving user as owner, here A. Where an owner is on file it
      // stays: B registering as a member of o1 leaves A in place.
      EXPECT_EQ(after.owner_user_id, c.owner.value_or("A"));
    }
  }
  // The device code is sent to the cloud and nowhere else (the last requests asked for the
  // endpoint's record, which carries no code).
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal);
  auto polled = std::find_if(journal->rbegin(), journal->rend(), [](const nlohmann::json& e) {
    return e["path"] == "/api/auth/device-code/poll";
  });
  ASSERT_NE(polled, journal->rend());
  // The page sends "device_code" and the cloud receives "deviceCode", so the handler rewrites the
  // key and does not pass the body through.
  EXPECT_EQ(nlohmann::json::parse((*polled)["body"].get<std::string>())["deviceCode"], "dc-secret");
  // The code belongs in a request body. Finding it in a path would mean it had been put into a
  // URL.
  for (const auto& entry : *journal) {
    EXPECT_EQ(entry["path"].get<std::string>().find("dc-secret"), std::string::npos);
  }
}

TEST_F(CloudHandlersTest, RenameStoresTheCloudsNameAndReportsWhatFailed) {
  const std::string sid = new_session();
  auto rename = [&](std::string name) {
    return send(http::verb::patch, "/api/endpoint", nlohmann::json{{"name", name}}.dump(), sid);
  };
  // The last three bytes are U+3000, the ideographic space, so the name consists of nothing but
  // white space and is empty once trimmed.
  EXPECT_EQ(rename(" \t\n\xE3\x80\x80").body(),
            R"({"success":false,"error":"Endpoint name cannot be empty"})");

  // The name in the record differs from the one sent, which shows that the cloud's version is
  // stored and returned, not the user's input.
  nlohmann::json record = {
      {"id", "ep-1"},         {"userId", "u"},       {"name", "Normalised"},
      {"type", "desktop"},    {"status", "online"},  {"publicKey", nullptr},
      {"machineId", nullptr}, {"lastSeen", nullptr}, {"createdAt", "2026-01-01T00:00:00Z"}};
  script("PATCH", "/api/endpoints/ep-1", {{"status", 200}, {"json", ok(record)}});
  // The name is wrapped in a no-break space (C2 A0), plain spaces and an ideographic space. The
  // ends are trimmed before the cloud sees it, while the two spaces inside "my  box" stay.
  auto res = rename("\xC2\xA0 my  box \xE3\x80\x80");
  EXPECT_EQ(res.body(),
            R"({"success":true,"data":{"endpoint_id":"ep-1","endpoint_name":"Normalised"}})");
  EXPECT_EQ(file().endpoint_name, "Normalised");
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(nlohmann::json::parse(journal->back()["body"].get<std::string>()),
            nlohmann::json({{"name", "my  box"}}));

  // The refusal carries no error text, so the reply falls back to a fixed one.
  script("PATCH", "/api/endpoints/ep-1", {{"status", 200}, {"json", {{"success", false}}}});
  EXPECT_EQ(rename("x").body(), R"({"success":false,"error":"Failed to rename endpoint"})");

  // The cloud took the name but "config.toml" cannot be written: the user is told. (Sessions
  // held in memory only, so that the guard does not read the file.)
  sessions_ = web::SessionStore::new_session_store(std::nullopt);
  state_ = std::make_shared<WebServerState>(ctx_, sessions_, "ep-1");
  // The router still holds the old state and store, so it has to be rebuilt after the swap. The
  // first session id is unknown to the new store, which is why another session is made next.
  svc_ = build_router(state_, {});
  const std::string in_memory = new_session();
  script("PATCH", "/api/endpoints/ep-1", {{"status", 200}, {"json", ok(record)}});
  // A directory in place of the lock file cannot be opened as a file, so the save fails while
  // "config.toml" itself stays readable. The old lock file has to go first, or the directory could
  // not be created under that name.
  fs::remove(dir_ / "config.toml.lock");
  ASSERT_TRUE(fs::create_directory(dir_ / "config.toml.lock"));
  res = send(http::verb::patch, "/api/endpoint", R"({"name":"y"})", in_memory);
  fs::remove(dir_ / "config.toml.lock");
  EXPECT_TRUE(res.body().starts_with(R"({"success":false,"error":"Failed to save endpoint name: )"))
      << res.body();
  EXPECT_EQ(file().endpoint_name, "Normalised");
}

TEST_F(CloudHandlersTest, UnpairEndsEverySessionClearsTheTokenAndStopsTheDaemon) {
  const std::string first = new_session();
  // A second session shows that unpairing ends all of them and not just the one that asked.
  const std::string second = new_session();
  auto res = send(http::verb::post, "/api/auth/unpair", std::nullopt, first);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"data":null,"success":true})");
  // Max-Age=0 makes the browser drop the cookie at once. Its name and path have to match those of
  // the cookie set at sign-in, or the browser would keep that one.
  EXPECT_EQ(res[http::field::set_cookie],
            "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // A permit left in the signal is the request to stop. It stays there until somebody waits for
  // it, so it can be checked after the reply.
  EXPECT_TRUE(ctx_->logout_signal->has_permit());
  EXPECT_EQ(file().endpoint_token, std::nullopt);
  for (const std::string& sid : {first, second}) {
    EXPECT_EQ(send(http::verb::get, "/api/auth/me", std::nullopt, sid).result(),
              http::status::unauthorized);
  }
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->empty());
  EXPECT_EQ(journal->back()["path"], "/api/endpoints/unpair");
}

// Fixes the order of unpairing: the sessions go first, and only when their removal is saved may
// the token be cleared and the stop signal given. With a failed save the device stays paired, the
// daemon keeps running and the caller's session still works.
TEST_F(CloudHandlersTest, UnpairKeepsTheSessionsWhenTheirRemovalCannotBeSaved) {
  const std::string sid = new_session();
  fs::remove(dir_ / "sessions.json");
  fs::create_directory(dir_ / "sessions.json");  // the save cannot replace a directory
  auto res = send(http::verb::post, "/api/auth/unpair", std::nullopt, sid);
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(res.body(), R"({"error":"Failed to revoke local sessions","success":false})");
  EXPECT_FALSE(ctx_->logout_signal->has_permit());
  EXPECT_EQ(file().endpoint_token, kToken);
  EXPECT_EQ(send(http::verb::get, "/api/auth/me", std::nullopt, sid).result(), http::status::ok);
}

TEST_F(CloudHandlersTest, PeerAndTransferListsReportTheCloudsRefusal) {
  const std::string sid = new_session();
  for (const char* route : {"/api/peers", "/api/transfers"}) {
    SCOPED_TRACE(route);
    // The peers route has another path at the cloud, while transfers keep theirs. The string_view
    // makes this a comparison of text; two const char* would compare their addresses.
    const char* cloud_path =
        route == std::string_view("/api/peers") ? "/api/endpoints/peers" : "/api/transfers";
    script("GET", cloud_path, {{"status", 200}, {"json", ok(nlohmann::json::array())}});
    EXPECT_EQ(send(http::verb::get, route, std::nullopt, sid).body(),
              R"({"data":[],"success":true})");
    // When the cloud gives an error text, it is passed on word for word.
    script("GET", cloud_path,
           {{"status", 200}, {"json", {{"success", false}, {"error", "Account suspended"}}}});
    EXPECT_EQ(send(http::verb::get, route, std::nullopt, sid).body(),
              R"({"error":"Account suspended","success":false})");
    script("GET", cloud_path, dropped());
    // The wording of a connection error depends on where the connection broke, so the test only
    // requires that there is one.
    auto failed = nlohmann::json::parse(send(http::verb::get, route, std::nullopt, sid).body());
    EXPECT_EQ(failed["success"], false);
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
  }
}

TEST_F(CloudHandlersTest, LiveTransfersLeaveOutFinishedOnes) {
  const std::string sid = new_session();
  // The values are, in order, id, chunks done, chunks in total, status, bytes, speed, time left
  // and error. JSON has no NaN, so this speed has to come out as null.
  transfer::KvBody running{"t-1", 2, 10, "inprogress", 2048, std::nan(""), 7, std::nullopt};
  transfer::KvBody done{"t-2", 10, 10, "completed", 4096, 1.5, 0, std::nullopt};
  ASSERT_TRUE(testkit::run_sync(ctx_->shared_progress->report(running)));
  ASSERT_TRUE(testkit::run_sync(ctx_->shared_progress->report(done)));
  EXPECT_EQ(send(http::verb::get, "/api/transfers/live", std::nullopt, sid).body(),
            R"({"data":[{"bytesTransferred":2048,"completedChunks":2,"errorMessage":null,)"
            R"("eta":7,"speed":null,"status":"inprogress","totalChunks":10,"transferId":"t-1"}],)"
            R"("success":true})");
  // A text that is not UTF-8 (a local file name in an error, say) still gives the list.
  transfer::KvBody odd{"t-3", 0, 4, "connecting", 0, 0.0, 0, std::string("cannot open a\xff.txt")};
  // The JSON library throws by default when it writes a string that is not UTF-8. One bad byte
  // would then cost the whole list, so it is replaced by U+FFFD.
  ASSERT_TRUE(testkit::run_sync(ctx_->shared_progress->report(odd)));
  web::Response listed = send(http::verb::get, "/api/transfers/live", std::nullopt, sid);
  ASSERT_EQ(listed.result(), http::status::ok) << listed.body();
  const nlohmann::json entries = nlohmann::json::parse(listed.body())["data"];
  // The two are t-1 and t-3; the completed t-2 is still left out. The entry is looked up by its id
  // because the order of the list is not part of this check.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    if (e["transferId"] == "t-3") {
      EXPECT_EQ(e["errorMessage"], "cannot open a\uFFFD.txt");
    }
  }
}

// A paired device whose file names no owner (a pairing that recorded none) admits only the
// user the cloud's own record of the endpoint names, and records that owner.
TEST_F(CloudHandlersTest, SignInOnADeviceWithoutARecordedOwnerAsksTheCloudsRecord) {
  // The file has a token and an endpoint id but no owner, so it cannot decide by itself who may
  // sign in.
  ASSERT_TRUE(config::update_config(dir_ / "config.toml", [&](config::EndpointConfig& cfg) {
    cfg.endpoint_token = "ept_test";
    cfg.endpoint_id = "ep-1";
  }));
  const nlohmann::json record = {{"endpoint",
                                  {{"id", "ep-1"},
                                   {"userId", "A"},
                                   {"name", "one"},
                                   {"type", "desktop"},
                                   {"status", "online"},
                                   {"publicKey", nullptr},
                                   {"machineId", nullptr},
                                   {"lastSeen", nullptr},
                                   {"createdAt", "2026-01-01T00:00:00Z"}}},
                                 {"shares", nlohmann::json::array()},
                                 {"shouldShowOnboarding", false}};
  // The cloud's record names A while the approval names B. The poll is therefore refused, but A is
  // written to the file, and the browser sign-in as A further down succeeds on that basis.
  script("GET", "/api/endpoints/status/ep-1", {{"status", 200}, {"json", ok(record)}});
  script("POST", "/api/auth/device-code/poll",
         {{"status", 200}, {"json", ok({{"status", "approved"}, {"token", user_token("B")}})}});
  auto res = send(http::verb::post, "/api/auth/device-code/poll", R"({"device_code":"dc-1"})",
                  std::nullopt);
  EXPECT_EQ(res.result(), http::status::forbidden) << res.body();
  EXPECT_EQ(res[http::field::set_cookie], "");
  // The owner the record named is on file from then on, without asking again.
  EXPECT_EQ(file().owner_user_id, "A");

  auto start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
  // The state is the last parameter of the address, so it is whatever follows "state=", which is
  // six characters long.
  const std::string location(start[http::field::location]);
  script("POST", "/api/endpoints/oauth/token",
         {{"status", 200}, {"json", ok({{"userId", "A"}, {"email", "a@example.test"}})}});
  res =
      send(http::verb::get,
           "/api/auth/oauth/callback?code=c&state=" + location.substr(location.find("state=") + 6),
           std::nullopt, std::nullopt);
  EXPECT_EQ(res[http::field::location], "/");
  EXPECT_TRUE(res[http::field::set_cookie].starts_with("tarnbeck_sid="));
}

TEST_F(CloudHandlersTest, OauthCallbackSpendsEachStateOnce) {
  // The stand-in's code exchange names user-1, the device's owner.
  ASSERT_TRUE(config::update_config(
      dir_ / "config.toml", [&](config::EndpointConfig& cfg) { cfg.owner_user_id = "user-1"; }));
  auto start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
  const std::string location(start[http::field::location]);
  const std::string state = location.substr(location.find("state=") + 6);
  struct Case {
    std::string query;
    std::string location;
  };
  // The order matters, as the rows share one state. The first four fail without spending it: an
  // error wins over a code, then the code is missing, then the state, then the state is well
  // formed but unknown. The fifth row spends it, and the sixth, the same request again, finds it
  // gone.
  const Case cases[] = {
      {"?error=access denied&code=c&state=" + state, "/?oauth_error=access%20denied"},
      {"?state=" + state, "/?oauth_error=missing_code"},
      {"?code=c", "/?oauth_error=missing_state"},
      {"?code=c&state=" + std::string(48, 'f'), "/?oauth_error=bad_state"},
      {"?code=c&state=" + state, "/"},
      {"?code=c&state=" + state, "/?oauth_error=bad_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res =
        send(http::verb::get, "/api/auth/oauth/callback" + c.query, std::nullopt, std::nullopt);
    EXPECT_EQ(res.result(), http::status::found);
    EXPECT_EQ(res[http::field::location], c.location);
    EXPECT_EQ(res.body(), "");
    const std::string cookie(res[http::field::set_cookie]);
    // A session cookie comes with the redirect to "/" and with no other, so a failed callback
    // leaves the browser signed out.
    EXPECT_EQ(cookie.starts_with("tarnbeck_sid="), c.location == "/");
    if (c.location != "/") continue;
    // The cookie is the session, for the agent's own account.
    const std::string id = cookie.substr(13, cookie.find(';') - 13);
    EXPECT_EQ(
        call(svc_, http::verb::get, "/api/auth/me", {{"cookie", "tarnbeck_sid=" + id}}).result(),
        http::status::ok);
  }
  // A code the cloud refuses spends the state all the same.
  start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
  const std::string second(
      start[http::field::location].substr(start[http::field::location].find("state=") + 6));
  script("POST", "/api/endpoints/oauth/token",
         {{"status", 400}, {"json", {{"success", false}, {"error", "bad code"}}}});
  EXPECT_EQ(send(http::verb::get, "/api/auth/oauth/callback?code=c&state=" + second, std::nullopt,
                 std::nullopt)[http::field::location],
            "/?oauth_error=exchange_rejected");
}

TEST_F(CloudHandlersTest, OauthStartReturnsToThisAgentWhateverTheHeadersSay) {
  // The list is filled in before the router is rebuilt, as the state expects its host names to be
  // set before anything is served.
  state_->proxy_hosts = {"nas.example"};
  svc_ = build_router(state_, {});
  struct Case {
    const char* local;
    const char* host;   // "": none
    const char* proto;  // X-Forwarded-Proto, "": none
    const char* back;   // the return address before "/api/auth/oauth/callback"
  };
  // The return address is built from the local end of the connection: an IPv4 address mapped into
  // IPv6 is written as plain IPv4, and an IPv6 address gets brackets. Host and X-Forwarded-Proto
  // count only when the host is on the list. Then the header's port is kept too, and the scheme is
  // http if none was forwarded, as with "nas.example:8443".
  const Case cases[] = {
      {"127.0.0.1", "evil.example", "https", "http://127.0.0.1:9090"},
      {"127.0.0.1", "", "", "http://127.0.0.1:9090"},
      {"127.0.0.1", "localhost:9090", "https", "http://127.0.0.1:9090"},
      {"127.0.0.1", "localhost:8000", "", "http://127.0.0.1:9090"},
      {"192.168.1.5", "evil.example:9090", "https", "http://192.168.1.5:9090"},
      {"192.168.1.5", "localhost:9090", "", "http://192.168.1.5:9090"},
      {"::ffff:192.168.1.5", "evil.example", "", "http://192.168.1.5:9090"},
      {"fd00::5", "evil.example", "", "http://[fd00::5]:9090"},
      // A reverse proxy named in web_allowed_hosts keeps its own name and scheme.
      {"127.0.0.1", "nas.example", "https", "https://nas.example"},
      {"127.0.0.1", "nas.example:8443", "", "http://nas.example:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " Host " + c.host);
    // send() fixes the local address and sets no Host header, so the context is put together here.
    web::RequestContext rc;
    rc.request.method(http::verb::get);
    rc.request.target("/api/auth/oauth/start");
    rc.request.version(11);
    if (*c.host != '\0') rc.request.set(http::field::host, c.host);
    if (*c.proto != '\0') rc.request.set("x-forwarded-proto", c.proto);
    rc.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    rc.account = web::PeerAccount::kAdmitted;
    rc.local = asio::ip::tcp::endpoint(asio::ip::make_address(c.local), 9090);
    web::Response res = testkit::run_sync(svc_(rc));
    ASSERT_EQ(res.result(), http::status::found);
    // The closing "&" marks the end of the value, so an address with anything added after the
    // callback path would not match.
    const std::string want =
        "redirect_uri=" +
        cloud::percent_encode_component(std::string(c.back) + "/api/auth/oauth/callback") + "&";
    EXPECT_NE(res[http::field::location].find(want), std::string::npos)
        << res[http::field::location];
  }
}

TEST_F(CloudHandlersTest, PendingSignInStatesAreCappedOldestFirst) {
  ASSERT_TRUE(config::update_config(
      dir_ / "config.toml", [&](config::EndpointConfig& cfg) { cfg.owner_user_id = "user-1"; }));
  auto state_of = [&] {
    auto start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
    const std::string location(start[http::field::location]);
    return location.substr(location.find("state=") + 6);
  };
  const std::string oldest = state_of();
  const std::string second = state_of();
  std::string newest;
  // With the two before it this makes 65 starts, one more than the cap of 64. Exactly one state
  // has to give way: the oldest is refused below, while the second and the newest still work.
  for (int i = 0; i < 63; ++i) newest = state_of();
  // The map is read without its lock, which is fine only because every request has finished by now
  // and none runs beside the test.
  EXPECT_EQ(state_->pending_oauth_states.size(), 64u);
  auto callback = [&](const std::string& oauth_state) {
    return std::string(send(http::verb::get, "/api/auth/oauth/callback?code=c&state=" + oauth_state,
                            std::nullopt, std::nullopt)[http::field::location]);
  };
  EXPECT_EQ(callback(oldest), "/?oauth_error=bad_state");
  EXPECT_EQ(callback(second), "/");
  EXPECT_EQ(callback(newest), "/");
}

TEST_F(CloudHandlersTest, OauthSignInHonoursTheAccountTheDeviceIsBoundTo) {
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::optional<std::string> owner, org;
    std::string user;  // the user id of the cloud's exchange answer
    std::string location;
  };
  const std::string refused = "/?oauth_error=ENDPOINT_BOUND_TO_OTHER_ACCOUNT";
  // Unlike a registration by device code, a browser sign-in cannot claim a device: without a known
  // owner B is refused, and so is an empty user id. Belonging to the organisation does not help
  // either, since the exchange answer names only a user.
  const Case cases[] = {
      {"the owner", "A", none, "A", "/"},
      {"another user", "A", none, "B", refused},
      {"a device whose owner nobody names", none, none, "B", refused},
      {"no user id on an unbound device", none, none, "", refused},
      {"the owner of an organisation's device", "A", "o1", "A", "/"},
      {"another user on an organisation's device", "A", "o1", "B", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config::update_config(dir_ / "config.toml", [&](config::EndpointConfig& cfg) {
      cfg.owner_user_id = c.owner;
      cfg.org_id = c.org;
    }));
    auto start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
    const std::string location(start[http::field::location]);
    const std::string state = location.substr(location.find("state=") + 6);
    script("POST", "/api/endpoints/oauth/token",
           {{"status", 200}, {"json", ok({{"userId", c.user}, {"email", "x@example.test"}})}});
    auto res = send(http::verb::get, "/api/auth/oauth/callback?code=c&state=" + state, std::nullopt,
                    std::nullopt);
    EXPECT_EQ(res[http::field::location], c.location);
    EXPECT_EQ(res[http::field::set_cookie].starts_with("tarnbeck_sid="), c.location == "/");
    // The owner on file is the same after each row, so neither a refusal nor a sign-in replaces
    // it, and a refused B is not recorded on the device that has none.
    EXPECT_EQ(file().owner_user_id, c.owner);
  }
}

TEST_F(CloudHandlersTest, ShareSettingsChangeOnlyOnANas) {
  const std::string sid = new_session();
  EXPECT_EQ(send(http::verb::get, "/api/shares/settings", std::nullopt, sid).body(),
            R"({"success":true,"data":{"allow_cloud_management":false}})");
  auto res =
      send(http::verb::patch, "/api/shares/settings", R"({"allow_cloud_management":true})", sid);
  // The outcome depends on the machine the test runs on, so both are spelt out. Away from a NAS
  // the file must not even gain an empty shares section.
  if (config::detect_endpoint_type() == "nas") {
    EXPECT_EQ(res.body(), R"({"success":true,"data":{"allow_cloud_management":true}})");
    EXPECT_EQ(file().shares, (config::SharesConfig{true, false}));
  } else {
    EXPECT_EQ(
        res.body(),
        R"({"success":false,"error":"Cloud share management is only supported on NAS endpoints"})");
    EXPECT_EQ(file().shares, std::nullopt);
  }
  // The type of the value is checked before the kind of device, so a text in place of a boolean
  // gives 422 on every machine.
  EXPECT_EQ(
      send(http::verb::patch, "/api/shares/settings", R"({"allow_cloud_management":"yes"})", sid)
          .result(),
      http::status::unprocessable_entity);
}

TEST_F(CloudHandlersTest, ShareRemovalRevokesLocallyBeforeAskingTheCloud) {
  const std::string sid = new_session();
  ASSERT_TRUE(config::update_config(dir_ / "config.toml", [](config::EndpointConfig& c) {
    // s-1 is listed twice on purpose: removing an id has to drop every entry that has it, not just
    // the first.
    for (const char* id : {"s-1", "s-2", "s-1"}) {
      config::AuthorizedShare share;
      share.id = id;
      share.name = id;
      share.local_path = "/srv/" + std::string(id);
      c.authorized_shares.push_back(share);
    }
  }));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : file().authorized_shares) out.push_back(s.id);
    return out;
  };
  // The cloud cannot be reached, so the reply reports an error, and yet both s-1 entries are gone
  // from the file. The local removal is not undone when the cloud call fails.
  script("DELETE", "/api/shares/s-1", dropped());
  auto res = send(http::verb::delete_, "/api/shares/s-1", std::nullopt, sid);
  EXPECT_TRUE(res.body().starts_with(R"({"success":false,"error":"API error: )")) << res.body();
  EXPECT_EQ(ids(), std::vector<std::string>{"s-2"});

  script("DELETE", "/api/shares/s-2", {{"status", 200}, {"json", {{"success", false}}}});
  EXPECT_EQ(send(http::verb::delete_, "/api/shares/s-2", std::nullopt, sid).body(),
            R"({"success":false,"error":"Failed to delete share"})");
  // An id that is not in the file is still passed to the cloud, and its success is the answer.
  script("DELETE", "/api/shares/gone", {{"status", 200}, {"json", ok(nullptr)}});
  EXPECT_EQ(send(http::verb::delete_, "/api/shares/gone", std::nullopt, sid).body(),
            R"({"success":true,"data":null})");
  EXPECT_EQ(send(http::verb::get, "/api/shares", std::nullopt, sid).body(),
            R"({"success":true,"data":[]})");
}

// Every route behind the session guard, as a page would call it.
const std::vector<std::pair<http::verb, std::string>>& guarded_routes() {
  // The ids in the paths are made up, because the guard has to answer before a handler looks at
  // them. A new guarded route is covered by the test below only once it is added here.
  static const std::vector<std::pair<http::verb, std::string>> routes = {
      {http::verb::get, "/api/auth/me"},
      {http::verb::get, "/api/auth/token"},
      {http::verb::post, "/api/auth/unpair"},
      {http::verb::patch, "/api/endpoint"},
      {http::verb::post, "/api/onboarding/skip"},
      {http::verb::get, "/api/shares"},
      {http::verb::post, "/api/shares"},
      {http::verb::get, "/api/shares/settings"},
      {http::verb::patch, "/api/shares/settings"},
      {http::verb::delete_, "/api/shares/s1"},
      {http::verb::get, "/api/transfers"},
      {http::verb::get, "/api/transfers/live"},
      {http::verb::get, "/api/sync/live"},
      {http::verb::get, "/api/sync/live/r1/files"},
      {http::verb::delete_, "/api/transfers/t1"},
      {http::verb::get, "/api/filesystem/browse"},
      {http::verb::get, "/api/connection/status"},
      {http::verb::get, "/api/peers"},
      {http::verb::get, "/api/security/epk"},
      {http::verb::delete_, "/api/security/epk-pin"},
      {http::verb::post, "/api/security/epk-pin/approve"},
      {http::verb::post, "/api/update/apply"},
      {http::verb::post, "/api/update/acknowledge"},
  };
  return routes;
}

TEST_F(CloudHandlersTest, AnotherLocalAccountGetsNothingWhateverItShows) {
  ASSERT_TRUE(config::update_config(dir_ / "config.toml",
                                    [&](config::EndpointConfig& cfg) { cfg.owner_user_id = "A"; }));
  // The owner's page signs in by device code: the cookie alone is its session.
  auto started = send(http::verb::post, "/api/auth/device-code", "{}", std::nullopt);
  ASSERT_EQ(started.result(), http::status::ok);
  // The code comes from a real start, so the agent has noted which account began this sign-in
  // before the poll arrives.
  const std::string code = nlohmann::json::parse(started.body())["data"]["device_code"];
  script("POST", "/api/auth/device-code/poll",
         {{"status", 200}, {"json", ok({{"status", "approved"}, {"token", user_token("A")}})}});
  auto polled = send(http::verb::post, "/api/auth/device-code/poll",
                     nlohmann::json{{"device_code", code}}.dump(), std::nullopt);
  ASSERT_EQ(polled.result(), http::status::ok) << polled.body();
  const nlohmann::json answer = nlohmann::json::parse(polled.body());
  const std::string sid = answer["data"]["sessionId"];
  // On loopback the account of the caller stands in for the secret, so the reply holds none. Only
  // a session used from another machine needs one.
  EXPECT_FALSE(answer["data"].contains("sessionSecret")) << answer;
  // 2592000 seconds are 30 days, the same span after which an idle session is purged.
  EXPECT_EQ(polled[http::field::set_cookie],
            "tarnbeck_sid=" + sid + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  // Asks the store directly, past the guard, so it tells whether the session still exists no
  // matter which account the fixture plays at that moment.
  auto held = [&] {
    return testkit::run_sync(sessions_->validate_session({sid, std::nullopt})).has_value();
  };
  ASSERT_TRUE(held());
  auto me = call(svc_, http::verb::get, "/api/auth/me", {{"cookie", "tarnbeck_sid=" + sid}});
  EXPECT_EQ(me.result(), http::status::ok);

  // Another account on loopback replays the cookie, the id and even a secret: nothing opens.
  loopback_account_ = web::PeerAccount::kOther;
  // From here on the fixture's requests come from a local account that is not admitted. Both
  // fields are put back at the end, before the owner's session is tried again.
  loopback_uid_ = 65534;
  const std::vector<std::vector<std::pair<std::string, std::string>>> shown = {
      {{"cookie", "tarnbeck_sid=" + sid}},
      {{"x-session-id", sid}},
      {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-id", sid}, {"x-session-secret", "s"}},
  };
  for (const auto& headers : shown) {
    for (const auto& [method, target] : guarded_routes()) {
      SCOPED_TRACE(target);
      auto res = call(svc_, method, target, headers);
      EXPECT_EQ(res.result(), http::status::unauthorized);
      // The code is the one for an expired session, although the session is alive.
      EXPECT_EQ(nlohmann::json::parse(res.body())["code"], "LOCAL_SESSION_EXPIRED");
    }
    // Status is a public route, so it answers 200, but it has to report the caller as not signed
    // in even though the id shown is valid.
    auto status = call(svc_, http::verb::get, "/api/status", headers);
    EXPECT_EQ(status.result(), http::status::ok);
    EXPECT_FALSE(nlohmann::json::parse(status.body())["data"]["authenticated"]);
    // Nor can it end the owner's session, or sign in beside it.
    EXPECT_EQ(call(svc_, http::verb::post, "/api/auth/logout", headers).result(),
              http::status::unauthorized);
  }
  EXPECT_EQ(send(http::verb::post, "/api/auth/device-code", "{}", std::nullopt).result(),
            http::status::unauthorized);
  EXPECT_EQ(send(http::verb::post, "/api/auth/device-code/poll",
                 nlohmann::json{{"device_code", code}}.dump(), std::nullopt)
                .result(),
            http::status::unauthorized);
  EXPECT_EQ(send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt).result(),
            http::status::unauthorized);
  // The state is unknown as well, which would give a redirect with bad_state. The 401 shows that
  // the account is checked first.
  EXPECT_EQ(
      send(http::verb::get, "/api/auth/oauth/callback?code=c&state=s", std::nullopt, std::nullopt)
          .result(),
      http::status::unauthorized);
  // The loop above also called unpair. That the token is still on file shows the call did not
  // reach its handler.
  EXPECT_TRUE(file().endpoint_token.has_value());
  loopback_account_ = web::PeerAccount::kAdmitted;
  loopback_uid_ = 1000;
  EXPECT_TRUE(held());
  EXPECT_EQ(call(svc_, http::verb::get, "/api/auth/me", {{"x-session-id", sid}}).result(),
            http::status::ok);
}

TEST_F(CloudHandlersTest, APollsSessionGoesOnlyToWhoStartedTheSignIn) {
  ASSERT_TRUE(config::update_config(dir_ / "config.toml",
                                    [&](config::EndpointConfig& cfg) { cfg.owner_user_id = "A"; }));
  // The uid matters only on loopback, since send() does not use it for another machine. Such a
  // caller is told apart by its address, and the tests pass no uid for it.
  auto start_as = [&](std::optional<std::uint32_t> uid, std::string peer) {
    loopback_uid_ = uid;
    auto res = send(http::verb::post, "/api/auth/device-code", "{}", std::nullopt, peer);
    EXPECT_EQ(res.result(), http::status::ok);
    return nlohmann::json::parse(res.body())["data"]["device_code"].get<std::string>();
  };
  // The cloud's approval is scripted before every poll, so a 401 is the agent's own decision and
  // not the cloud's.
  auto poll_as = [&](std::optional<std::uint32_t> uid, std::string peer, const std::string& code) {
    loopback_uid_ = uid;
    script("POST", "/api/auth/device-code/poll",
           {{"status", 200}, {"json", ok({{"status", "approved"}, {"token", user_token("A")}})}});
    return send(http::verb::post, "/api/auth/device-code/poll",
                nlohmann::json{{"device_code", code}}.dump(), std::nullopt, peer);
  };
  // Both root and the operator are admitted (machine mode); the sign-in root started is root's.
  const std::string by_root = start_as(0, "127.0.0.1");
  // Two callers who did not start it: the operator on the same machine, who is admitted but has
  // another uid, and a caller from another machine.
  for (auto [uid, peer] : {std::pair<std::optional<std::uint32_t>, std::string>{1000, "127.0.0.1"},
                           {std::nullopt, "192.0.2.7"}}) {
    SCOPED_TRACE(peer);
    auto res = poll_as(uid, peer, by_root);
    EXPECT_EQ(res.result(), http::status::unauthorized);
    EXPECT_EQ(res[http::field::set_cookie], "");
  }
  // The refused polls have not used up the code: root can still finish the sign-in afterwards.
  auto res = poll_as(0, "127.0.0.1", by_root);
  EXPECT_EQ(res.result(), http::status::ok) << res.body();
  EXPECT_TRUE(res[http::field::set_cookie].starts_with("tarnbeck_sid="));

  // From another machine the answer hands out the secret that the session then needs there.
  const std::string remote = start_as(std::nullopt, "192.0.2.7");
  // The rule holds the other way round too: an admitted local account cannot collect a sign-in
  // begun on another machine.
  EXPECT_EQ(poll_as(1000, "127.0.0.1", remote).result(), http::status::unauthorized);
  res = poll_as(std::nullopt, "192.0.2.7", remote);
  ASSERT_EQ(res.result(), http::status::ok) << res.body();
  const nlohmann::json answer = nlohmann::json::parse(res.body());
  const std::string sid = answer["data"]["sessionId"];
  const std::string secret = answer["data"]["sessionSecret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(call(svc_, http::verb::get, "/api/auth/me",
                 {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", secret}}, "192.0.2.7")
                .result(),
            http::status::ok);
  // The same cookie with an empty secret is refused, so the session id alone opens nothing from
  // there.
  EXPECT_EQ(call(svc_, http::verb::get, "/api/auth/me",
                 {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", ""}}, "192.0.2.7")
                .result(),
            http::status::unauthorized);
}

TEST_F(CloudHandlersTest, OauthCallbackFromAnotherMachineCarriesTheSecretInTheFragment) {
  ASSERT_TRUE(config::update_config(
      dir_ / "config.toml", [&](config::EndpointConfig& cfg) { cfg.owner_user_id = "user-1"; }));
  auto start = send(http::verb::get, "/api/auth/oauth/start", std::nullopt, std::nullopt);
  const std::string location(start[http::field::location]);
  const std::string state = location.substr(location.find("state=") + 6);
  // The sign-in began on loopback but the callback arrives from another machine. Where the
  // callback comes from decides whether a secret is handed out.
  auto res = send(http::verb::get, "/api/auth/oauth/callback?code=c&state=" + state, std::nullopt,
                  std::nullopt, "192.0.2.7");
  const std::string back(res[http::field::location]);
  // A browser does not send the part after "#" to a server, so the secret reaches the page without
  // appearing in a request.
  constexpr std::string_view kFragment = "/#session_secret=";
  ASSERT_TRUE(back.starts_with(kFragment)) << back;
  const std::string secret = back.substr(kFragment.size());
  EXPECT_EQ(secret.size(), 64u);
  const std::string cookie(res[http::field::set_cookie]);
  // 13 is the length of "tarnbeck_sid=", and the id runs from there to the first semicolon.
  const std::string id = cookie.substr(13, cookie.find(';') - 13);
  EXPECT_EQ(call(svc_, http::verb::get, "/api/auth/me",
                 {{"x-session-id", id}, {"x-session-secret", secret}}, "192.0.2.7")
                .result(),
            http::status::ok);
  // The right id with a wrong secret fails, so the secret is compared and not merely required to
  // be present.
  EXPECT_EQ(call(svc_, http::verb::get, "/api/auth/me",
                 {{"x-session-id", id}, {"x-session-secret", "x"}}, "192.0.2.7")
                .result(),
            http::status::unauthorized);
}

}  // namespace
}  // namespace tarnbeck::agent
