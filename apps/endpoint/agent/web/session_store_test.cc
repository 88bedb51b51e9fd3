#include "apps/endpoint/agent/web/session_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/config/config_store.h"
#include "platform/created_names_for_testing.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::web {
namespace {

namespace fs = std::filesystem;

class SessionStoreTest : public ::testing::Test {
 protected:
  void pair(std::string token, std::optional<std::string> org = std::nullopt) {
    auto cfg = config::default_endpoint_config();
    cfg.endpoint_id = "ep-1";
    cfg.endpoint_token = std::move(token);
    cfg.org_id = std::move(org);
    ASSERT_TRUE(config::save_config(dir_ / "config.toml", cfg));
  }
  fs::path file() const { return dir_ / "sessions.json"; }
  testkit::TempDir dir_;
};

TEST_F(SessionStoreTest, CreateValidateAndInvalidateOnNewToken) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto made = testkit::run_sync(store->create_session("u1", "u@x"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_EQ(made->secret.size(), 64u);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = *platform::read_file(file());
  EXPECT_EQ(text.find("tok-1"), std::string::npos);       // the token never reaches the file
  EXPECT_EQ(text.find(made->secret), std::string::npos);  // nor the session's secret
  EXPECT_NE(text.find("\"org_id\":null"), std::string::npos);
  const SessionCredentials shown{made->id, made->secret};

  EXPECT_TRUE(testkit::run_sync(store->validate_session(shown)).has_value());
  // Another process of the agent (the daemon after the setup server) finds it in the file.
  auto later = SessionStore::new_session_store(file());
  EXPECT_TRUE(testkit::run_sync(later->validate_session(shown)).has_value());

  pair("tok-2");
  EXPECT_FALSE(testkit::run_sync(store->validate_session(shown)).has_value());
}

TEST_F(SessionStoreTest, APortHolderEndsEverySessionAndClearingLastsUntilTheNextSignIn) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto made = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(made);
  EXPECT_FALSE(store->clears_site_data());
  // A session another process of the agent wrote, which memory does not hold yet.
  auto writer = SessionStore::new_session_store(file());
  auto other = testkit::run_sync(writer->create_session("u2", ""));
  ASSERT_TRUE(other);

  ASSERT_TRUE(testkit::run_sync(store->end_sessions_for_port_holder()));
  EXPECT_TRUE(store->clears_site_data());
  for (const NewSession* ended : {&*made, &*other}) {
    EXPECT_FALSE(testkit::run_sync(store->validate_session({ended->id, std::nullopt})));
    auto fresh = SessionStore::new_session_store(file());
    EXPECT_FALSE(testkit::run_sync(fresh->validate_session({ended->id, std::nullopt})));
  }
  // Still clearing for every answer until a new sign-in makes a session, also after a restart.
  EXPECT_TRUE(store->clears_site_data());
  EXPECT_TRUE(SessionStore::new_session_store(file())->clears_site_data());
  auto next = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(next);
  EXPECT_FALSE(store->clears_site_data());
  EXPECT_FALSE(SessionStore::new_session_store(file())->clears_site_data());
  EXPECT_TRUE(testkit::run_sync(store->validate_session({next->id, std::nullopt})));
}

// The sessions file cannot be written: a directory stands in its place (root too is refused).
TEST_F(SessionStoreTest, SessionsThatCouldNotBeEndedOpenToNoRequestUntilASaveEndsThem) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto earlier = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(earlier);
  const SessionCredentials local{earlier->id, std::nullopt};
  const SessionCredentials remote{earlier->id, earlier->secret};
  fs::remove(file());
  fs::create_directories(file() / "blocker");

  EXPECT_FALSE(testkit::run_sync(store->end_sessions_for_port_holder()));
  EXPECT_TRUE(store->sessions_end_pending());
  for (const SessionCredentials& shown : {local, remote}) {
    EXPECT_FALSE(testkit::run_sync(store->validate_session(shown)));
  }
  // A sign-in that cannot save fails and opens nothing; so does a second attempt to end them.
  EXPECT_FALSE(testkit::run_sync(store->create_session("u1", "")));
  EXPECT_FALSE(testkit::run_sync(store->end_sessions_for_port_holder()));
  EXPECT_FALSE(testkit::run_sync(store->validate_session(local)));

