#include "core/config/heartbeat_sync.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

AuthorizedShare share(std::string id, std::string name, std::string path) {
  return AuthorizedShare{std::move(id), std::move(name), std::move(path),
                         *parse_rfc3339("2024-01-01T00:00:00Z"), std::nullopt};
}

std::vector<std::string> ids(const std::vector<AuthorizedShare>& v) {
  std::vector<std::string> out;
  for (auto& s : v) out.push_back(s.id.empty() ? "local:" + s.name : s.id);
  return out;
}

TEST(RebuildShareListTest, Cases) {
  struct Case {
    std::string name;
    std::vector<AuthorizedShare> shares;
    std::vector<std::string> listed;
    ShareSyncStats stats;
    std::vector<std::string> after;
  };
  std::vector<Case> cases = {
      {"all listed, no change",
       {share("a", "A", "/a"), share("", "L", "/l")},
       {"a"},
       {0, 0, 2, false},
       {"a", "local:L"}},
      {"empty list drops cloud shares and their local twins",
       {share("a", "A", "/a"), share("", "A", "/a"), share("", "L", "/l")},
       {},
       {0, 1, 1, true},
       {"local:L"}},
      {"duplicate pair with another id",
       {share("a", "A", "/a"), share("b", "A", "/a")},
       {"a", "b"},
       {0, 0, 1, true},
       {"a"}},
      {"reorders cloud first when changed",
       {share("", "L", "/l"), share("b", "B", "/b"), share("gone", "G", "/g")},
       {"b", "new"},
       {0, 1, 2, true},
       {"b", "local:L"}},
  };
  for (auto& c : cases) {
    std::vector<HeartbeatShare> hb;
    for (auto& id : c.listed) hb.push_back({id, "", ""});
    auto shares = c.shares;
    EXPECT_EQ(rebuild_share_list(shares, hb), c.stats) << c.name;
    EXPECT_EQ(ids(shares), c.after) << c.name;
  }
}

class HeartbeatSyncTest : public ::testing::Test {
 protected:
  ConfigStore store() {
    return ConfigStore(
        dir_ / "config.toml",
        StoreOptions{ConfigDefaults::from_env(env_from_map({}), [] { return false; }),
                     [] { return false; }});
  }
  testkit::TempDir dir_;
};

TEST_F(HeartbeatSyncTest, WritesOnlyWhenChanged) {
  EXPECT_EQ(sync_shares_from_heartbeat(store(), {}), ShareSyncStats{});  // no file: zeros
  ASSERT_TRUE(store().update_config([](EndpointConfig& c) {
    c.authorized_shares = {share("", "L", "/l"), share("b", "B", "/b")};
  }));
  std::string before = *platform::read_file(dir_ / "config.toml");
  auto unchanged = sync_shares_from_heartbeat(store(), {{"b", "", ""}});
  EXPECT_FALSE(unchanged.changed);
  EXPECT_EQ(*platform::read_file(dir_ / "config.toml"), before);
  auto changed = sync_shares_from_heartbeat(store(), {});
  EXPECT_EQ(changed, (ShareSyncStats{0, 1, 1, true}));
  EXPECT_EQ(ids(store().load_config()->authorized_shares), std::vector<std::string>{"local:L"});
}

TEST_F(HeartbeatSyncTest, ClearEndpointDataKeepsDeviceIdentity) {
  for (EpkPinOnClear pin : {EpkPinOnClear::kPreserve, EpkPinOnClear::kReset}) {
    ASSERT_TRUE(store().update_config([](EndpointConfig& c) {
      c.endpoint_id = "e";
      c.endpoint_token = "t";
      c.org_id = "o";
      c.machine_id = "m";
      c.ed25519_private_key = "k1";
      c.x25519_private_key = "k2";
      c.user_token = "u";
      c.epk_pinned_key = "pk";
      c.epk_removal_pending = true;
      c.authorized_shares = {share("a", "A", "/a")};
    }));
    ASSERT_TRUE(clear_endpoint_data(store(), pin));
    auto c = *store().load_config();
    EXPECT_EQ(c.endpoint_id, std::nullopt);
    EXPECT_EQ(c.endpoint_token, std::nullopt);
    EXPECT_EQ(c.org_id, std::nullopt);
    EXPECT_TRUE(c.authorized_shares.empty());
    EXPECT_EQ(c.machine_id, "m");
    EXPECT_EQ(c.ed25519_private_key, "k1");
    EXPECT_EQ(c.x25519_private_key, "k2");
    EXPECT_EQ(c.user_token, "u");
    bool kept = pin == EpkPinOnClear::kPreserve;
    EXPECT_EQ(c.epk_pinned_key.has_value(), kept);
    EXPECT_EQ(c.epk_removal_pending, kept);
  }
  ASSERT_TRUE(platform::write_file_atomically(dir_ / "config.toml", "[[x"));
  auto r = clear_endpoint_data(store(), EpkPinOnClear::kReset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Failed to update config: TOML parse error: ", 0), 0u);
}

}  // namespace
}  // namespace tarnbeck::config
