/*
 * Exercises the agent's local web server, mostly by calling the router directly as a web::Service
 * with a chosen peer address and comparing status, headers and body text. The tests share fixture
 * state: a temporary folder, the session store, the server state, the draining flag and the
 * account reported for loopback peers. Each builds its service first and then opens sessions,
 * because the ids have to land in the store that service reads. Tests needing their own cloud
 * client, status sources or key handler assemble a DaemonApiState and router themselves. The last
 * test starts the server on an event loop run by a second thread, to show that a wait for a file
 * lock does not stall that loop.
 */
#include "apps/endpoint/agent/daemon/local_web_server.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <regex>
#include <thread>

#include "apps/endpoint/agent/daemon/local_web_server_test_support.h"
#include "core/base/version.h"
#include "platform/process.h"

namespace tarnbeck::agent {
namespace {

using namespace testsupport;

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A valid session is sent in every row of the table, so the peer address alone decides between 200
// and 403.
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
    // The refusals are searched as well as the successes, so a 403 that carried the token in its
    // body would fail here too.
    EXPECT_EQ(res.body().find(kToken), std::string::npos) << c.peer;
  }
  // Not even a signed-in local program gets the long-lived credential: the cloud's address only.
  auto res = call(svc, http::verb::get, "/api/auth/token", {{"x-session-id", sid}});
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"api_url":"https://api.example.test/"}})");
  // Without a session even a local program gets the guard's answer.
  EXPECT_EQ(call(svc, http::verb::get, "/api/auth/token").result(), http::status::unauthorized);
}

