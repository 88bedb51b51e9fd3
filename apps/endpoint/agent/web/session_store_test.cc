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
