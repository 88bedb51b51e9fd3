#include "apps/endpoint/agent/daemon/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/base64.h"
#include "core/config/config_store.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;

class DeviceIdentityTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "cfg" / "config.toml"; }
  config::EndpointConfig load() { return *config::load_config(path()); }
  testkit::TempDir dir_;
};

TEST_F(DeviceIdentityTest, CreatesOnceThenLoadsTheSameKeys) {
  testkit::LogCapture log;
  auto first = load_device_identity(path());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(log.matching("Generating new device identity keypair").size(), 1u);
  auto second = load_device_identity(path());
  ASSERT_TRUE(second);
  EXPECT_EQ(log.matching("Loaded persistent device identity").size(), 1u);
  EXPECT_EQ(crypto::ed25519_public_key_text(*first), crypto::ed25519_public_key_text(*second));
  EXPECT_EQ(crypto::x25519_public_key_text(*first), crypto::x25519_public_key_text(*second));
  // The two secrets are independent and the file is owner-only.
  auto cfg = load();
  ASSERT_TRUE(cfg.ed25519_private_key && cfg.x25519_private_key);
  EXPECT_NE(*cfg.ed25519_private_key, *cfg.x25519_private_key);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceIdentityTest, IncompleteOrMalformedKeysAreBothReplaced) {
  ASSERT_TRUE(load_device_identity(path()));
  const auto original = load();
  const std::string short_key = base64_encode(std::string(31, 'a'));
  for (int variant = 0; variant < 2; ++variant) {
    auto cfg = original;
    if (variant == 0) cfg.x25519_private_key.reset();
    if (variant == 1) cfg.x25519_private_key = short_key;
    ASSERT_TRUE(config::save_config(path(), cfg));
    ASSERT_TRUE(load_device_identity(path()));
    auto now = load();
    EXPECT_NE(now.ed25519_private_key, original.ed25519_private_key) << variant;
    ASSERT_TRUE(now.x25519_private_key.has_value());
    EXPECT_NE(*now.x25519_private_key, short_key);
  }
}

TEST_F(DeviceIdentityTest, PersistLoginIdentityWritesOnlyWhenCreating) {
  auto cfg = persist_endpoint_identity(path());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->ed25519_private_key.has_value());
  // A second name for the file as it is now: an atomic save would replace the file behind
  // path() and leave the second name on the old one.
  const fs::path before = path().parent_path() / "config-before.toml";
  fs::create_hard_link(path(), before);
  auto again = persist_login_identity(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ed25519_private_key, cfg->ed25519_private_key);
  EXPECT_TRUE(fs::equivalent(path(), before));
}

TEST_F(DeviceIdentityTest, OrganisationFactsFromHeartbeat) {
  testkit::LogCapture log;
  ASSERT_TRUE(update_org_from_heartbeat(path(), std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(path()));  // nothing changed, nothing written
  ASSERT_TRUE(update_org_from_heartbeat(path(), std::string("org-1"), std::string("Acme")));
  EXPECT_EQ(log.matching("[Heartbeat] Updated org_id: org-1").size(), 1u);
  EXPECT_EQ(load().org_name, "Acme");
  ASSERT_TRUE(update_org_from_heartbeat(path(), std::string("org-1"), std::string("Acme Ltd")));
  EXPECT_EQ(log.matching("Updated org_id").size(), 1u);  // a name change logs nothing
  ASSERT_TRUE(update_org_from_heartbeat(path(), std::nullopt, std::nullopt));
  EXPECT_EQ(load().org_id, "org-1");  // absent values never clear
  EXPECT_EQ(load().org_name, "Acme Ltd");
}

TEST_F(DeviceIdentityTest, UnparsableFileIsNeverReplaced) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(platform::write_file_atomically(path(), "this is = = not toml"));
  EXPECT_FALSE(load_device_identity(path()));
  EXPECT_FALSE(persist_login_identity(path()));
  auto e = persist_endpoint_identity(path());
  ASSERT_FALSE(e);
  EXPECT_TRUE(
      e.error().message.starts_with("Failed to persist endpoint identity: TOML parse error"))
      << e.error().message;
  EXPECT_FALSE(update_org_from_heartbeat(path(), std::string("o"), std::nullopt));
  EXPECT_EQ(*platform::read_file(path()), "this is = = not toml");
}

}  // namespace
}  // namespace tarnbeck::agent