// Rules the table pins down: a cookie with the exact name settles the matter, even when empty, and
// the header is read only if no such cookie was found. Among several cookies of that name, the
// first one that names a live session wins. Blanks around ids and secrets are trimmed. A peer on
// another machine must also present the secret belonging to the session it names.
TEST_F(LocalWebServerTest, SessionGuardReadsTheCookieBeforeTheHeader) {
  web::Service svc = service();
  const std::string sid = new_session();
  const std::string other = new_session();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    http::status status;
    // The two members with defaults come last, so a row can leave them out and then means a
    // loopback peer and no clearing header.
    const char* peer = "127.0.0.1";
    // The "Clear-Site-Data" header the answer carries (empty: none).
    const char* clears = "";
  };
  // Ids that other pages of the host planted as cookies of the same name.
  const std::string planted = "tarnbeck_sid=00000000-0000-4000-8000-000000000001";
  // A second, different id is needed because the clearing header is expected only when distinct
  // candidates all fail. The same planted id sent twice gets a plain 401 without it.
  const std::string planted2 = "tarnbeck_sid=00000000-0000-4000-8000-000000000002";
  const Case cases[] = {
      // The agent's own account on loopback: the cookie or the header names the session.
      {"cookie among others", {{"cookie", "theme=dark; tarnbeck_sid=" + sid}}, http::status::ok},
      {"the cookie alone with blanks",
       {{"cookie", "  tarnbeck_sid=" + sid + " "}},
       http::status::ok},
      {"header only", {{"x-session-id", "  " + sid + " "}}, http::status::ok},
      {"empty cookie wins over a valid header",
       {{"cookie", "tarnbeck_sid="}, {"x-session-id", sid}},
       http::status::unauthorized},
      {"blank before the equals sign: header used",
       {{"cookie", "tarnbeck_sid =x"}, {"x-session-id", sid}},
       http::status::ok},
      {"the name in capitals: header used",
       {{"cookie", "TARNBECK_SID=x"}, {"x-session-id", sid}},
       http::status::ok},
      {"the first of two cookies",
       {{"cookie", "tarnbeck_sid=" + sid + "; tarnbeck_sid=" + other}},
       http::status::ok},
      // A browser sends a cookie of a longer path first: one that another page of the host set
      // for "/api" comes before the session's own.
      {"the session after a planted cookie",
       {{"cookie", planted + "; theme=dark; tarnbeck_sid=" + sid}},
       http::status::ok},
      {"the session after several planted and an empty one",
       {{"cookie", planted + "; tarnbeck_sid=; " + planted2 + "; tarnbeck_sid=" + sid}},
       http::status::ok},
      {"several cookies, none of them a session",
       {{"cookie", planted + "; " + planted2}, {"x-session-id", sid}},
       http::status::unauthorized,
       "127.0.0.1",
       "\"cookies\""},
      {"one unknown cookie named twice",
       {{"cookie", planted + "; " + planted}},
       http::status::unauthorized},
      {"a byte above 126: the cookie header is ignored",
       {{"cookie", "tarnbeck_sid=x; n=\xC3\xA9"}, {"x-session-id", sid}},
       http::status::ok},
      {"unknown id",
       {{"x-session-id", "00000000-0000-4000-8000-000000000000"}},
       http::status::unauthorized},
      {"blank header", {{"x-session-id", "   "}}, http::status::unauthorized},
      {"nothing", {}, http::status::unauthorized},
      // From another machine the account cannot be known: the id needs the session's secret.
      {"remote with its secret",
       {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", " " + secrets_[sid] + " "}},
       http::status::ok,
       "192.0.2.7"},
      {"remote without the secret",
       {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", ""}},
       http::status::unauthorized,
       "192.0.2.7"},
      {"remote header id with a blank secret",
       {{"x-session-id", sid}, {"x-session-secret", " "}},
       http::status::unauthorized,
       "2001:db8::1"},
      {"remote with another secret",
       {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", std::string(64, '0')}},
       http::status::unauthorized,
       "192.0.2.7"},
      {"remote with another session's secret",
       {{"cookie", "tarnbeck_sid=" + sid}, {"x-session-secret", secrets_[other]}},
       http::status::unauthorized,
       "192.0.2.7"},
      {"remote, its session after a planted cookie",
       {{"cookie", planted + "; tarnbeck_sid=" + sid}, {"x-session-secret", secrets_[sid]}},
       http::status::ok,
       "192.0.2.7"},
      {"remote, two sessions and the secret of neither",
       {{"cookie", "tarnbeck_sid=" + other + "; tarnbeck_sid=" + sid},
        {"x-session-secret", std::string(64, '0')}},
       http::status::unauthorized,
       "192.0.2.7",
       "\"cookies\""},
      {"remote, the secret alone",
       {{"x-session-secret", secrets_[sid]}},
       http::status::unauthorized,
       "192.0.2.7"},
  };
  // All rows use one service and the same two sessions, so a refused row must not end or alter a
  // session that a later row still relies on.
  for (const Case& c : cases) {
    auto res = call(svc, http::verb::get, "/api/auth/me", c.headers, c.peer);
    EXPECT_EQ(res.result(), c.status) << c.what;
    // Beast yields an empty string for a header that is absent, so rows that leave "clears" at its
    // default assert that the answer has no such header.
    EXPECT_EQ(res["Clear-Site-Data"], c.clears) << c.what;
    if (c.status == http::status::ok) {
      EXPECT_EQ(res.body(),
                R"({"success":true,"data":{"endpoint_id":"ep-1","endpoint_name":"box"}})")
          << c.what;
    }
  }
  // Session routes are guarded before their bodies are read.
  auto res = call(svc, http::verb::post, "/api/shares", {{"content-type", "text/plain"}});
  // The same unacceptable content type is sent twice and only the session differs: without one the
  // answer is 401, with one it is 415. Checking the type first would give strangers a 415 here.
  EXPECT_EQ(res.result(), http::status::unauthorized);
  res = call(svc, http::verb::post, "/api/shares",
             {{"content-type", "text/plain"}, {"x-session-id", sid}});
  EXPECT_EQ(res.result(), http::status::unsupported_media_type);
}

// Bodies are compared as text, so the order of the keys is part of what is checked. Slot fields
// with no value are left out of the answer, not sent as null.
TEST_F(LocalWebServerTest, UpdateStatusShowsTheSlotStateWithoutASession) {
  web::Service svc = service();
  // No "update-state.json" yet: this agent's own build on the first slot.
  auto res = call(svc, http::verb::get, "/api/update/status");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"current_slot":"slot-a","current_build":")" +
                            std::string(build_id()) +
                            R"(","state":"idle","consecutive_boot_failures":0}})");

  fs::create_directories(dir_ / "bin");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next request. Its keys are deliberately in another order than the answer's, which shows that
  // the answer is rebuilt and not copied through.
  std::ofstream(dir_ / "bin" / "update-state.json") << R"({
    "last_check": "2026-12-01T10:00:00Z", "consecutive_boot_failures": 1,
    "rollback_from": "slot-a", "state": "activating", "pending_build": "b9",
    "pending_slot": "slot-b", "current_build": "b8", "current_slot": "slot-b"})";
  // The same service answers again and now reports the new file, so the state has to be read for
  // each request and not once when the router is built.
  res = call(svc, http::verb::get, "/api/update/status");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"current_slot":"slot-b","current_build":"b8",)"
                        R"("pending_slot":"slot-b","pending_build":"b9","state":"activating",)"
                        R"("rollback_from":"slot-a","consecutive_boot_failures":1,)"
                        R"("last_check":"2026-12-01T10:00:00Z"}})");
}