  // Once the file can be written, the next sign-in's save ends the earlier session.
  fs::remove_all(file());
  auto next = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_FALSE(store->sessions_end_pending());
  EXPECT_TRUE(testkit::run_sync(store->validate_session({next->id, std::nullopt})));
  EXPECT_FALSE(testkit::run_sync(store->validate_session(local)));
  auto fresh = SessionStore::new_session_store(file());
  EXPECT_FALSE(testkit::run_sync(fresh->validate_session(local)));
  EXPECT_TRUE(testkit::run_sync(fresh->validate_session({next->id, next->secret})));
}

// The daemon's store reads and saves on its blocking pool: the same saves, the same failures.
TEST_F(SessionStoreTest, AStoreWithAPoolSavesAndReportsFailedSavesAlike) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file(), std::make_shared<BlockingPool>(1, 8));
  auto made = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(
      testkit::run_sync(SessionStore::new_session_store(file())->validate_session({made->id, {}})));
  // A save that fails leaves memory as it was, for each kind of change.
  fs::remove(file());
  fs::create_directories(file() / "blocker");
  EXPECT_FALSE(testkit::run_sync(store->create_session("u2", "")));
  EXPECT_EQ(store->size_for_testing(), 1u);
  EXPECT_FALSE(testkit::run_sync(store->remove_session({made->id, std::nullopt})));
  EXPECT_TRUE(testkit::run_sync(store->validate_session({made->id, std::nullopt})));
  EXPECT_FALSE(testkit::run_sync(store->revoke_all_sessions()));
  EXPECT_EQ(store->size_for_testing(), 1u);
  fs::remove_all(file());
  ASSERT_TRUE(testkit::run_sync(store->remove_session({made->id, std::nullopt})));
  EXPECT_EQ(store->size_for_testing(), 0u);
  EXPECT_EQ(SessionStore::new_session_store(file())->size_for_testing(), 0u);
  // The clearing mark is kept on disk until the next sign-in.
  ASSERT_TRUE(testkit::run_sync(store->end_sessions_for_port_holder()));
  EXPECT_TRUE(SessionStore::new_session_store(file())->clears_site_data());
  ASSERT_TRUE(testkit::run_sync(store->create_session("u1", "")));
  EXPECT_FALSE(SessionStore::new_session_store(file())->clears_site_data());
}

TEST_F(SessionStoreTest, AnEndThatFailedOnceEndsTheSessionsWhenRetried) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto earlier = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(earlier);
  fs::remove(file());
  fs::create_directories(file() / "blocker");
  EXPECT_FALSE(testkit::run_sync(store->end_sessions_for_port_holder()));
  fs::remove_all(file());
  ASSERT_TRUE(testkit::run_sync(store->end_sessions_for_port_holder()));
  EXPECT_FALSE(store->sessions_end_pending());
  EXPECT_FALSE(testkit::run_sync(store->validate_session({earlier->id, std::nullopt})));
  // A sign-in after the end opens as always.
  auto next = testkit::run_sync(store->create_session("u1", ""));
  ASSERT_TRUE(next);
  EXPECT_TRUE(testkit::run_sync(store->validate_session({next->id, std::nullopt})));
}

TEST_F(SessionStoreTest, ASecretShownMustBeTheSessions) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto made = testkit::run_sync(store->create_session("u1", ""));
  auto other = testkit::run_sync(store->create_session("u2", ""));
  ASSERT_TRUE(made && other);
  EXPECT_NE(made->secret, other->secret);
  for (const std::string& wrong : {std::string(), std::string(64, '0'), other->secret,
                                   made->secret.substr(1), made->secret + "0"}) {
    SCOPED_TRACE(wrong);
    // A request from another machine shows a secret: a wrong one opens the session neither in
    // memory nor from the file (another process of the agent).
    EXPECT_FALSE(testkit::run_sync(store->validate_session({made->id, wrong})).has_value());
    auto fresh = SessionStore::new_session_store(file());
    EXPECT_FALSE(testkit::run_sync(fresh->validate_session({made->id, wrong})).has_value());
  }
  // A wrong secret does not end the session; an admitted local account needs none.
  EXPECT_TRUE(testkit::run_sync(store->validate_session({made->id, made->secret})).has_value());
  EXPECT_TRUE(testkit::run_sync(store->validate_session({made->id, std::nullopt})).has_value());
  // A session on file without a secret digest is kept: it opens to local requests only.
  const auto binding = compute_session_binding(dir_ / "config.toml");
  ASSERT_TRUE(binding);
  PersistedSessions content;
  content.sessions["no-secret"] =
      Session{"u", "e", binding->endpoint_id, binding->org_id, binding->digest, std::nullopt, 1, 1};
  content.sessions["no-secret"].created_at = content.sessions["no-secret"].last_accessed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  ASSERT_TRUE(platform::write_file_atomically(file(), codec::write(content), 0600));
  auto reopened = SessionStore::new_session_store(file());
  EXPECT_EQ(reopened->size_for_testing(), 1u);
  EXPECT_FALSE(testkit::run_sync(reopened->validate_session({"no-secret", std::string(64, '0')})));
  EXPECT_TRUE(testkit::run_sync(reopened->validate_session({"no-secret", std::nullopt})));
}

