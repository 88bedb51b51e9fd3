#include "core/config/config_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  const fs::perms perms = fs::status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(perms) & 07777u;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStore store(bool machine = false) {
    StoreOptions o{ConfigDefaults::from_env(env_from_map({{"TARNBECK_WEB_PORT", "+8080"}}),
                                            [] { return false; }),
                   [machine] { return machine; }};
    return ConfigStore(path_, o);
  }
  std::string contents() { return *platform::read_file(path_); }
  testkit::TempDir dir_;
  fs::path path_ = dir_ / "cfg" / "config.toml";
};

TEST_F(ConfigStoreTest, LoadOrDefaultCreatesOnlyTheLockFile) {
  auto c = store().load_config_or_default();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->web_port, 8080);
  EXPECT_TRUE(fs::exists(dir_ / "cfg" / "config.toml.lock"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(mode_of(dir_ / "cfg"), 0700u);
  auto missing = store().load_config();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Config file not found: " + path_.string());
  EXPECT_EQ(config_error_kind(missing.error()), ConfigErrorKind::kNotFound);
}

TEST_F(ConfigStoreTest, NewFileHasHeaderSecretModeAndMachineId) {
  auto id = store().ensure_config_file();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(
      std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}")))
      << *id;
  std::string text = contents();
  EXPECT_EQ(text.rfind(kConfigHeader, 0), 0u);
  EXPECT_NE(text.find("machine_id = \"" + *id + "\""), std::string::npos);
  EXPECT_EQ(mode_of(path_), 0600u);
  // A second call keeps the id; the file is written again.
  EXPECT_EQ(*store().ensure_config_file(), *id);
  // Nothing but the file and its lock remain: no temporary file.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir_ / "cfg")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.toml", "config.toml.lock"}));
  // A temporary file a crashed save left (a copy of the token), and a link in its place, are
  // replaced by the next save: the token is never kept twice, nothing is written through a link.
  for (bool as_link : {false, true}) {
    const fs::path temp = dir_ / "cfg" / "config.toml.tmp";
    const fs::path outside = dir_ / "outside";
    std::error_code ec;
    fs::remove(temp, ec);
    if (as_link) {
      fs::create_symlink(outside, temp);
    } else {
      ASSERT_TRUE(platform::write_file_atomically(temp, "endpoint_token = \"old\"\n"));
    }
    ASSERT_TRUE(store().ensure_config_file());
    names.clear();
    for (auto& e : fs::directory_iterator(dir_ / "cfg")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.toml", "config.toml.lock"})) << as_link;
    EXPECT_FALSE(fs::exists(outside)) << as_link;
  }
  // Machine mode keeps the file owner-only as well.
  ASSERT_TRUE(store(true).set_endpoint_identity("e1", "n", "desktop", "tok"));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(store().load_config()->endpoint_token, "tok");
}

TEST_F(ConfigStoreTest, InvalidTomlIsNeverOverwritten) {
  ASSERT_TRUE(platform::ensure_directory(path_.parent_path()));
  const std::string bad = "# mine\nendpoint_token = \"t\"\n[[broken\n";
  ASSERT_TRUE(platform::write_file_atomically(path_, bad));
  auto u = store().update_config([](EndpointConfig& c) { c.org_id = "o"; });
  ASSERT_FALSE(u);
  EXPECT_EQ(config_error_kind(u.error()), ConfigErrorKind::kTomlParse);
  auto s = store().save_config(store().default_config());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("TOML parse error: TOML parse error at line 3", 0), 0u)
      << s.error().message;
  EXPECT_EQ(contents(), bad);
  // A valid document of the wrong shape is refused by update (read fails) and kept too.
  const std::string wrong = "web_port = \"x\"\n";
  ASSERT_TRUE(platform::write_file_atomically(path_, wrong));
  EXPECT_FALSE(store().update_config([](EndpointConfig&) {}));
  EXPECT_EQ(contents(), wrong);
}

TEST_F(ConfigStoreTest, TwentyConcurrentWritersAllLand) {
  ASSERT_TRUE(store().ensure_config_file());
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      auto r = store().update_config([i](EndpointConfig& c) {
        c.authorized_shares.push_back(
            AuthorizedShare{"id" + std::to_string(i), "s", "/p", utc_now(), std::nullopt});
      });
      EXPECT_TRUE(r) << r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  auto c = store().load_config();
  ASSERT_TRUE(c);
  std::set<std::string> ids;
  for (auto& s : c->authorized_shares) ids.insert(s.id);
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(ConfigStoreTest, EditsKeepCommentsOrderAndUnknownKeys) {
  ASSERT_TRUE(platform::ensure_directory(path_.parent_path()));
  const std::string original =
      "# my notes about this machine\n"
      "user_id = \"cli-user\"   # written by the command line\n"
      "token = 'old-token'\n"
      "endpoint_id = \"e1\"\n"
      "api_url = 'https://api.example'\n"
      "epk_grant_token = \"g\"\n"
      "\n"
      "# transfer tweaks\n"
      "[transfer]\n"
      "num_connections = 4 # fewer on this link\n"
      "mystery = true\n"
      "\n"
      "# cli section\n"
      "[cli]\n"
      "output = \"json\"\n";
  ASSERT_TRUE(platform::write_file_atomically(path_, original));
  auto r = store().update_config([](EndpointConfig& c) {
    c.endpoint_token = "new-token";
    c.endpoint_id.reset();
    c.machine_id = "m-1";
    c.transfer->num_connections = 8;
    c.transfer->congestion = CongestionAlgo::kCubic;
    c.authorized_shares.push_back(
        AuthorizedShare{"s1", "Docs", "/d", *parse_rfc3339("2024-01-01T00:00:00Z"), std::nullopt});
  });
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string want =
      "# my notes about this machine\n"
      "user_id = \"cli-user\"   # written by the command line\n"
      "endpoint_token = \"new-token\"\n"
      "api_url = 'https://api.example'\n"
      "epk_grant_token = \"g\"\n"
      "machine_id = \"m-1\"\n"
      "epk_removal_pending = false\n"
      "web_port = 8080\n"
      "web_bind = \"127.0.0.1\"\n"
      "\n"
      "# transfer tweaks\n"
      "[transfer]\n"
      "num_connections = 8 # fewer on this link\n"
      "mystery = true\n"
      "congestion = \"cubic\"\n"
      "\n"
      "# cli section\n"
      "[cli]\n"
      "output = \"json\"\n"
      "\n"
      "[[authorized_shares]]\n"
      "id = \"s1\"\n"
      "name = \"Docs\"\n"
      "local_path = \"/d\"\n"
      "authorized_at = \"2024-01-01T00:00:00Z\"\n";
  EXPECT_EQ(contents(), want);
  // Saving the same record again changes nothing, byte for byte.
  auto again = store().load_config();
  ASSERT_TRUE(again);
  ASSERT_TRUE(store().save_config(*again));
  EXPECT_EQ(contents(), want);
  // Removing the shares and the transfer table drops exactly those parts.
  ASSERT_TRUE(store().update_config([](EndpointConfig& c) {
    c.authorized_shares.clear();
    c.transfer.reset();
  }));
  std::string after = contents();
  EXPECT_EQ(after.find("[transfer]"), std::string::npos) << after;
  EXPECT_EQ(after.find("authorized_shares"), std::string::npos) << after;
  EXPECT_NE(after.find("# transfer tweaks\n"), std::string::npos) << after;
  EXPECT_NE(after.find("[cli]\noutput = \"json\"\n"), std::string::npos) << after;
}

TEST_F(ConfigStoreTest, ReplacesSharesInPlaceAndKeepsLaterTables) {
  ASSERT_TRUE(platform::ensure_directory(path_.parent_path()));
  ASSERT_TRUE(platform::write_file_atomically(
      path_,
      "api_url = \"x\"\n\n[[authorized_shares]]\nid = \"a\"\nname = \"A\"\nlocal_path = \"/a\"\n"
      "authorized_at = \"2024-01-01T00:00:00Z\"\n\n[[authorized_shares]]\nid = \"b\"\nname = "
      "\"B\"\n"
      "local_path = \"/b\"\nauthorized_at = \"2024-01-01T00:00:00Z\"\n\n# keep\n[zzz]\nk = 1\n"));
  ASSERT_TRUE(store().update_config(
      [](EndpointConfig& c) { c.authorized_shares.erase(c.authorized_shares.begin()); }));
  auto c = store().load_config();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->authorized_shares.size(), 1u);
  EXPECT_EQ(c->authorized_shares[0].id, "b");
  EXPECT_NE(contents().find("# keep\n[zzz]\nk = 1\n"), std::string::npos) << contents();
}

TEST_F(ConfigStoreTest, LockExcludesSecondHandleInSameProcess) {
  auto held = store().lock_config_file();
  ASSERT_TRUE(held);
  auto second =
      platform::FileLock::try_acquire(config_lock_path(path_), platform::FileLock::Kind::kShared);
  EXPECT_FALSE(second);
  held->release();
  EXPECT_TRUE(
      platform::FileLock::try_acquire(config_lock_path(path_), platform::FileLock::Kind::kShared));
}

TEST_F(ConfigStoreTest, DefaultsFromEnvironment) {
  struct Case {
    std::string value;
    std::uint16_t port;
  };
  for (auto& c : std::vector<Case>{{"+8080", 8080},
                                   {"8080 ", 9090},
                                   {"-1", 9090},
                                   {"70000", 9090},
                                   {"", 9090},
                                   {"0", 0},
                                   {"65535", 65535},
                                   {"008080", 8080},
                                   {"+", 9090},
                                   {"80a0", 9090},
                                   {"000000000000000000008123", 8123},
                                   {"99999999999999999999", 9090}}) {
    EXPECT_EQ(default_web_port(env_from_map({{"TARNBECK_WEB_PORT", c.value}})), c.port) << c.value;
  }
  EXPECT_EQ(default_api_url(env_from_map({{"TARNBECK_API_URL", ""}})), "");
  EXPECT_EQ(default_api_url(env_from_map({})), kBuiltinApiUrl);
  // A refused URL is never the default a save writes into the file.
  for (const char* url : {"not-a-url", "ftp://api.example.test", "http://api.example.test"}) {
    EXPECT_EQ(default_api_url(env_from_map({{"TARNBECK_API_URL", url}})), kBuiltinApiUrl) << url;
  }
  EXPECT_EQ(default_api_url(env_from_map({{"TARNBECK_API_URL", "http://127.0.0.1:9"}})),
            "http://127.0.0.1:9");
  EXPECT_EQ(default_web_bind(env_from_map({}), true), "0.0.0.0");
  EXPECT_EQ(default_web_bind(env_from_map({{"TARNBECK_WEB_BIND", "::1"}}), true), "::1");
  EXPECT_EQ(config_lock_path("/a/config.toml"), fs::path("/a/config.toml.lock"));
  EXPECT_EQ(config_lock_path("/a/config"), fs::path("/a/config.toml.lock"));
}

}  // namespace
}  // namespace tarnbeck::config