// The route answers 200 to everyone, so callers learn where they stand from the fields. The test
// moves through three situations in order: paired, draining, then unpaired.
TEST_F(LocalWebServerTest, StatusShowsTheEndpointOnlyToThoseWhoMaySeeIt) {
  web::Service svc = service();
  const std::string sid = new_session();
  auto status_of = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto res = call(svc, http::verb::get, "/api/status", std::move(headers));
    EXPECT_EQ(res.result(), http::status::ok);
    return nlohmann::json::parse(res.body())["data"];
  };
  nlohmann::json paired = status_of({});
  // The agent's full version with its build stamp, and the revision it was built from.
  EXPECT_EQ(paired["version"], std::string(agent_version()));
  // Three numbers and a stamp of exactly twelve digits; "1.4.2.202601011230" would match, while
  // "1.4.2" alone would not.
  EXPECT_TRUE(std::regex_match(paired["version"].get<std::string>(),
                               std::regex(R"(\d+\.\d+\.\d+\.\d{12})")));
  EXPECT_EQ(paired["commit"], std::string(source_commit()));
  EXPECT_EQ(paired["commit"].get<std::string>().size(), 40u);
  // The date may be missing from the answer; the default then makes it compare equal to an empty
  // build date.
  EXPECT_EQ(paired.value("commit_date", std::string()), std::string(source_commit_date()));
  EXPECT_EQ(paired["endpoint_id"], "ep-1");
  // "logged_in" speaks of the endpoint's own pairing and "authenticated" of the session in this
  // request, so a caller without a session sees true for the first and false for the second.
  EXPECT_TRUE(paired["logged_in"]);
  EXPECT_FALSE(paired["authenticated"]);
  EXPECT_TRUE(paired.contains("connectivity"));
  EXPECT_FALSE(paired.contains("draining"));
  EXPECT_EQ(paired["cloudAppUrl"], "https://app.example.test/");
  EXPECT_TRUE(status_of({{"x-session-id", sid}})["authenticated"]);

  // The flag is shared with the running service, so setting it changes the next answer. Before
  // that the "draining" key was absent altogether, not false.
  draining_->store(true);
  EXPECT_EQ(status_of({})["draining"], true);

  pair(std::nullopt);  // unpaired: no token, and the old session no longer binds
  // The session id that was authenticated a moment ago is sent again on purpose, to show that it
  // counts for nothing once the pairing is gone.
  nlohmann::json stranger = status_of({{"x-session-id", sid}});
  EXPECT_EQ(stranger["endpoint_id"], "");
  EXPECT_EQ(stranger["peer_id"], "");
  EXPECT_FALSE(stranger["signaling_connected"]);
  EXPECT_FALSE(stranger["logged_in"]);
  EXPECT_FALSE(stranger["authenticated"]);
  // The key is dropped entirely for an unpaired agent, whereas the ids above stay in the answer as
  // empty strings.
  EXPECT_FALSE(stranger.contains("connectivity"));
}

// A notice arises when the recorded last build differs from the running one. Acknowledging removes
// the notice but has to keep "lastBuild", or the next start would have nothing to compare with.
TEST_F(LocalWebServerTest, AcknowledgingClearsTheNoticeAndKeepsTheLastBuild) {
  web::Service svc = service();
  const std::string sid = new_session();
  const fs::path notice = dir_ / "update-notice.json";
  // The first call runs with no file present and must still succeed.
  ASSERT_TRUE(record_update_notice(notice, "bbbbbbbbbbbb", "2026-01-01T00:00:00Z"));
  // Overwriting the file makes "aaaaaaaaaaaa" the last build, so the following call with
  // "bbbbbbbbbbbb" sees a change and records the former as the build updated from.
  std::ofstream(notice) << R"({"lastBuild":"aaaaaaaaaaaa"})";
  ASSERT_TRUE(record_update_notice(notice, "bbbbbbbbbbbb", "2026-01-01T00:00:00Z"));
  auto res = call(svc, http::verb::get, "/api/status");
  EXPECT_EQ(nlohmann::json::parse(res.body())["data"]["recentUpdate"]["fromBuild"], "aaaaaaaaaaaa");
  EXPECT_EQ(call(svc, http::verb::post, "/api/update/acknowledge").result(),
            http::status::unauthorized);
  res = call(svc, http::verb::post, "/api/update/acknowledge", {{"x-session-id", sid}});
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"acknowledged":true}})");
  // The exact bytes matter: only "lastBuild" is left, already moved on to the new build, and the
  // text is indented by two spaces without a final newline.
  EXPECT_EQ(*platform::read_file(notice), "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}");
  // Masking with all permission bits and comparing for equality rules out any group or other
  // access, not just checks that the owner can read and write.
  EXPECT_EQ(fs::status(notice).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  res = call(svc, http::verb::get, "/api/status");
  EXPECT_FALSE(nlohmann::json::parse(res.body())["data"].contains("recentUpdate"));
  // A second acknowledgement leaves the file as it is.
  const auto written = fs::last_write_time(notice);
  EXPECT_TRUE(acknowledge_update_notice(notice));
  EXPECT_EQ(fs::last_write_time(notice), written);
}