// Cookies of the name that other pages of the host set come with the session's own, before or
// after it: the session is the first id that validates, in memory or from the file.
TEST_F(SessionStoreTest, TheFirstValidOfSeveralIdsIsTheSession) {
  pair("tok-1");
  // Stores opened before the sessions were made (another process of the agent) find them only
  // in the file: one for each case.
  constexpr std::size_t kCases = 6;
  std::vector<std::shared_ptr<SessionStore>> earlier;
  for (std::size_t i = 0; i < kCases; ++i)
    earlier.push_back(SessionStore::new_session_store(file()));
  auto store = SessionStore::new_session_store(file());
  auto made = testkit::run_sync(store->create_session("u1", ""));
  auto other = testkit::run_sync(store->create_session("u2", ""));
  ASSERT_TRUE(made && other);
  const std::string planted = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const char* what;
    SessionCredentials shown;
    std::optional<std::string> user;  // whose session opens; none: none does
  };
  const Case cases[] = {
      {"after a planted id", {planted, std::nullopt, {"", made->id}}, "u1"},
      {"before a planted id", {made->id, std::nullopt, {planted}}, "u1"},
      {"the first of two sessions", {other->id, std::nullopt, {made->id}}, "u2"},
      {"none valid", {planted, std::nullopt, {"", "x"}}, std::nullopt},
      // From another machine: the session whose secret the request shows.
      {"the one the secret is of", {other->id, made->secret, {planted, made->id}}, "u1"},
      {"a secret of neither", {other->id, std::string(64, '0'), {made->id}}, std::nullopt},
  };
  static_assert(std::size(cases) == kCases);
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    for (const auto& shown_to : {store, earlier[i]}) {
      auto got = testkit::run_sync(shown_to->validate_session(c.shown));
      ASSERT_EQ(got.has_value(), c.user.has_value()) << (shown_to == store ? "memory" : "file");
      if (got) {
        EXPECT_EQ(got->user_id, *c.user);
      }
    }
  }
  // Sign-out ends every session the request names.
  ASSERT_TRUE(
      testkit::run_sync(store->remove_session({planted, std::nullopt, {made->id, other->id}})));
  EXPECT_FALSE(testkit::run_sync(store->validate_session({made->id, std::nullopt})));
  EXPECT_FALSE(testkit::run_sync(store->validate_session({other->id, std::nullopt})));
  EXPECT_EQ(codec::read<PersistedSessions>(*platform::read_file(file()))->sessions.size(), 0u);
}

