#include "apps/endpoint/cli/service/machine_prep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Permission bits with the special ones (set-group-id), links not followed.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777u;
}

class MachinePrepTest : public ::testing::Test {
 protected:
  fs::path source() const { return dir_.path() / "user" / "config.toml"; }
  fs::path machine() const { return dir_.path() / "machine" / "config.toml"; }
  TextSink sink() {
    return [this](std::string_view s) { messages_ += s; };
  }

  testkit::TempDir dir_;
  std::string messages_;
};

TEST_F(MachinePrepTest, UsableStringsAreTrimmedAndSkipBlanksAndThePlaceholder) {
  const std::string text =
      "endpoint_token = \"  tok  \"\nuser_id = \"   \"\nport = 5\n"
      "api_url = \"https://__TARNBECK_API_HOST__/x\"\n[t]\nmachine_id = \"m\"\n";
  EXPECT_EQ(usable_string(text, "endpoint_token"), "tok");
  EXPECT_EQ(usable_string(text, "user_id"), std::nullopt);
  EXPECT_EQ(usable_string(text, "port"), std::nullopt);
  EXPECT_EQ(usable_string(text, "api_url"), std::nullopt);
  EXPECT_EQ(usable_string(text, "machine_id"), std::nullopt);  // only top-level keys
  EXPECT_EQ(usable_string("not toml = = ", "endpoint_token"), std::nullopt);
}

TEST_F(MachinePrepTest, SeedsTheLoginIntoAMachineWithoutOneAndKeepsTheRest) {
  write(source(),
        "api_url = \"https://user.example\"\nendpoint_token = \"tok\"\nuser_id = \"u1\"\n"
        "endpoint_name = \"  \"\n");
  write(machine(),
        "# machine\napi_url = \"https://machine.example\"\nweb_port = 9191\n"
        "endpoint_name = \"box\"\n[transfer]\nlimit = 3\n");
  auto seeded = seed_machine_login(source(), machine());
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_TRUE(*seeded);
  const std::string text = read(machine());
  EXPECT_EQ(usable_string(text, "api_url"), "https://machine.example");  // kept
  EXPECT_EQ(usable_string(text, "endpoint_token"), "tok");
  EXPECT_EQ(usable_string(text, "user_id"), "u1");
  EXPECT_EQ(usable_string(text, "endpoint_name"), "box");  // blank source value left alone
  EXPECT_NE(text.find("# machine"), std::string::npos);
  EXPECT_NE(text.find("[transfer]\nlimit = 3"), std::string::npos);
  EXPECT_EQ(mode_of(machine()), 0600u);
}

// The agent admits only the recorded owner to its sign-ins: a seeded pairing carries its owner,
// including one an older command line wrote as "user_id" only, and never keeps the machine's
// owner of an earlier pairing beside another account's token.
TEST_F(MachinePrepTest, SeedsTheOwnerTheAgentEnforces) {
  struct Row {
    const char* what;
    std::string source_keys;
    std::string machine_keys;
    std::optional<std::string> owner;
  };
  const Row rows[] = {
      {"owner recorded", "owner_user_id = \"u1\"\nuser_id = \"u1\"\n", "", "u1"},
      {"older command line: user_id only", "user_id = \"u2\"\n", "", "u2"},
      {"stale machine owner replaced", "user_id = \"u3\"\n", "owner_user_id = \"old\"\n", "u3"},
      {"stale machine owner dropped", "", "owner_user_id = \"old\"\n", std::nullopt},
  };
  for (const Row& row : rows) {
    write(source(), "endpoint_token = \"tok\"\n" + row.source_keys);
    write(machine(), "web_port = 9191\n" + row.machine_keys);
    auto seeded = seed_machine_login(source(), machine());
    ASSERT_TRUE(seeded && *seeded) << row.what;
    EXPECT_EQ(usable_string(read(machine()), "owner_user_id"), row.owner) << row.what;
  }
}

TEST_F(MachinePrepTest, DoesNotSeedWithoutASourceTokenOrOverAMachineToken) {
  // No source file, and a source whose token is blank.
  EXPECT_FALSE(*seed_machine_login(source(), machine()));
  write(source(), "endpoint_token = \"   \"\nuser_id = \"u\"\n");
  EXPECT_FALSE(*seed_machine_login(source(), machine()));
  EXPECT_FALSE(fs::exists(machine()));

  write(source(), "endpoint_token = \"new\"\napi_url = \"https://new.example\"\n");
  const std::string machine_text = "endpoint_token = \"old\"\n";
  write(machine(), machine_text);
  EXPECT_FALSE(*seed_machine_login(source(), machine()));
  EXPECT_EQ(read(machine()), machine_text);

  // A missing machine file is created; a machine file that is not TOML is an error.
  fs::remove(machine());
  EXPECT_TRUE(*seed_machine_login(source(), machine()));
  EXPECT_EQ(usable_string(read(machine()), "api_url"), "https://new.example");
  write(machine(), "broken = = =\n");
  auto bad = seed_machine_login(source(), machine());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("parse " + machine().string()), std::string::npos);
}