// Sign-in start redirects to the cloud's page with a return address and a one-time state. Sign-out
// clears the cookie in every case, but ends a session only when the caller has shown that it owns
// it.
TEST_F(LocalWebServerTest, SignInStartAndSignOut) {
  web::Service svc = service();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Kept percent-encoded, as it appears inside the query: "%3A" stands for a colon and "%2F" for
    // a slash. A comparison with the decoded form would fail.
    std::string redirect_uri;
  };
  const Case cases[] = {
      {{}, "http%3A%2F%2F127.0.0.1%3A9090%2Fapi%2Fauth%2Foauth%2Fcallback"},
      // A "localhost" Host returns to the loopback address itself.
      {{{"host", "localhost:9090"}},
       "http%3A%2F%2F127.0.0.1%3A9090%2Fapi%2Fauth%2Foauth%2Fcallback"},
      // The request's Host and forwarded scheme do not choose where the sign-in returns.
      {{{"host", "box.lan:9443"}, {"x-forwarded-proto", "https"}},
       "http%3A%2F%2F127.0.0.1%3A9090%2Fapi%2Fauth%2Foauth%2Fcallback"},
  };
  std::set<std::string> states;
  for (const Case& c : cases) {
    auto res = call(svc, http::verb::get, "/api/auth/oauth/start", c.headers);
    ASSERT_EQ(res.result(), http::status::found);
    const std::string location(res[http::field::location]);
    const std::string head =
        "https://app.example.test/endpoint-authorize?endpoint_id=ep-1&redirect_uri=" +
        c.redirect_uri + "&state=";
    // The state is random, so the fixed part of the address is compared first and whatever follows
    // it is taken as the state. This works only because "state" is the last parameter.
    ASSERT_EQ(location.substr(0, head.size()), head);
    const std::string state = location.substr(head.size());
    EXPECT_EQ(state.size(), 48u);
    states.insert(state);
  }
  // A set drops duplicates, so a size of three proves that the three starts got different states.
  EXPECT_EQ(states.size(), 3u);
  // Each start also leaves its state with the server; the count shows that a new sign-in does not
  // displace those still pending.
  EXPECT_EQ(state_->pending_oauth_states.size(), 3u);

  const std::string sid = new_session();
  // From another machine the id without the secret clears the cookie but ends no session.
  auto bare = call(svc, http::verb::post, "/api/auth/logout",
                   {{"x-session-id", sid}, {"x-session-secret", ""}}, "192.0.2.7");
  EXPECT_EQ(bare.result(), http::status::ok);
  EXPECT_EQ(bare[http::field::set_cookie],
            "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // The cookie was cleared for the remote caller, yet the id still works from loopback, which
  // shows that the session itself survived.
  EXPECT_EQ(call(svc, http::verb::get, "/api/auth/me", {{"x-session-id", sid}}).result(),
            http::status::ok);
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

// The apply route does not install anything itself: it leaves a marker file in the agent's folder.
// Without a readable staged update there must be no marker.
TEST_F(LocalWebServerTest, ApplyLeavesTheMarkerOnlyWhenAnUpdateIsStaged) {
  web::Service svc = service();
  const std::string sid = new_session();
  const fs::path marker = dir_ / "apply-requested";
  auto apply = [&] {
    return call(svc, http::verb::post, "/api/update/apply", {{"x-session-id", sid}}).body();
  };
  EXPECT_EQ(apply(), R"({"success":false,"error":"No update is staged"})");
  // A staging file that does not parse counts as no staged update and gives the same answer as a
  // missing file.
  std::ofstream(dir_ / "pending-update.json") << "not json";
  EXPECT_EQ(apply(), R"({"success":false,"error":"No update is staged"})");
  EXPECT_FALSE(fs::exists(marker));

  std::ofstream(dir_ / "pending-update.json")
      << R"({"build":"bbbbbbbbbbbb","downloadedAt":"2026-01-01T00:00:00Z"})";
  // Asking twice is harmless: the second request finds the marker already there, succeeds again
  // and leaves the same content.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(apply(), R"({"success":true,"data":{"applying":true}})");
    EXPECT_EQ(*platform::read_file(marker), "1");
  }
  // A marker that cannot be written is reported, not answered as success.
  fs::remove(marker);
  // A folder that is not empty now sits at the marker's path, so neither opening it for writing
  // nor renaming a file over it can work. The marker file had to be removed first, because a
  // folder cannot be created through a file.
  fs::create_directories(marker / "in-the-way");
  const std::string failed = apply();
  // Only the beginning is compared, since the rest depends on how the failure is worded.
  EXPECT_TRUE(failed.starts_with(R"({"success":false,"error":"Failed to request apply: )"))
      << failed;
  EXPECT_EQ(call(svc, http::verb::post, "/api/update/apply").result(), http::status::unauthorized);
}

// Reports a fixed two sync runs, a number chosen apart from the single running transfer so that
// the two can be told apart in the answer.
class CountingSources : public pipe::StatusSources {
 public:
  asio::awaitable<std::uint64_t> count_active_sync_runs() override { co_return 2; }
};

// The drain before an update over HTTP, for a supervisor that asks there: another machine, a
// v4-mapped address and another local account on loopback are refused and drain nothing; the
// agent's own accounts on the loopback block or ::1 drain it and learn the work still running.
TEST_F(LocalWebServerTest, PrepareShutdownServesOnlyTheOwnersLoopbackAccounts) {
  auto ctx = std::make_shared<pipe::DaemonApiState>();
  ctx->config_path = dir_ / "config.toml";
  ctx->pending_update_path = dir_ / "pending-update.json";
  // The context uses the fixture's own flag, so the test can see directly whether a request
  // started the drain.
  ctx->draining_for_update = draining_;
  ctx->status_sources = std::make_shared<CountingSources>();
  ctx->running_transfer_count->store(1);
  // The store has to be replaced before the router is built, because the server state takes it at
  // that point.
  sessions_ = web::SessionStore::new_session_store(dir_ / "sessions.json");
  web::Service svc = build_router(std::make_shared<WebServerState>(ctx, sessions_, "ep-1"), {});
  // This route's bodies carry their keys in alphabetical order, unlike most answers in these
  // tests, where "success" comes first.
  const std::string refused = R"({"error":"loopback-only endpoint","success":false})";
  // The mapped loopback address is refused here although the token route accepts it, so the two
  // routes do not share one notion of a local peer.
  for (const char* peer : {"192.168.1.5", "::ffff:127.0.0.1", "2001:db8::1"}) {
    auto res = call(svc, http::verb::post, "/api/internal/prepare-shutdown", {}, peer);
    EXPECT_EQ(res.result(), http::status::forbidden) << peer;
    EXPECT_EQ(res.body(), refused) << peer;
  }
  // Another account on this machine (uid 65534): 127.0.0.1 is everyone's.
  loopback_account_ = web::PeerAccount::kOther;
  loopback_uid_ = 65534;
  for (const char* peer : {"127.0.0.1", "::1"}) {
    auto res = call(svc, http::verb::post, "/api/internal/prepare-shutdown", {}, peer);
    EXPECT_EQ(res.result(), http::status::forbidden) << peer;
    EXPECT_EQ(res.body(), refused) << peer;
  }
  // Checked once after both loops: none of the five refused requests may have set the flag.
  EXPECT_FALSE(draining_->load());
  loopback_account_ = web::PeerAccount::kAdmitted;
  loopback_uid_ = 0;
  // The first request starts the drain and the later ones find it running; all must give the same
  // answer. The expected three transfers are the two sync runs plus the one running transfer.
  for (const char* peer : {"127.0.0.2", "::1", "127.0.0.1"}) {
    auto res = call(svc, http::verb::post, "/api/internal/prepare-shutdown", {}, peer);
    EXPECT_EQ(res.result(), http::status::ok) << peer;
    EXPECT_EQ(
        res.body(),
        R"({"data":{"activeSyncRuns":2,"activeTransfers":3,"draining":true},"success":true})");
    EXPECT_TRUE(draining_->load());
  }
}

TEST_F(LocalWebServerTest, BrowseListsFoldersAndRefusesTheSystemTrees) {
  web::Service svc = service();
  const std::string sid = new_session();
  testkit::TempDir picked;  // outside the agent's folder, which is never listed
  // The folder is "z" and the file "A", so that sorting by name alone, with or without regard to
  // case, would put the file first. Finding "z" at index 0 therefore proves that folders precede
  // files.
  fs::create_directory(picked / "z");
  std::ofstream(picked / "A") << "x";
  auto body = [&](std::string target) {
    auto res = call(svc, http::verb::get, std::move(target), {{"x-session-id", sid}});
    // With exceptions turned off, a body that is not JSON becomes a discarded value, so the
    // comparison fails instead of the test being thrown out of.
    return nlohmann::json::parse(res.body(), nullptr, false);
  };
  nlohmann::json listed = body("/api/filesystem/browse?path=" + picked.path().string());
  ASSERT_TRUE(listed["success"]);
  ASSERT_GE(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][0]["name"], "z");
  EXPECT_EQ(listed["data"][0]["is_dir"], true);
  // The slashes are percent-encoded, so the refusal must work on the decoded path.
  EXPECT_EQ(body("/api/filesystem/browse?path=%2Fproc%2Fself"),
            nlohmann::json::parse(R"({"success":false,"error":"Access denied"})"));
  EXPECT_EQ(body("/api/filesystem/browse?path=" + dir_.path().string()),
            nlohmann::json::parse(R"({"success":false,"error":"Access denied"})"));
  // A path whose bytes are not UTF-8 reads with U+FFFD in their place: no such folder.
  auto res = call(svc, http::verb::get, "/api/filesystem/browse?path=%FF", {{"x-session-id", sid}});
  // A folder that cannot be listed is reported in the body under status 200; only a missing
  // session changes the status.
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "{\"success\":false,\"error\":\"Path does not exist: \xEF\xBF\xBD\"}");
  EXPECT_EQ(call(svc, http::verb::get, "/api/filesystem/browse").result(),
            http::status::unauthorized);
}