TEST_F(SessionStoreTest, NoBindingNoSession) {
  auto store = SessionStore::new_session_store(file());
  auto id = testkit::run_sync(store->create_session("u", ""));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "Cannot create a session without a current endpoint binding");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionStoreTest, OldOrBrokenFilesAreDiscarded) {
  pair("tok");
  testkit::LogCapture log;
  for (const char* content : {R"({"version":1,"sessions":{}})", "not json"}) {
    ASSERT_TRUE(platform::write_file_atomically(file(), content));
    std::ofstream(dir_ / "sessions.json.abc.tmp") << "x";
    std::ofstream(dir_ / "other.tmp") << "x";
    auto store = SessionStore::new_session_store(file());
    EXPECT_EQ(store->size_for_testing(), 0u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir_ / "sessions.json.abc.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "other.tmp"));
  }
  EXPECT_EQ(log.matching("Discarding a session snapshot").size(), 2u);
  // A file that is not UTF-8 is unreadable, not disclosed: no session, no warning, left alone.
  ASSERT_TRUE(
      platform::write_file_atomically(file(), "{\"version\":2,\"sessions\":{\"\xff\":{}}}"));
  auto store = SessionStore::new_session_store(file());
  EXPECT_EQ(store->size_for_testing(), 0u);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(log.matching("Discarding a session snapshot").size(), 2u);
}

TEST_F(SessionStoreTest, ASaveCutShortLeavesATemporaryTheNextStartRemoves) {
  pair("tok");
  auto store = SessionStore::new_session_store(file());
  // The names one save creates in the directory, as the kernel reports them.
  auto watch = platform::CreatedNamesForTesting::open(dir_.path());
  ASSERT_TRUE(watch) << watch.error().to_string();
  ASSERT_TRUE(testkit::run_sync(store->create_session("u", "")));
  const std::vector<std::string> created = (*watch)->take();
  ASSERT_EQ(created.size(), 1u);
  const std::regex temporary(
      R"(sessions\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  EXPECT_TRUE(std::regex_match(created[0], temporary)) << created[0];
  EXPECT_FALSE(fs::exists(dir_ / created[0]));
  // A save cut short after its temporary file was made leaves it behind; the next start
  // removes it.
  std::ofstream(dir_ / created[0]) << "{";
  auto later = SessionStore::new_session_store(file());
  EXPECT_FALSE(fs::exists(dir_ / created[0]));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SessionStoreTest, PurgeDropsSessionsIdleForThirtyDaysAndSavesTheRest) {
  pair("tok-1");
  const auto binding = compute_session_binding(dir_ / "config.toml");
  ASSERT_TRUE(binding);
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The purge runs at |purge_at|, 30 days after now; every session loads at now.
  const std::uint64_t purge_at = now + kSessionIdleLimitSecs;
  struct Case {
    const char* id;
    std::uint64_t last_accessed;
    bool kept;
  };
  const Case cases[] = {
      {"idle exactly the limit", now, false},
      {"idle past the limit", now - 100, false},
      {"one second short of the limit", now + 1, true},
      {"last use after the purge's clock", purge_at + 60, true},
  };
  PersistedSessions content;
  for (const Case& c : cases) {
    content.sessions[c.id] = Session{"u",
                                     "e",
                                     binding->endpoint_id,
                                     binding->org_id,
                                     binding->digest,
                                     std::string(64, 'a'),
                                     now,
                                     c.last_accessed};
  }
  ASSERT_TRUE(platform::write_file_atomically(file(), codec::write(content), 0600));
  auto store = SessionStore::new_session_store(file());
  ASSERT_EQ(store->size_for_testing(), std::size(cases));

  testkit::LogCapture logs;
  EXPECT_EQ(testkit::run_sync(store->purge_expired(purge_at)), 2u);
  EXPECT_EQ(logs.matching("[Session] Purged 2 expired sessions").size(), 1u);
  auto saved = codec::read<PersistedSessions>(*platform::read_file(file()));
  ASSERT_TRUE(saved);
  for (const Case& c : cases) EXPECT_EQ(saved->sessions.count(c.id), c.kept ? 1u : 0u) << c.id;
  // Nothing more to purge at the same clock: nothing logged.
  EXPECT_EQ(testkit::run_sync(store->purge_expired(purge_at)), 0u);
  EXPECT_EQ(logs.matching("expired sessions").size(), 1u);
}

TEST_F(SessionStoreTest, SignOutRemovesTheSessionAndSavesAlsoWhenItIsUnknown) {
  pair("tok-1");
  auto store = SessionStore::new_session_store(file());
  auto a = testkit::run_sync(store->create_session("u1", ""));
  auto b = testkit::run_sync(store->create_session("u2", ""));
  ASSERT_TRUE(a && b);
  // Not without its secret.
  ASSERT_TRUE(testkit::run_sync(store->remove_session({a->id, b->secret})));
  EXPECT_TRUE(testkit::run_sync(store->validate_session({a->id, a->secret})).has_value());
  ASSERT_TRUE(testkit::run_sync(store->remove_session({a->id, a->secret})));
  EXPECT_FALSE(testkit::run_sync(store->validate_session({a->id, a->secret})).has_value());
  EXPECT_TRUE(testkit::run_sync(store->validate_session({b->id, b->secret})).has_value());
  auto saved = codec::read<PersistedSessions>(*platform::read_file(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sessions.count(a->id), 0u);
  EXPECT_EQ(saved->sessions.count(b->id), 1u);
  // A second sign-out with the same id finds nothing and still succeeds.
  EXPECT_TRUE(testkit::run_sync(store->remove_session({a->id, a->secret})));
  EXPECT_EQ(clear_session_cookie(), "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(SessionCookieTest, HeadersAndCookie) {
  namespace bh = boost::beast::http;
  using Ids = std::vector<std::string>;
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> header;  // "x-session-id"
    Ids ids;
  };
  const Case cases[] = {
      // Every piece of the name, in order and each once; other names are not it.
      {"theme=dark; tarnbeck_sid_9090=P; tarnbeck_sid=A ; tarnbeck_sid=B", " H ", Ids{"A", "B"}},
      {"tarnbeck_sid=A; tarnbeck_sid=B; tarnbeck_sid=A", std::nullopt, Ids{"A", "B"}},
      {"\ttarnbeck_sid=A\t", std::nullopt, Ids{"A"}},
      // The cookie wins, even when empty.
      {"tarnbeck_sid=", "H", Ids{""}},
      {"tarnbeck_sid=; tarnbeck_sid=A", std::nullopt, Ids{"", "A"}},
      // No piece of exactly the name, or a byte outside visible ASCII: the header counts.
      {"tarnbeck_sid =X; TARNBECK_SID=Y", " H ", Ids{"H"}},
      {"tarnbeck_sid=A; n=\xC3\xA9", "H", Ids{"H"}},
      {std::nullopt, "   ", Ids{}},
      {std::nullopt, std::nullopt, Ids{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie.value_or("(no cookie)"));
    bh::fields h;
    if (c.cookie) h.set(bh::field::cookie, *c.cookie);
    if (c.header) h.set("x-session-id", *c.header);
    EXPECT_EQ(session_ids_from_headers(h), c.ids);
    EXPECT_EQ(session_id_from_headers(h),
              c.ids.empty() ? std::nullopt : std::optional<std::string>(c.ids.front()));
  }
  EXPECT_EQ(session_cookie("S"), "tarnbeck_sid=S; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
}

TEST(SessionCookieTest, WhatARequestShowsDependsOnWhoSentIt) {
  RequestContext ctx;
  ctx.request.set(boost::beast::http::field::cookie, "tarnbeck_sid=A; tarnbeck_sid=B");
  struct Case {
    PeerAccount account;
    std::optional<std::string> secret_header;
    std::optional<SessionCredentials> shown;
  };
  const Case cases[] = {
      // The agent's own account: the id alone, whatever else the request carries.
      {PeerAccount::kAdmitted, std::nullopt, SessionCredentials{"A", std::nullopt}},
      {PeerAccount::kAdmitted, "s3", SessionCredentials{"A", std::nullopt}},
      // Another local account: nothing, whatever it shows.
      {PeerAccount::kOther, std::nullopt, std::nullopt},
      {PeerAccount::kOther, "s3", std::nullopt},
      // Another machine: the id with a trimmed, non-empty secret.
      {PeerAccount::kRemote, std::nullopt, std::nullopt},
      {PeerAccount::kRemote, "   ", std::nullopt},
      {PeerAccount::kRemote, " s3 ", SessionCredentials{"A", "s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.account));
    ctx.account = c.account;
    ctx.request.erase(kSessionSecretHeader);
    if (c.secret_header) ctx.request.set(kSessionSecretHeader, *c.secret_header);
    const std::optional<SessionCredentials> shown = session_credentials_of(ctx);
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (!shown) continue;
    EXPECT_EQ(shown->id, c.shown->id);
    EXPECT_EQ(shown->secret, c.shown->secret);
    EXPECT_EQ(shown->more_ids, std::vector<std::string>{"B"});
  }
}

}  // namespace
}  // namespace tarnbeck::agent::web
