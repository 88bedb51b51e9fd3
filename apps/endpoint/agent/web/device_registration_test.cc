/*
 * Checks the sign-in rule as a table over plain configurations, then the functions that store its
 * outcome against real files in a temporary directory. The file tests load the configuration again
 * after each call, so they prove what was written and not only what was returned. A stored
 * registration shows as a successful Result holding an empty optional, and a refusal as a
 * successful Result holding a text.
 */
#include "apps/endpoint/agent/web/device_registration.h"

#include <gtest/gtest.h>

#include "core/config/config_store.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::web {
namespace {

// Sets only the two fields the sign-in rule reads and leaves the rest at the defaults.
config::EndpointConfig device(std::optional<std::string> owner, std::optional<std::string> org) {
  config::EndpointConfig c = config::default_endpoint_config();
  c.owner_user_id = std::move(owner);
  c.org_id = std::move(org);
  return c;
}

TEST(DeviceRegistrationTest, WhoMaySignIn) {
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::optional<std::string> owner, org;
    ApprovingAccount account;
    bool allowed;
  };
  // The rows go through the three branches of the rule. For example, owner "A" with "o1" and
  // account {"B", "o1"} passes by organisation, while the same account on a device without an
  // org_id is refused because only the owner counts there.
  const Case cases[] = {
      {"unbound device, anyone", none, none, {"B", none}, true},
      {"unbound device, empty user", none, none, {"", none}, false},
      {"owner signs in", "A", none, {"A", none}, true},
      {"another user", "A", none, {"B", none}, false},
      {"empty user is not the owner", "A", none, {"", none}, false},
      {"user id differing in case", "A", none, {"a", none}, false},
      {"an organisation alone does not pass a personal device", "A", none, {"B", "o1"}, false},
      {"org device, same organisation", "A", "o1", {"B", "o1"}, true},
      {"org device, another organisation", "A", "o1", {"B", "o2"}, false},
      {"org device, answer names no organisation", "A", "o1", {"B", none}, false},
      {"org device, owner from elsewhere", "A", "o1", {"A", "o2"}, true},
      {"org device, empty user and no organisation", none, "o1", {"", none}, false},
      {"org device, empty user in the organisation", "A", "o1", {"", "o1"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_in_allowed(device(c.owner, c.org), c.account), c.allowed) << c.what;
  }
}

TEST(DeviceRegistrationTest, StoredRegistrationKeepsTheOwnerAndClearsNothing) {
  testkit::TempDir dir;
  const auto path = dir / "config.toml";
  config::EndpointConfig start = config::default_endpoint_config();
  start.owner_user_id = "A";
  start.org_id = "o1";
  start.org_name = "Old name";
  start.endpoint_name = "kept";
  ASSERT_TRUE(config::save_config(path, start));

  DeviceRegistration reg;
  // B is not the owner but belongs to "o1", so the registration is accepted. It carries neither
  // endpoint id nor organisation name, which is why the old name and "kept" must survive.
  reg.account = {"B", "o1"};
  reg.endpoint_token = "tok";
  auto stored = persist_device_registration(path, reg);
  ASSERT_TRUE(stored) << stored.error().message;
  // The inner optional is empty, meaning no refusal text.
  EXPECT_FALSE(*stored);
  auto file = config::load_config(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->owner_user_id, "A");
  EXPECT_EQ(file->org_name, "Old name");
  EXPECT_EQ(file->endpoint_name, "kept");
  EXPECT_EQ(file->endpoint_token, "tok");

  // The same registration now comes from a user who is neither the owner nor in "o1". Its new
  // token must not reach the file, so "tok" is expected again below.
  reg.account = {"C", "o2"};
  reg.endpoint_token = "other";
  stored = persist_device_registration(path, reg);
  // A refusal is not a store error: the outer Result succeeds and the text is inside it.
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>(kBoundToOtherAccount));
  EXPECT_EQ(config::load_config(path)->endpoint_token, "tok");
}

TEST(DeviceRegistrationTest, FirstRegistrationOfAMissingFileSetsTheOwner) {
  testkit::TempDir dir;
  const auto path = dir / "config.toml";
  // No file exists yet, so the merge starts from an unbound configuration and U becomes the owner.
  DeviceRegistration reg;
  reg.account = {"U", std::nullopt};
  reg.endpoint_id = "ep-1";
  reg.endpoint_name = "laptop";
  reg.endpoint_token = "tok";
  auto stored = persist_device_registration(path, reg);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_FALSE(*stored);
  auto file = config::load_config(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->owner_user_id, "U");
  EXPECT_EQ(file->endpoint_id, "ep-1");
  EXPECT_EQ(file->endpoint_name, "laptop");
}

// An approval that names no user pairs nothing: the device would have no owner, and every
// account could sign in on it afterwards.
TEST(DeviceRegistrationTest, AnApprovalWithoutAUserRegistersNothing) {
  testkit::TempDir dir;
  const auto path = dir / "config.toml";
  DeviceRegistration reg;
  // Everything but the user is filled in, so only the empty id can cause the refusal.
  reg.account = {"", std::nullopt};
  reg.endpoint_id = "ep-1";
  reg.endpoint_name = "laptop";
  reg.endpoint_token = "tok";
  auto stored = persist_device_registration(path, reg);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, std::optional<std::string>(kNoApprovingUser));
  // The refused call may leave no file behind, so this uses the load that accepts a missing one.
  const auto file = config::load_config_or_default(path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->endpoint_token);
  EXPECT_FALSE(file->owner_user_id);
}

TEST(DeviceRegistrationTest, OwnerOfADevicePairedFromTheCommandLine) {
  testkit::TempDir dir;
  const auto path = dir / "config.toml";
  // Only a non-empty string at the top level counts. The 5 is an integer node, and under "[cli]"
  // the key sits one table down, where the lookup does not go.
  const struct {
    const char* text;
    std::optional<std::string> owner;
  } rows[] = {
      {"endpoint_token = \"t\"\nuser_id = \"u1\"\n", "u1"},
      {"user_id = \"\"\n", std::nullopt},
      {"user_id = 5\n", std::nullopt},
      {"[cli]\nuser_id = \"u1\"\n", std::nullopt},
      {"not toml = = \n", std::nullopt},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(platform::write_file_atomically(path, row.text));
    EXPECT_EQ(command_line_owner(path), row.owner) << row.text;
  }
  EXPECT_EQ(command_line_owner(dir / "missing.toml"), std::nullopt);

  // The owner is written only into the pairing it was learnt for, and never over another.
  ASSERT_TRUE(platform::write_file_atomically(
      path, "endpoint_token = \"t\"\nendpoint_id = \"e1\"\nuser_id = \"u1\"\n"));
  // The file is paired to "e1", so an owner learnt for "e2" is dropped; false means nothing was
  // written.
  EXPECT_FALSE(*record_owner(path, std::string("e2"), "u1"));
  EXPECT_FALSE(config::load_config(path)->owner_user_id);
  EXPECT_TRUE(*record_owner(path, std::string("e1"), "u1"));
  EXPECT_EQ(config::load_config(path)->owner_user_id, "u1");
  // The endpoint matches this time, but u1 is already recorded, so u9 is not written.
  EXPECT_FALSE(*record_owner(path, std::string("e1"), "u9"));
  EXPECT_EQ(config::load_config(path)->owner_user_id, "u1");
}

}  // namespace
}  // namespace tarnbeck::agent::web