TEST_F(LocalWebServerTest, OnboardingSkipPassesTheCloudsVerdictOn) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  auto ctx = std::make_shared<pipe::DaemonApiState>();
  ctx->config_path = dir_ / "config.toml";
  ctx->pending_update_path = dir_ / "pending-update.json";
  // The client already carries the endpoint's token, and the id set beside it is the one expected
  // in the posted body at the end.
  ctx->cloud_standing->set(
      cloud::with_token(cloud::new_api_client((*cloud)->base_url()), "ept_test"), "ep-1");
  sessions_ = web::SessionStore::new_session_store(dir_ / "sessions.json");
  web::Service svc = build_router(std::make_shared<WebServerState>(ctx, sessions_, "ep-1"), {});
  const std::string sid = new_session();
  struct Case {
    nlohmann::json step;
    std::string answer;
  };
  // The second row has no "error" text, so the agent supplies its own wording; the third has one,
  // which is passed on unchanged.
  const Case cases[] = {
      {{{"status", 200}, {"json", {{"success", true}, {"data", nullptr}}}},
       R"({"success":true,"data":null})"},
      {{{"status", 200}, {"json", {{"success", false}}}},
       R"({"success":false,"error":"Failed to skip onboarding"})"},
      {{{"status", 200}, {"json", {{"success", false}, {"error", "Endpoint not found"}}}},
       R"({"success":false,"error":"Endpoint not found"})"},
  };
  for (const Case& c : cases) {
    // One answer is scripted just before each request, so that every round meets exactly its own
    // case.
    auto scripted =
        (*cloud)->script("POST", "/api/endpoints/onboarding/skip", nlohmann::json::array({c.step}));
    ASSERT_TRUE(scripted) << scripted.error().to_string();
    auto res = call(svc, http::verb::post, "/api/onboarding/skip", {{"x-session-id", sid}});
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), c.answer);
  }
  // Here the connection is dropped without an answer, so there is no verdict to pass on and the
  // failure is reported with the agent's own prefix.
  auto failing = (*cloud)->script("POST", "/api/endpoints/onboarding/skip",
                                  nlohmann::json::array({{{"drop", true}}}));
  ASSERT_TRUE(failing) << failing.error().to_string();
  auto res = call(svc, http::verb::post, "/api/onboarding/skip", {{"x-session-id", sid}});
  EXPECT_TRUE(res.body().starts_with(R"({"success":false,"error":"API error: )")) << res.body();
  auto journal = (*cloud)->journal();
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->empty());
  // The journal holds the body as a string, so it is parsed before comparing; spacing and key
  // order then do not matter.
  EXPECT_EQ(nlohmann::json::parse(journal->back()["body"].get<std::string>()),
            nlohmann::json({{"endpointId", "ep-1"}}));
}

