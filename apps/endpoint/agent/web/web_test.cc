// The HTTP server's router and answers, the Host and origin guards, the setup gates, the web
// interface's fallback and the status record. The server's connection limits and its view of
// local accounts are tested in web_server_limits_test.cc and web_server_accounts_test.cc.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/router.h"
#include "apps/endpoint/agent/web/setup_gates.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "apps/endpoint/agent/web/web_test_support.h"
#include "platform/machine_facts.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::web {
namespace {

namespace asio = boost::asio;
using namespace testsupport;

// Requests go over a real connection to sample_router, so what is checked is the router's answer
// after the connection and CORS layers have added to it. A change in those layers can fail this
// test with the routing untouched.
TEST(WebRouterTest, RoutesMethodsAndFallback) {
  TestServer server(sample_router());
  // A request that fails outright is reported here, and the caller then gets a default response.
  // The later checks still run, so one lost connection can show up as several failures.
  auto get = [&](std::string method, std::string path, std::string body = {},
                 testkit::HttpHeaders headers = {}) {
    auto r = testkit::http_request(method, server.url(path), body, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(testkit::HttpResponse{});
  };
  EXPECT_EQ(get("GET", "/api/status").body, "status");
  // /api/status is registered for GET alone, yet the Allow list also names HEAD, because the
  // router answers HEAD from the GET route and drops the body.
  auto post_status = get("POST", "/api/status", "{}");
  EXPECT_EQ(post_status.status, 405);
  EXPECT_EQ(post_status.header("allow"), "GET,HEAD");
  auto head = get("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Unknown paths, trailing slashes and "/api" alone reach the fallback; other methods get 405.
  EXPECT_EQ(get("GET", "/api/status/").body, "ui");
  EXPECT_EQ(get("GET", "/api").body, "ui");
  EXPECT_EQ(get("GET", "/settings/profile").body, "ui");
  EXPECT_EQ(get("DELETE", "/api/nothing").status, 405);
  // A literal segment wins over a capture whatever the method.
  EXPECT_EQ(get("DELETE", "/api/transfers/live").status, 405);
  // answer_text appends the captured id, so "cancel" with id "abc" gives "cancel:abc". The DELETE
  // on "live" above must not arrive here as id "live": that path belongs to the literal route,
  // which has GET and no DELETE.
  EXPECT_EQ(get("DELETE", "/api/transfers/abc").body, "cancel:abc");
  // Every answer closes the connection; OPTIONS is a preflight answered by the CORS layer.
  EXPECT_EQ(get("GET", "/api/status").header("connection"), "close");
  // TestServer binds port 0 and the system picks the port, so the server's own origin is known
  // only once it runs.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  // The preflight asks for PATCH, which the policy does not list. The layer does not refuse it: it
  // answers 200 with its fixed list, and the browser draws the conclusion.
  auto preflight = get("OPTIONS", "/api/status", "",
                       {{"Origin", own}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), own);
  // The preflight is answered in the CORS layer without going through connection_close, which is
  // why it lacks the header that the routed answer above carries. The order of the two layers in
  // sample_router matters for this.
  EXPECT_NE(preflight.header("connection"), "close");
  // Another local port is another origin: no allow-origin for it.
  EXPECT_EQ(get("OPTIONS", "/api/status", "", {{"Origin", "http://localhost:5173"}})
                .header("access-control-allow-origin"),
            "");
  auto foreign = get("GET", "/api/status", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
  // The credentials header is present even for a foreign origin. It grants nothing alone, since a
  // browser also needs a matching allow-origin before it shows the answer to the page.
  EXPECT_EQ(foreign.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(get("GET", "/api/status", "", {{"Origin", "https://app.example"}})
                .header("access-control-allow-origin"),
            "https://app.example");
}

// /api/poll runs answer_body, which passes on whatever refusal read_json_body returns. The
// statuses tell the causes apart: 415 for the content type, 400 for text that is not JSON, 422 for
// JSON that does not fit the record, 413 for too many bytes.
TEST(WebRouterTest, JsonBodyRefusals) {
  TestServer server(sample_router());
  const testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
  auto post = [&](std::string body, testkit::HttpHeaders headers) {
    auto r = testkit::http_request("POST", server.url("/api/poll"), body, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(testkit::HttpResponse{});
  };
  // Keys the record does not know are skipped, nested values included, so a newer client may send
  // more fields than the agent reads.
  auto accepted = post(R"({"device_code":"dc","extra":[1,{"x":2}]})", json);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "dc");
  EXPECT_EQ(post(R"({"device_code":"dc"})", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(post(R"({"device_code":"dc"})", {{"Content-Type", "application/vnd.x+json"}}).status,
            200);
  EXPECT_EQ(post("{not json", json).status, 400);
  // Keys are matched by exact case: "Device_Code" is just another unknown key, which leaves the
  // required device_code missing.
  auto missing = post(R"({"Device_Code":"dc"})", json);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("Failed to deserialize the JSON body into the target type: "),
            std::string::npos);
  // A repeated key is refused instead of letting the first or last value win.
  EXPECT_EQ(post(R"({"device_code":"a","device_code":"b"})", json).status, 422);
  // A value of the wrong type is named by its key.
  auto typed = post(R"({"device_code":5})", json);
  EXPECT_EQ(typed.status, 422);
  // The column counts from 1 and points at the offending value: the brace is column 1, the quoted
  // key takes 2 to 14, the colon is 15 and the 5 is 16.
  EXPECT_EQ(typed.body,
            "Failed to deserialize the JSON body into the target type: device_code: invalid type: "
            "integer `5`, expected a string at line 1 column 16");
  // A body is an object: the record's fields given as an array are not a body.
  for (const char* not_object : {R"(["dc"])", R"( [ "dc" ] )", R"("dc")", "null"}) {
    // These texts are all valid JSON, so the refusal is 422 for the wrong shape and not 400.
    auto refused = post(not_object, json);
    EXPECT_EQ(refused.status, 422) << not_object;
    EXPECT_NE(refused.body.find("invalid type: "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("expected struct Echo"), std::string::npos) << refused.body;
  }
  // The same array without its closing bracket is 400: broken syntax is reported as such even when
  // the shape would have been refused too.
  EXPECT_EQ(post("[\"dc\"", json).status, 400);
  // Text that is not UTF-8 is not JSON.
  auto not_utf8 = post("{\"device_code\":\"d\xff\"}", json);
  EXPECT_EQ(not_utf8.status, 400) << not_utf8.body;
  EXPECT_TRUE(not_utf8.body.starts_with("Failed to parse the request body as JSON: "))
      << not_utf8.body;
  // The value alone is as long as the limit. The 16 characters before it and the 2 after it put
  // the body 18 bytes over.
  std::string huge = R"({"device_code":")" + std::string(kJsonBodyLimit, 'a') + R"("})";
  auto too_large = post(huge, json);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
}

// Bodies are compared as whole strings, so key order counts. Envelopes write their fields in a set
// order with "success" first, while free nlohmann::json objects come out sorted by key.
TEST(WebAnswerTest, EnvelopesAndFreeJson) {
  EXPECT_EQ(envelope_ok().body(), R"({"success":true})");
  EXPECT_EQ(envelope_error("E").body(), R"({"success":false,"error":"E"})");
  // An answer whose data is a Unit still writes the key, as null. That differs from envelope_ok,
  // which has no "data" at all.
  codec::ApiAnswer<codec::Unit> deleted;
  deleted.success = true;
  deleted.data = codec::Unit{};
  EXPECT_EQ(envelope_response(deleted).body(), R"({"success":true,"data":null})");
  // The keys go in as success, data, code and come out as code, data, success, because
  // nlohmann::json keeps objects sorted.
  nlohmann::json free = {{"success", true}, {"data", 1}, {"code", "X"}};
  EXPECT_EQ(json_response(free).body(), R"({"code":"X","data":1,"success":true})");
  auto gate = local_session_expired();
  EXPECT_EQ(gate.result_int(), 401);
  EXPECT_EQ(
      gate.body(),
      R"({"code":"LOCAL_SESSION_EXPIRED","error":"Local session expired. Please sign in again.","success":false})");
  EXPECT_EQ(gate[http::field::content_type], "application/json");
  // Not UTF-8: plain-text 500, and a paired status stays.
  nlohmann::json bad = std::string("\xff\xfe");
  // The string cannot be written as JSON, so json_response falls back to its plain-text failure.
  // with_status then replaces the 500 with 403 but leaves the body and content type, so the
  // content type is what shows that the fallback was taken.
  auto failed = with_status(json_response(bad), http::status::forbidden);
  EXPECT_EQ(failed.result_int(), 403);
  EXPECT_EQ(failed[http::field::content_type], "text/plain; charset=utf-8");
  // A CR LF inside the cookie would end the header line and begin another, so the call answers 500
  // for such a value.
  auto cookie = json_with_cookie(http::status::ok, "a=b\r\nx", nlohmann::json::object());
  EXPECT_EQ(cookie.result_int(), 500);
  EXPECT_EQ(json_with_cookie(http::status::ok, "a=b", {{"k", 1}})[http::field::set_cookie], "a=b");
}

TEST(WebGuardTest, HostGuardAndOrigins) {
  const std::vector<std::string> none;
  // The port is optional and is not compared with the server's: host_admitted is given only the
  // Host value and the list of extra names.
  for (const char* ok : {"localhost:9090", "127.0.0.1:9090", "[::1]:9090", "[::1]", "localhost"}) {
    EXPECT_TRUE(host_admitted(std::string_view(ok), none)) << ok;
  }
  // The built-in names are matched by exact case. A colon must be followed by digits, and an IPv6
  // address needs its brackets, since in a bare "::1" the port could not be told from the address.
  for (const char* bad : {"LOCALHOST:9090", "localhost:", "localhost:90a", "::1", "evil.example"}) {
    EXPECT_FALSE(host_admitted(std::string_view(bad), none)) << bad;
  }
  EXPECT_FALSE(host_admitted(std::nullopt, none));
  // Configured names ignore case, unlike the built-in ones: the same "LOCALHOST:9090" is refused
  // above with an empty list.
  EXPECT_TRUE(host_admitted(std::string_view("LOCALHOST:9090"), {"localhost"}));
  EXPECT_TRUE(host_admitted(std::string_view("NAS.lan:9090"), {"nas.lan"}));
  // An entry with a port admits that port alone, while the entry without one in the line above
  // admits "NAS.lan:9090".
  EXPECT_FALSE(host_admitted(std::string_view("nas.lan:9090"), {"nas.lan:8443"}));
  EXPECT_TRUE(host_admitted(std::string_view("nas.lan:8443"), {"nas.lan:8443"}));

  // The value splits at its commas into " a.lan ", " " and "b.lan ". Blanks are trimmed and the
  // empty middle piece is dropped. A config file that does not exist is no error.
  auto env = config::env_from_map({{"TARNBECK_WEB_ALLOWED_HOSTS", " a.lan , ,b.lan "}});
  EXPECT_EQ(web_allowed_hosts(env, "/nonexistent/config.toml"),
            (std::vector<std::string>{"a.lan", "b.lan"}));
  // A variable that is set but empty gives an empty list, not a list holding one empty name.
  EXPECT_TRUE(web_allowed_hosts(config::env_from_map({{"TARNBECK_WEB_ALLOWED_HOSTS", ""}}),
                                "/nonexistent/config.toml")
                  .empty());
}

// is_own_origin compares the Origin text with the local endpoint of the connection, so the same
// origin can be the agent's own on one connection and foreign on another. The table pairs origins
// with endpoints to show both.
TEST(WebGuardTest, OwnOriginIsTheAddressAndPortTheConnectionReached) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  const tcp::endpoint v4_loopback(make_address("127.0.0.1"), 9090);
  const tcp::endpoint v6_loopback(make_address("::1"), 9090);
  const tcp::endpoint mapped(make_address("::ffff:127.0.0.1"), 9090);
  const tcp::endpoint lan(make_address("192.168.1.5"), 9090);
  const tcp::endpoint lan6(make_address("fd00::5"), 9090);
  const tcp::endpoint port80(make_address("192.168.1.5"), 80);
  // The unspecified address is what a server listens on, not one that identifies it, so it is no
  // own origin even when the texts agree.
  const tcp::endpoint any(make_address("0.0.0.0"), 9090);
  struct Case {
    const char* origin;
    tcp::endpoint local;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090", v4_loopback, true},
      {"http://[::1]:9090", v6_loopback, true},
      {"http://127.0.0.1:9090", mapped, true},
      {"http://192.168.1.5:9090", lan, true},
      {"http://[fd00::5]:9090", lan6, true},
      {"http://192.168.1.5", port80, true},
      // Another port, scheme, spelling or address is another origin. "localhost" may be served
      // by another user on the other loopback address, so it is never the agent's.
      {"http://localhost:9090", v4_loopback, false},
      {"http://localhost:9090", v6_loopback, false},
      {"http://[::1]:9090", v4_loopback, false},
      {"http://127.0.0.1:9090", v6_loopback, false},
      {"http://localhost:8000", v4_loopback, false},
      {"http://localhost", v4_loopback, false},
      {"https://localhost:9090", v4_loopback, false},
      {"HTTP://LOCALHOST:9090", v4_loopback, false},
      {"http://localhost:9090/", v4_loopback, false},
      {"http://localhost.evil.example:9090", v4_loopback, false},
      {"http://127.0.0.2:9090", v4_loopback, false},
      {"http://localhost:9090", lan, false},
      {"http://127.0.0.1:9090", lan, false},
      {"http://192.168.1.5:80", port80, false},
      {"http://0.0.0.0:9090", any, false},
      {"null", v4_loopback, false},
      {"", v4_loopback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " at " + c.local.address().to_string());
    EXPECT_EQ(is_own_origin(c.origin, c.local), c.own);
  }
  // Cloud origins byte for byte; a reverse proxy's origin only when it is the Host it sends and
  // that Host is one of the proxy's names.
  CorsPolicy policy;
  policy.cloud_origins = {"https://app.example"};
  EXPECT_TRUE(cors_origin_allowed("https://app.example", v4_loopback, std::nullopt, policy));
  // The whole origin must match: a longer name that merely begins with the cloud origin is
  // refused.
  EXPECT_FALSE(cors_origin_allowed("https://app.example.evil", v4_loopback, std::nullopt, policy));
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, "nas.lan", policy));
  policy.proxy_hosts = {"nas.lan"};
  EXPECT_TRUE(cors_origin_allowed("https://nas.lan", v4_loopback, "nas.lan", policy));
  // The proxy entry "nas.lan" has no port and still covers 8443, the scheme may be http, and the
  // case of the host name does not matter.
  EXPECT_TRUE(cors_origin_allowed("http://NAS.lan:8443", v4_loopback, "nas.lan:8443", policy));
  // Both conditions are broken in turn: first a Host that is not the origin's, then an origin that
  // is not the Host's, then no Host to compare with.
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, "evil.lan", policy));
  EXPECT_FALSE(cors_origin_allowed("https://evil.lan", v4_loopback, "nas.lan", policy));
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, std::nullopt, policy));
}

