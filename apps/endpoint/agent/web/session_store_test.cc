#include "apps/endpoint/agent/web/session_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/config_store.h"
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
  auto store = SessionStore::open(file());
  auto id = testkit::run_sync(store->create_session("u1", "u@x"));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = *platform::read_file(file());
  EXPECT_EQ(text.find("tok-1"), std::string::npos);  // the token never reaches the file
  EXPECT_NE(text.find("\"org_id\":null"), std::string::npos);

  EXPECT_TRUE(testkit::run_sync(store->validate_session(*id)).has_value());
  // Another process of the agent (the daemon after the setup server) finds it in the file.
  auto later = SessionStore::open(file());
  EXPECT_TRUE(testkit::run_sync(later->validate_session(*id)).has_value());

  pair("tok-2");
  EXPECT_FALSE(testkit::run_sync(store->validate_session(*id)).has_value());
}

TEST_F(SessionStoreTest, NoBindingNoSession) {
  auto store = SessionStore::open(file());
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
    auto store = SessionStore::open(file());
    EXPECT_EQ(store->size_for_testing(), 0u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir_ / "sessions.json.abc.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "other.tmp"));
  }
  EXPECT_EQ(log.matching("Discarding a session snapshot").size(), 2u);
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
    content.sessions[c.id] = Session{
        "u", "e", binding->endpoint_id, binding->org_id, binding->digest, now, c.last_accessed};
  }
  ASSERT_TRUE(platform::write_file_atomically(file(), codec::write(content), 0600));
  auto store = SessionStore::open(file());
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
  auto store = SessionStore::open(file());
  auto a = testkit::run_sync(store->create_session("u1", ""));
  auto b = testkit::run_sync(store->create_session("u2", ""));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(testkit::run_sync(store->remove_session(*a)));
  EXPECT_FALSE(testkit::run_sync(store->validate_session(*a)).has_value());
  EXPECT_TRUE(testkit::run_sync(store->validate_session(*b)).has_value());
  auto saved = codec::read<PersistedSessions>(*platform::read_file(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sessions.count(*a), 0u);
  EXPECT_EQ(saved->sessions.count(*b), 1u);
  // A second sign-out with the same id finds nothing and still succeeds.
  EXPECT_TRUE(testkit::run_sync(store->remove_session(*a)));
  EXPECT_EQ(clear_session_cookie(), "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(SessionCookieTest, HeadersAndCookie) {
  boost::beast::http::fields h;
  h.set(boost::beast::http::field::cookie, "theme=dark; tarnbeck_sid=A ; tarnbeck_sid=B");
  EXPECT_EQ(session_id_from_headers(h), "A");
  h.set(boost::beast::http::field::cookie, "tarnbeck_sid =X; TARNBECK_SID=Y");
  h.set("x-session-id", " H ");
  EXPECT_EQ(session_id_from_headers(h), "H");
  h.set(boost::beast::http::field::cookie, "tarnbeck_sid=");
  EXPECT_EQ(session_id_from_headers(h), "");  // the cookie wins, even when empty
  boost::beast::http::fields blank;
  blank.set("x-session-id", "   ");
  EXPECT_EQ(session_id_from_headers(blank), std::nullopt);
  EXPECT_EQ(session_cookie("S"), "tarnbeck_sid=S; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
}

}  // namespace
}  // namespace tarnbeck::agent::web