// Stands in for the task handler and keeps the last value of each call, so the test can see what
// the routes told it.
class RecordingEpk : public pipe::EpkControl {
 public:
  asio::awaitable<void> update_epk_verifier(std::optional<std::string> key) override {
    verifier = std::move(key);
    co_return;
  }
  asio::awaitable<void> log_epk_pending_accept(bool pending) override {
    pending_accept = pending;
    co_return;
  }
  asio::awaitable<void> log_epk_removal_pending(bool pending) override {
    removal_pending = pending;
    co_return;
  }
  asio::awaitable<bool> epk_removal_pending() override { co_return removal_pending; }

  // Starts with a value that is neither empty nor a real key, which lets the test distinguish "not
  // touched", "replaced" and "cleared".
  std::optional<std::string> verifier = "old";
  bool pending_accept = true;
  // Both flags start as true because approval is expected to turn them off; starting at false
  // would hide a missing call.
  bool removal_pending = true;
};

// Goes through the life of a pending key: shown as pending, refused with a wrong or missing
// fingerprint, pinned with the right one, then reset. Each step checks the answer together with
// what reached the handler or the configuration.
TEST_F(LocalWebServerTest, PendingKeyIsPinnedOnlyWithTheExactFingerprint) {
  const std::string key = crypto::ed25519_public_key_text(crypto::generate_endpoint_keys());
  const std::string fp = *crypto::key_fingerprint(key);
  // Both the key and its fingerprint must be in the configuration: approval compares with the
  // fingerprint and pins the key.
  ASSERT_TRUE(config::update_config(dir_ / "config.toml", [&](config::EndpointConfig& c) {
    c.epk_pending_key = key;
    c.epk_pending_fingerprint = fp;
  }));
  auto epk = std::make_shared<RecordingEpk>();
  auto ctx = std::make_shared<pipe::DaemonApiState>();
  ctx->config_path = dir_ / "config.toml";
  ctx->pending_update_path = dir_ / "pending-update.json";
  ctx->epk = epk;
  sessions_ = web::SessionStore::new_session_store(dir_ / "sessions.json");
  web::Service svc = build_router(std::make_shared<WebServerState>(ctx, sessions_, "ep-1"), {});
  const std::string sid = new_session();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-session-id", sid}, {"content-type", "application/json"}};
  auto status = [&] {
    auto res = call(svc, http::verb::get, "/api/security/epk", {{"x-session-id", sid}});
    return nlohmann::json::parse(res.body())["data"];
  };
  EXPECT_EQ(status(),
            nlohmann::json::parse(R"({"pinned":false,"pinnedFingerprint":null,"pinnedAt":null,)"
                                  R"("pendingKey":true,"pendingFingerprint":")" +
                                  fp + R"(","removalPending":true})"));
  // Builds the request by hand because it needs a JSON body. It therefore also has to supply what
  // the server would know of the connection: the peer address and the admitted account. The port
  // is arbitrary.
  auto approve = [&](std::string body) {
    web::RequestContext rc;
    rc.request.method(http::verb::post);
    rc.request.target("/api/security/epk-pin/approve");
    rc.request.version(11);
    for (auto& [name, value] : headers) rc.request.set(name, value);
    rc.request.body() = std::move(body);
    rc.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    rc.account = web::PeerAccount::kAdmitted;
    return testkit::run_sync(svc(rc));
  };
  // Swaps the case of each letter and leaves other characters alone, so "aB3" becomes "Ab3". The
  // result differs from the real fingerprint in case only, which proves that the comparison is
  // exact.
  std::string changed = fp;
  for (char& ch : changed)
    ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
  // A fingerprint without letters would come out unchanged and make the refusal below meaningless,
  // so the test stops here in that case.
  ASSERT_NE(changed, fp);
  EXPECT_EQ(
      approve(nlohmann::json{{"expectedFingerprint", changed}}.dump()).body(),
      R"({"success":false,"error":"Pending key changed; refresh and review the new fingerprint"})");
  // Leaving the field out is a malformed request with status 422, unlike a wrong fingerprint,
  // which is answered in the body.
  EXPECT_EQ(approve("{}").result(), http::status::unprocessable_entity);
  EXPECT_EQ(epk->verifier, "old");  // refusals leave the task handler alone

  // The extra "other" field shows that unknown fields are ignored and do not cause a refusal.
  auto res = approve(nlohmann::json{{"expectedFingerprint", fp}, {"other", 1}}.dump());
  EXPECT_EQ(res.body(),
            R"({"success":true,"data":{"approved":true,"fingerprint":")" + fp + R"("}})");
  EXPECT_EQ(epk->verifier, key);
  EXPECT_FALSE(epk->pending_accept);
  EXPECT_FALSE(epk->removal_pending);
  nlohmann::json pinned = status();
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_EQ(pinned["pinnedFingerprint"], fp);
  EXPECT_TRUE(pinned["pinnedAt"].get<std::string>().ends_with("+00:00")) << pinned;
  EXPECT_EQ(pinned["pendingKey"], false);
  auto cfg = config::load_config(dir_ / "config.toml");
  ASSERT_TRUE(cfg);
  // The approved key is stored both as the pinned key and as the public key in use; the file is
  // loaded afresh to show that both were saved.
  EXPECT_EQ(cfg->epk_pinned_key, key);
  EXPECT_EQ(cfg->epk_public_key, key);

  res = call(svc, http::verb::delete_, "/api/security/epk-pin", {{"x-session-id", sid}});
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"reset":true}})");
  // Resetting passes an empty optional to the handler, which takes the verifier away instead of
  // restoring the earlier "old".
  EXPECT_EQ(epk->verifier, std::nullopt);
  EXPECT_EQ(status()["pinned"], false);
}