TEST_F(MachinePrepTest, InstallChannelUrlRepointsKnownEnvironmentsOnly) {
  struct Row {
    std::string before;  // the api_url line, empty for none
    std::string url;
    std::string after;
    std::string message;
  };
  const Row rows[] = {
      {"", "https://api-staging.tarnbeck.com", "https://api-staging.tarnbeck.com",
       "  API endpoint set to https://api-staging.tarnbeck.com (install channel)\n"},
      {"api_url = \"https://__TARNBECK_API_HOST__\"\n", "https://api.tarnbeck.com",
       "https://api.tarnbeck.com",
       "  API endpoint set to https://api.tarnbeck.com (install channel)\n"},
      {"api_url = \"https://api.tarnbeck.com\"\n", "https://api-staging.tarnbeck.com",
       "https://api-staging.tarnbeck.com",
       "  API endpoint repointed to https://api-staging.tarnbeck.com (install channel, was "
       "https://api.tarnbeck.com)\n"},
      {"api_url = \"https://api.tarnbeck.com\"\n", "https://api.tarnbeck.com",
       "https://api.tarnbeck.com", ""},
      // The option as typed: blanks around it are dropped, and a blank one names no URL.
      {"", "  https://api-staging.tarnbeck.com \t", "https://api-staging.tarnbeck.com",
       "  API endpoint set to https://api-staging.tarnbeck.com (install channel)\n"},
      {"", "   ", "", ""},
      {"api_url = \"https://api.tarnbeck.com\"\n", " ", "https://api.tarnbeck.com", ""},
      {"api_url = \"https://mine.example\"\n", "https://api.tarnbeck.com", "https://mine.example",
       "  Kept custom api_url https://mine.example \u2014 install channel https://api.tarnbeck.com "
       "not applied\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before + " -> " + row.url);
    write(machine(), row.before + "web_port = 1\n");
    messages_.clear();
    apply_install_channel_api_url(machine(), row.url, sink());
    EXPECT_EQ(messages_, row.message);
    const std::string text = read(machine());
    EXPECT_EQ(usable_string(text, "api_url").value_or(""), row.after);
    EXPECT_NE(text.find("web_port = 1"), std::string::npos);
  }
  write(machine(), "= broken\n");
  messages_.clear();
  apply_install_channel_api_url(machine(), "https://api.tarnbeck.com", sink());
  EXPECT_TRUE(messages_.starts_with("Warning: failed to apply install-channel api_url to " +
                                    machine().string() + ": "));
}

TEST_F(MachinePrepTest, OperatorUidComesFromTheOptionThenSudoThenPkexec) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  auto resolve = [](Vars vars) {
    return resolve_installing_operator(config::env_from_map(std::move(vars)), 0);
  };
  EXPECT_EQ(*resolve({{"TARNBECK_INSTALL_OPERATOR_SID", " 1001 "}, {"SUDO_UID", "1002"}}), "1001");
  EXPECT_EQ(*resolve({{"SUDO_UID", "1002"}, {"PKEXEC_UID", "1003"}}), "1002");
  EXPECT_EQ(*resolve({{"SUDO_UID", "  "}, {"PKEXEC_UID", "1003"}}), "1003");
  EXPECT_EQ(*resolve({}), "0");
  for (const char* bad : {"abc", "-1", "1001x", "4294967295", "99999999999", "S-1-5-18", "+5"}) {
    SCOPED_TRACE(bad);
    auto r = resolve({{"SUDO_UID", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid operator uid");
  }
  EXPECT_TRUE(validate_operator_uid("4294967294"));
}

TEST_F(MachinePrepTest, MachineDirectoryAndSharedFolderModesWithoutFollowingLinks) {
  const std::uint32_t me = platform::effective_uid();
  const std::uint32_t group = platform::primary_group_of(me).value_or(0);
  const fs::path dir = dir_.path() / "var" / "lib" / "tarnbeck";
  ASSERT_TRUE(lock_machine_directory(dir, me));
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(lock_machine_directory(dir, me));  // an existing directory is narrowed again
  EXPECT_EQ(mode_of(dir), 0700u);

  const fs::path shared = dir_.path() / "srv" / "tarnbeck";
  ASSERT_TRUE(prepare_shared_folder(shared, me, group, sink()));
  EXPECT_EQ(messages_, "  Share folder: " + shared.string() + "\n");
  EXPECT_EQ(mode_of(shared), 02770u);

  // A link standing where either folder goes is refused, and its target is left as it was.
  const fs::path target = dir_.path() / "elsewhere";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  const fs::path link = dir_.path() / "srv2" / "tarnbeck";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target, link);
  messages_.clear();
  EXPECT_FALSE(prepare_shared_folder(link, me, group, sink()));
  EXPECT_FALSE(lock_machine_directory(link, me));
  EXPECT_EQ(messages_, "");
  EXPECT_EQ(mode_of(target), 0755u);
}

}  // namespace
}  // namespace tarnbeck::cli