TEST(WebGuardTest, StateChangingRequestsFromAnotherOriginAreRefused) {
  TestServer server(sample_router());
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  const testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> origin;  // none: no Origin header
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/poll", std::nullopt, 200},  // a program, not a browser
      {"POST", "/api/poll", own, 200},
      {"POST", "/api/poll", std::string("https://app.example"), 200},
      {"POST", "/api/poll", std::string("http://localhost:8000"), 403},
      {"POST", "/api/poll", std::string("http://127.0.0.1:1"), 403},
      {"POST", "/api/poll", std::string("null"), 403},
      {"POST", "/api/poll", std::string("https://evil.example"), 403},
      {"DELETE", "/api/transfers/abc", std::string("http://localhost:8000"), 403},
      {"DELETE", "/api/transfers/abc", own, 200},
      // Reads are not refused: without an allow-origin the page cannot see the answer.
      {"GET", "/api/status", std::string("http://localhost:8000"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.origin.value_or("(none)"));
    // The content type and body are valid for /api/poll in every row, so a 403 can come only from
    // the origin check and not from the body's own refusals.
    testkit::HttpHeaders headers = json;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    auto r =
        testkit::http_request(c.method, server.url(c.path), R"({"device_code":"dc"})", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The refusal itself carries no allow-origin, so the page that sent the request cannot read it
    // either.
    if (c.status == 403) {
      EXPECT_EQ(r->body, R"({"error":"Cross-origin request refused","success":false})");
      EXPECT_EQ(r->header("access-control-allow-origin"), "");
    }
  }
}

TEST(WebGuardTest, HostGuardRefusesWithoutCorsHeaders) {
  // The guard is wrapped around a service that already contains the CORS layer, so a request it
  // refuses does not get as far as CORS.
  Service guarded = apply_layers(sample_router(), {host_guard({})});
  TestServer server(guarded);
  auto ok = testkit::http_request("GET", server.url("/api/status"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);  // Host 127.0.0.1:<port>
  // http_request sends its own Host; a refused one is tested through the layer directly.
  RequestContext ctx;
  ctx.request.method(http::verb::get);
  ctx.request.target("/api/status");
  ctx.request.set(http::field::host, "evil.example");
  asio::io_context ioc;
  Response res;
  // The coroutine starts when the loop runs, and run() returns once it has finished and its result
  // is in res. It uses ctx by reference, so ctx must live until then.
  asio::co_spawn(ioc, guarded(ctx), [&](std::exception_ptr, Response r) { res = std::move(r); });
  ioc.run();
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(),
            R"({"code":"BAD_HOST","error":"Forbidden: unrecognized Host header","success":false})");
  // The CORS layer sets this header even for foreign origins, so its absence shows that the layer
  // did not run for the refused request.
  EXPECT_EQ(res.find(http::field::access_control_allow_credentials), res.end());
}

// Another machine's requests pass the Host guard whatever their Host; from this machine only
// its own names do, and the machine's label under ".local" (which any host of the network can
// answer for) only when web_allowed_hosts names it.
TEST(WebGuardTest, HostGuardKeepsThisMachinesRequestsToItsOwnNames) {
  Result<std::string> name = platform::physical_hostname();
  ASSERT_TRUE(name);
  // The label is the name up to its first dot: "box.lan" gives "box". With no dot, find returns
  // npos and substr keeps the whole name.
  const std::string label = name->substr(0, name->find('.'));
  struct Case {
    PeerAccount account;
    std::string host;
    bool allow_local_name;
    int status;
  };
  // The first four rows and the later ones use much the same names, so the account alone decides
  // between them. Being local is what brings in the name check: kAdmitted and kOther are both held
  // to it.
  const Case cases[] = {
      {PeerAccount::kRemote, "vm.fritz.box", false, 200},
      {PeerAccount::kRemote, "nas.home.arpa:9090", false, 200},
      {PeerAccount::kRemote, "evil.example", false, 200},
      {PeerAccount::kRemote, label + ".local", false, 200},
      {PeerAccount::kAdmitted, "vm.fritz.box", false, 403},
      {PeerAccount::kOther, "nas.home.arpa", false, 403},
      {PeerAccount::kAdmitted, label + ".local", false, 403},
      {PeerAccount::kAdmitted, label + ".local:9090", true, 200},
      {PeerAccount::kAdmitted, label, false, 200},
      {PeerAccount::kAdmitted, "127.0.0.1:9090", false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " from " + std::to_string(static_cast<int>(c.account)));
    std::vector<std::string> allowed;
    if (c.allow_local_name) allowed.push_back(label + ".local");
    Service guarded = apply_layers(sample_router(), {host_guard(allowed)});
    RequestContext ctx;
    // The account is set by hand because a client of a TestServer on loopback is on this machine
    // and could not stand for a remote one.
    ctx.account = c.account;
    ctx.request.method(http::verb::get);
    ctx.request.target("/api/status");
    ctx.request.set(http::field::host, c.host);
    asio::io_context ioc;
    Response res;
    asio::co_spawn(ioc, guarded(ctx), [&](std::exception_ptr, Response r) { res = std::move(r); });
    ioc.run();
    EXPECT_EQ(res.result_int(), c.status);
  }
}

// check_setup_gates returns a refusal to send, or nothing when the request may go on. It takes the
// window's deadline first and the expected token second, and no deadline means the window is open.
TEST(SetupGatesTest, WindowAndToken) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_TRUE(pair_window_open(std::nullopt, now));
  // The deadline itself is already outside the window: it is closed at exactly that moment and
  // open one nanosecond before.
  EXPECT_FALSE(pair_window_open(now, now));
  EXPECT_TRUE(pair_window_open(now + std::chrono::nanoseconds(1), now));

  Request req;
  const std::optional<std::string> token = std::string("Secret-Token");
  // The request has no token header yet, and a missing token is refused with 403 just like a wrong
  // one.
  EXPECT_EQ(check_setup_gates(std::nullopt, token, req)->result_int(), 403);
  // Blanks around the token do not count, but its case does, as the lower-case token below shows.
  // Each set replaces the header's previous value.
  req.set(kSetupTokenHeader, " Secret-Token\t");
  EXPECT_FALSE(check_setup_gates(std::nullopt, token, req).has_value());
  req.set(kSetupTokenHeader, "secret-token");
  EXPECT_EQ(check_setup_gates(std::nullopt, token, req)->result_int(), 403);
  // The right token is put back first, so that the 410 below can come only from the closed window.
  req.set(kSetupTokenHeader, "Secret-Token");
  // A closed window answers 410 even to the right token.
  EXPECT_EQ(check_setup_gates(Clock::now() - std::chrono::seconds(1), token, req)->result_int(),
            410);
  // Without an expected token every request passes.
  Request bare;
  EXPECT_FALSE(check_setup_gates(std::nullopt, std::nullopt, bare).has_value());
}