TEST_F(LocalWebServerTest, SyncRunsListAndTheirFilesPage) {
  web::Service svc = service();
  const std::string sid = new_session();
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  // Set after the router was built; the routes reach it through the shared server state, so the
  // replacement takes effect at once.
  state_->sync_activity = tracker;
  const WallTime now = std::chrono::system_clock::now();
  sync::RunStarted started;
  started.sync_pair_id = "pair-1";
  tracker->record_activity({"run-1", now, started});
  sync::FilesPlanned planned;
  // 450 files are more than two of the largest pages, so the run divides into 200, 200 and a last
  // page of 50.
  for (int i = 0; i < 450; ++i) {
    sync::SyncPlannedFile f;
    // Only file 7 has a name containing "report", and it is in capitals, so the query "report"
    // finds one row only if case is ignored.
    f.relative_path = i == 7 ? "Docs/REPORT.txt" : "f" + std::to_string(i);
    f.size = 1;
    planned.files.push_back(std::move(f));
  }
  tracker->record_activity({"run-1", now, std::move(planned)});
  auto get = [&](std::string target) {
    return call(svc, http::verb::get, std::move(target), {{"x-session-id", sid}});
  };
  auto live = nlohmann::json::parse(get("/api/sync/live").body());
  ASSERT_EQ(live["data"].size(), 1u);
  EXPECT_EQ(live["data"][0]["runId"], "run-1");
  EXPECT_EQ(live["data"][0]["syncPairId"], "pair-1");

  struct Case {
    std::string query;
    std::size_t rows;
    nlohmann::json next;
  };
  // The page holds 100 rows by default and 200 at most. The next cursor is the cursor plus the
  // rows returned, as in 5 + 7 = 12, and is null once the end is reached: from 400 the remaining
  // 50 rows finish the list. A cursor past the end gives an empty page, not an error.
  const Case cases[] = {
      {"", 100, 100},
      {"?limit=500", 200, 200},
      {"?limit=500&cursor=400", 50, nullptr},
      {"?limit=7&cursor=5", 7, 12},
      {"?limit=%2B7&cursor=%2B5", 7, 12},  // "+" before the digits
      {"?cursor=9999", 0, nullptr},
      {"?q=report", 1, nullptr},
      {"?state=failed", 0, nullptr},
  };
  for (const Case& c : cases) {
    auto res = get("/api/sync/live/run-1/files" + c.query);
    ASSERT_EQ(res.result(), http::status::ok) << c.query;
    auto page = nlohmann::json::parse(res.body())["data"];
    EXPECT_EQ(page["runId"], "run-1") << c.query;
    EXPECT_EQ(page["items"].size(), c.rows) << c.query;
    EXPECT_EQ(page["nextCursor"], c.next) << c.query;
  }
  // A bare "+" in a query decodes to a blank, so "+7" is refused although "%2B7" is accepted
  // above. The last cursor is 2 to the power of 64, one more than an unsigned 64-bit number can
  // hold. Repeated parameters are refused as well, so there is no question of which one counts.
  for (const char* bad :
       {"?state=lost", "?state=Failed", "?limit=-1", "?limit=1&limit=2", "?cursor=x",
        "?limit=", "?limit=%2B", "?limit=%2B%2B1", "?limit=+7", "?cursor=18446744073709551616"}) {
    auto res = get(std::string("/api/sync/live/run-1/files") + bad);
    EXPECT_EQ(res.result(), http::status::bad_request) << bad;
    // These refusals are plain text, not the JSON envelope used for an unknown run.
    EXPECT_TRUE(res.body().starts_with("Failed to deserialize query string: ")) << res.body();
  }
  // A state name is matched exactly; the refusal lists the names there are.
  EXPECT_EQ(get("/api/sync/live/run-1/files?state=Failed").body(),
            "Failed to deserialize query string: unknown variant `Failed`, expected one of "
            "`queued`, `preparing`, `transferring`, `verifying`, `completed`, `failed`, "
            "`skipped`");
  auto missing = get("/api/sync/live/run-2/files");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing.body(), R"({"success":false,"error":"sync run not found"})");
}

// True while some thread of this process waits for a file lock (the kernel's lock table names
// the waiter with "->").
bool waiting_for_a_file_lock() {
  std::ifstream locks("/proc/locks");
  // The blanks on both sides keep a process id such as 12 from matching inside 3124.
  const std::string pid = " " + std::to_string(platform::current_process_id()) + " ";
  for (std::string line; std::getline(locks, line);) {
    // The holder's own line lacks the arrow, so it is not taken for a waiter even when holder and
    // waiter belong to the same process, as they do in the test below.
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Runs the start as a coroutine and hands its result to a thread that is not on the event loop.
// The promise is passed as a plain pointer, so its owner has to keep it alive until the value is
// set.
asio::awaitable<void> start_into(asio::any_io_executor ex, WebSettings settings,
                                 std::shared_ptr<WebServerState> state,
                                 std::promise<Result<TaskHandle<void>>>* started) {
  // Answers that no variable is set, so the environment of the machine running the test cannot
  // influence the settings.
  const config::EnvLookup env = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  started->set_value(co_await start_web_server(ex, settings, state, env));
}

// The start reads "config.toml" (allowed hosts, admitted accounts), whose lock the command line
// or another agent process may hold for a while: meanwhile the event loop runs other work, and
// the server starts once the lock is free.
TEST_F(LocalWebServerTest, StartWaitingForTheConfigurationLockHoldsUpNoOtherWork) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  // Called for its side effect: it fills in the server state that is passed to the start below.
  // The returned service is not needed.
  service();
  // Held in an optional so that the lock can be released at a chosen moment and not only at the
  // end of the scope.
  std::optional<config::ConfigLock> held;
  {
    Result<config::ConfigLock> lock = config::lock_config_file(dir_ / "config.toml");
    ASSERT_TRUE(lock) << lock.error().to_string();
    held.emplace(std::move(*lock));
  }
  asio::io_context ioc;
  // Without the guard the loop thread could find nothing to do and return before the start is
  // spawned.
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });
  std::promise<Result<TaskHandle<void>>> started;
  WebSettings settings;
  settings.bind = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the test does not collide with another listener.
  settings.port = 0;
  spawn_detached(ioc.get_executor(), start_into(ioc.get_executor(), settings, state_, &started),
                 "start web server");
  while (!waiting_for_a_file_lock()) std::this_thread::yield();
  // Posted only once the start is seen waiting for the lock. Posted earlier, it could run before
  // the start got that far and would prove nothing. The loop has a single thread, so a start that
  // blocked it would keep this handler from running.
  std::promise<void> other_work;
  asio::post(ioc, [&other_work] { other_work.set_value(); });
  // Bounded only so that a fault ends the test instead of hanging it.
  const bool ran =
      other_work.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the event loop waited for the configuration lock";
  // The lock must be given up before the result is awaited, since the start cannot finish while it
  // is held and the wait would not end.
  held.reset();
  Result<TaskHandle<void>> server = started.get_future().get();
  EXPECT_TRUE(server) << server.error().to_string();
  // The server is stopped first and the guard released next; only then can the loop run out of
  // work, return and let the thread be joined.
  if (server) server->abort();
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace tarnbeck::agent