TEST(UiFallbackTest, ServesTheBundleSafely) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "ui" / "assets");
  std::ofstream(dir / "ui" / "index.html") << "<index>";
  std::ofstream(dir / "ui" / "assets" / "app.js") << "js";
  std::ofstream(dir / "ui" / "assets" / "blob.xyz") << "x";
  // This file lies beside the bundle, not in it. A path that climbed out of "ui" would return
  // "secret" in place of the index page.
  std::ofstream(dir / "secret.txt") << "secret";
  auto body_of = [&](std::string_view path) { return ui_fallback(dir / "ui", path).body(); };
  EXPECT_EQ(body_of("/"), "<index>");
  EXPECT_EQ(body_of("//index.html"), "<index>");
  // A path with no file behind it gets the index page, so that the interface's own routes still
  // load when opened directly or reloaded.
  EXPECT_EQ(body_of("/settings/profile"), "<index>");
  EXPECT_EQ(body_of("/assets/app.js"), "js");
  EXPECT_EQ(ui_fallback(dir / "ui", "/assets/app.js")[http::field::content_type],
            "text/javascript");
  EXPECT_EQ(ui_fallback(dir / "ui", "/assets/blob.xyz")[http::field::content_type],
            "application/octet-stream");
  // Backslashes and drive letters are path syntax on Windows, where joining an absolute path with
  // std::filesystem replaces the base directory. The answer is the ordinary index page and not an
  // error.
  for (auto evil : {"/../secret.txt", "/assets/..\\..\\secret.txt", "/C:/secret.txt"}) {
    EXPECT_EQ(body_of(evil), "<index>") << evil;
  }
  // With no bundle directory at all, a built-in page is served with 200, so a browser shows
  // something before the interface is in place.
  auto builtin = ui_fallback(dir / "none", "/anything");
  EXPECT_EQ(builtin.result_int(), 200);
  EXPECT_NE(builtin.body().find("Preparing TarnBeck"), std::string::npos);
}

// The two records treat absent values differently: the status snapshot leaves such keys out, while
// the connectivity record writes them as null. Readers of the JSON depend on which it is.
TEST(StatusRecordTest, KeysAndOmissions) {
  StatusSnapshot s;
  s.build = "abc";
  s.version = "0.1.0";
  s.setup_mode = true;
  s.capabilities = web_capabilities();
  // The app's address is derived from the API's by turning the leading "api" of the host into
  // "app". "api-staging.x.com" becomes "app-staging.x.com" in the same way.
  s.cloud_app_url = cloud_app_url("https://api.tarnbeck.com");
  const std::string text = codec::write(s);
  // The snapshot above does not set these fields, so their keys must be missing altogether, not
  // present with null or false.
  EXPECT_EQ(text.find("\"commit\""), std::string::npos);
  EXPECT_EQ(text.find("pairing_window_open"), std::string::npos);
  EXPECT_EQ(text.find("draining"), std::string::npos);
  EXPECT_NE(text.find("\"setup_mode\":true"), std::string::npos);
  EXPECT_NE(text.find("\"cloudAppUrl\":\"https://app.tarnbeck.com\""), std::string::npos);
  EXPECT_EQ(cloud_app_url("https://api-staging.x.com"), "https://app-staging.x.com");
  // A host that does not begin with "api" comes back unchanged, port included, so a local cloud
  // serves as its own app address.
  EXPECT_EQ(cloud_app_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // The values are given by position, so reordering the struct's fields would shift them: no
  // failures, a retry in 120 seconds, two unknown times, and 5 seconds in the current state.
  ConnectivityStatus c{"connected", 0, 120, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(
      codec::write(c),
      R"({"state":"connected","consecutive_failures":0,"next_retry_in_secs":120,"last_success_secs_ago":null,"last_attempt_secs_ago":null,"in_current_state_for_secs":5})");
}

}  // namespace
}  // namespace tarnbeck::agent::web
