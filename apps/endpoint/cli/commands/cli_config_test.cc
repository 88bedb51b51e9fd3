#include "apps/endpoint/cli/config/cli_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/endpoint/cli/commands/config_command.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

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

config::LocationContext context(Vars vars) {
  return config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt, std::nullopt};
}

// A user home and a machine directory under one temporary folder.
class CliConfigTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path machine() const { return dir_.path() / "pd" / "tarnbeck"; }
  fs::path user_file() const { return home() / ".config" / "tarnbeck" / "config.toml"; }
  fs::path machine_file() const { return machine() / "config.toml"; }
  config::LocationContext ctx(Vars extra = {}) const {
    extra.emplace("HOME", home().string());
    extra.emplace("ProgramData", (dir_.path() / "pd").string());
    return context(std::move(extra));
  }

  testkit::TempDir dir_;
};

TEST_F(CliConfigTest, ReadsTheProgramsKeysAsStrings) {
  struct Row {
    std::string name;
    std::string text;
    bool ok;
    std::optional<std::string> endpoint_token;
  };
  const Row rows[] = {
      {"empty", "", true, std::nullopt},
      {"agent tables ignored", "endpoint_token = \"t\"\n[transfer]\nx = 1\n", true, "t"},
      {"legacy key is not the token", "token = \"old\"\n", true, std::nullopt},
      {"own key not a string", "user_email = 5\n", false, std::nullopt},
      {"not toml", "a = \n", false, std::nullopt},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "endpoint_token = \"b\"\n",
       true, "b"},
  };
  for (const auto& row : rows) {
    write(user_file(), row.text);
    auto config = parse_config_file(user_file());
    ASSERT_EQ(config.has_value(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(config->endpoint_token, row.endpoint_token) << row.name;
    } else {
      EXPECT_EQ(outer_message(config.error()), "Failed to parse config.toml") << row.name;
    }
  }
  EXPECT_EQ(*parse_config_file(dir_.path() / "missing.toml"), CliConfig{});
}

TEST_F(CliConfigTest, SaveEditsInPlaceKeepingCommentsAndAgentKeys) {
  const std::string original =
      "# agent settings\nweb_port = 9191\nendpoint_token = \"e\"\nuser_email = 5\n\n"
      "[transfer]\nchunk = 4 # note\n\n[[authorized_shares]]\nname = \"a\"\n";
  write(user_file(), original);
  CliConfig config;
  config.user_token = "eyJabc";
  config.local_operator_sid = "never written";
  ASSERT_TRUE(save_cli_config(ctx(), config));
  const std::string saved = read(user_file());
  EXPECT_NE(saved.find("# agent settings\nweb_port = 9191\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("user_email = 5\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("user_token = \"eyJabc\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("[transfer]\nchunk = 4 # note\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[[authorized_shares]]\nname = \"a\"\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("local_operator_sid"), std::string::npos);
  EXPECT_EQ(fs::status(user_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The file lost nothing; an unset key of the Config keeps the file's value.
  CliConfig name_only;
  name_only.endpoint_name = "box";
  ASSERT_TRUE(save_cli_config(ctx(), name_only));
  EXPECT_NE(read(user_file()).find("user_token = \"eyJabc\""), std::string::npos);
}

TEST_F(CliConfigTest, NothingIsWrittenOverAFileThatIsNotToml) {
  write(user_file(), "not = = toml\n");
  CliConfig config;
  config.api_url = "http://x";
  auto saved = save_cli_config(ctx(), config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(outer_message(saved.error()), "Failed to parse config.toml");
  EXPECT_TRUE(remove_config_keys(ctx(), {"api_url"}));
  EXPECT_EQ(read(user_file()), "not = = toml\n");
}

TEST_F(CliConfigTest, AFileThatCannotBeReadAsTextStopsLoadSaveAndRemoval) {
  const std::string bytes = "user_token = \"a\xff\"\n";
  write(user_file(), bytes);
  const std::string read_failed = "Failed to read " + user_file().string();
  auto loaded = load_cli_config(ctx());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(outer_message(loaded.error()), read_failed);
  CliConfig config;
  config.api_url = "http://x";
  auto saved = save_cli_config(ctx(), config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(outer_message(saved.error()), read_failed);
  // A removal names the reason alone.
  auto removed = remove_config_keys(ctx(), {"user_token"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(outer_message(removed.error()), "stream did not contain valid UTF-8");
  EXPECT_EQ(read(user_file()), bytes);
}

TEST_F(CliConfigTest, AValueThatIsNotUtf8IsNeverWritten) {
  // The file must stay UTF-8 text: one such value would make it unreadable for every program.
  CliConfig bad;
  bad.endpoint_name = "box\xff";
  for (bool file_exists : {false, true}) {
    if (file_exists) write(user_file(), "endpoint_token = \"t\"\n");
    auto refused = save_cli_config(ctx(), bad);
    ASSERT_FALSE(refused) << file_exists;
    EXPECT_EQ(refused.error().message,
              "Refusing to save endpoint_name: its value is not UTF-8 text");
    if (file_exists) {
      EXPECT_EQ(read(user_file()), "endpoint_token = \"t\"\n");
    } else {
      EXPECT_FALSE(fs::exists(user_file()));
    }
  }
  CliConfig good;
  good.endpoint_name = "B\xC3\xBCro";
  ASSERT_TRUE(save_cli_config(ctx(), good));
  auto loaded = load_cli_config(ctx());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->endpoint_name, "B\xC3\xBCro");
}

TEST_F(CliConfigTest, LegacyTokenKeySurvivesAndIsRenamedWhenTheTokenIsWritten) {
  write(user_file(), "token = \"old\"\n");
  CliConfig other;
  other.api_url = "http://a";
  ASSERT_TRUE(save_cli_config(ctx(), other));
  EXPECT_NE(read(user_file()).find("token = \"old\""), std::string::npos);
  CliConfig config;
  config.endpoint_token = "new";
  ASSERT_TRUE(save_cli_config(ctx(), config));
  const std::string saved = read(user_file());
  EXPECT_NE(saved.find("endpoint_token = \"new\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\ntoken ="), std::string::npos) << saved;
}

TEST_F(CliConfigTest, RemovalRewritesOnlyWhenAKeyWasThere) {
  write(user_file(), "# keep\nuser_token = \"a\"\nuser_email = \"m\"\nweb_port = 1\n");
  ASSERT_TRUE(remove_config_keys(ctx(), {"default_org_id"}));
  EXPECT_EQ(read(user_file()), "# keep\nuser_token = \"a\"\nuser_email = \"m\"\nweb_port = 1\n");
  ASSERT_TRUE(remove_config_keys(ctx(), {"user_token", "user_email"}));
  EXPECT_EQ(read(user_file()), "# keep\nweb_port = 1\n");
  EXPECT_TRUE(remove_config_keys(
      context({{"TARNBECK_CONFIG_DIR", (dir_.path() / "none").string()}}), {"user_token"}));
}

TEST_F(CliConfigTest, BorrowedMachineFileKeepsTheSessionKeysOfTheUser) {
  write(machine_file(), "endpoint_token = \"m\"\nuser_token = \"A\"\ndefault_org_id = \"o1\"\n");
  ASSERT_TRUE(is_borrowing(ctx()));
  auto loaded = load_cli_config(ctx());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->endpoint_token, "m");
  EXPECT_EQ(loaded->user_token, std::nullopt);
  EXPECT_EQ(loaded->default_org_id, "o1");

  // Only the session keys are saved, into the user's own file; the machine file is untouched.
  const std::string machine_before = read(machine_file());
  CliConfig name_only;
  name_only.endpoint_name = "n";
  ASSERT_TRUE(save_cli_config(ctx(), name_only));
  EXPECT_FALSE(fs::exists(user_file()));
  CliConfig session = *loaded;
  session.user_token = "B";
  ASSERT_TRUE(save_cli_config(ctx(), session));
  EXPECT_EQ(read(machine_file()), machine_before);
  auto user = parse_config_file(user_file());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user_token, "B");
  EXPECT_EQ(user->endpoint_token, std::nullopt);

  // A user file that does not parse is ignored while borrowing.
  write(user_file(), "x = = 1\n");
  auto again = load_cli_config(ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user_token, std::nullopt);
  EXPECT_EQ(again->default_org_id, "o1");
  EXPECT_FALSE(is_borrowing(ctx({{"TARNBECK_DISABLE_MACHINE_BORROW", ""}})));
}

// A user who signs out while borrowing the machine's file may not write the machine folder
// (root's); the folder is made read-only in a mount namespace of the test's own.
constexpr char kReadOnlyChild[] = "TARNBECK_CLI_CONFIG_READ_ONLY_CHILD";

TEST_F(CliConfigTest, ARemovalThatFindsNoKeyNeedsNoWriteAccess) {
  if (std::getenv(kReadOnlyChild) == nullptr) {
    testkit::rerun_in_private_mount_namespace(
        kReadOnlyChild, "CliConfigTest.ARemovalThatFindsNoKeyNeedsNoWriteAccess");
    return;
  }
  const std::string machine_text = "endpoint_token = \"m\"\nendpoint_name = \"box\"\n";
  write(machine_file(), machine_text);
  write(user_file(), "user_token = \"u\"\nuser_email = \"e\"\n");
  ASSERT_TRUE(is_borrowing(ctx()));
  const std::string dir = machine().string();
  const std::string mount = "mount --bind '" + dir + "' '" + dir +
                            "' && mount -o remount,bind,ro '" + dir + "' '" + dir + "' 2>&1";
  if (std::system(mount.c_str()) != 0) {
    GTEST_SKIP() << "needs root and the mount tool to make the folder read-only: " << mount;
  }

  // Signing out: the machine file holds neither key, so only the user's own file changes.
  auto signed_out = remove_config_keys(ctx(), {"user_token", "user_email"});
  EXPECT_TRUE(signed_out) << signed_out.error().to_string();
  EXPECT_EQ(read(user_file()), "");
  // A key the machine file holds cannot be removed without writing it; the user file is left.
  write(user_file(), "default_org_id = \"o\"\n");
  auto unpaired = remove_config_keys(ctx(), {"endpoint_name", "default_org_id"});
  EXPECT_FALSE(unpaired);
  EXPECT_EQ(read(user_file()), "default_org_id = \"o\"\n");
  (void)std::system(("umount '" + dir + "'").c_str());
  EXPECT_EQ(read(machine_file()), machine_text);
}

TEST_F(CliConfigTest, MaskedRenderingHidesTheThreeSecrets) {
  CliConfig config;
  EXPECT_EQ(render_masked_config(config), "");
  config.endpoint_token = "e";
  config.user_token = "u";
  config.epk_grant_token = "g";
  config.user_email = "a@b";
  config.api_url = "http://x";
  EXPECT_EQ(render_masked_config(config),
            "api_url = \"http://x\"\nendpoint_token = \"(hidden)\"\nuser_token = \"(hidden)\"\n"
            "user_email = \"a@b\"\nepk_grant_token = \"(hidden)\"\n");
}

TEST_F(CliConfigTest, LocationsFollowTheOverrideMachineModeAndHome) {
  struct Row {
    std::string name;
    Vars vars;
    std::string config_path, state, ui;
  };
  const Row rows[] = {
      {"override",
       {{"TARNBECK_CONFIG_DIR", "/cfg"}},
       "/cfg/.config/tarnbeck/config.toml",
       "/cfg",
       "/cfg/.config/tarnbeck/ui"},
      {"empty override",
       {{"TARNBECK_CONFIG_DIR", ""}},
       ".config/tarnbeck/config.toml",
       "",
       ".config/tarnbeck/ui"},
      {"machine mode",
       {{"TARNBECK_MACHINE_MODE", " yes "}, {"ProgramData", "/pd"}},
       "/pd/tarnbeck/config.toml",
       "/pd/tarnbeck",
       "/pd/tarnbeck/ui"},
      {"user",
       {{"HOME", "/h"}},
       "/h/.config/tarnbeck/config.toml",
       "/h/.config/tarnbeck",
       "/h/.config/tarnbeck/ui"},
  };
  for (const auto& row : rows) {
    auto c = context(row.vars);
    EXPECT_EQ(user_config_path(c).string(), row.config_path) << row.name;
    EXPECT_EQ(state_dir(c)->string(), row.state) << row.name;
    EXPECT_EQ(ui_dir(c)->string(), row.ui) << row.name;
  }
  // No home and no override: no shared fallback folder.
  EXPECT_FALSE(state_dir(context({})));
  EXPECT_FALSE(ui_dir(context({})));
}

TEST_F(CliConfigTest, WebPortReaders) {
  struct Row {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Row rows[] = {
      {"", 9090},
      {"web_port = 8080\n", 8080},
      {"web_port = 0x1F90\n", 8080},
      {"web_port = 65535\n", 65535},
      {"web_port = 65536\n", std::nullopt},
      {"web_port = -1\n", std::nullopt},
      {"web_port = \"8080\"\n", std::nullopt},
      {"web_port = 8080.0\n", std::nullopt},
      {"Web_Port = 1\n", 9090},
      {"[agent]\nweb_port = 9191\n", 9090},
      {"web_port = 1\nbroken = \n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(web_port_of(row.text), row.port) << row.text;
}

TEST_F(CliConfigTest, ConfigCommandTable) {
  auto no_input = []() -> Result<std::optional<std::string>> { return std::nullopt; };
  auto run = [&](std::string name, std::map<std::string, std::string> values,
                 SecretReader reader = {}) {
    CommandMatch sub;
    sub.name = std::move(name);
    sub.values = std::move(values);
    return run_config_command(&sub, ctx(), reader ? reader : SecretReader(no_input));
  };
  EXPECT_EQ(*run("get", {{"key", "api_url"}}), "(default)\n");
  EXPECT_EQ(*run("get", {{"key", "user_id"}}), "(not set)\n");
  EXPECT_EQ(*run("get", {{"key", "user_token"}}), "(hidden)\n");
  EXPECT_EQ(*run("get", {{"key", "epk_grant_token"}}), "(not set)\n");
  EXPECT_EQ(*run("get", {{"key", "default_org_id"}}), "(unknown key)\n");
  EXPECT_EQ(*run("get-context", {}), "(not set) — scoped commands infer org or need --context\n");
  EXPECT_EQ(*run("path", {}), user_file().string() + "\n");

  auto refused = run("set", {{"key", "user_id"}, {"value", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown config key: user_id");
  EXPECT_FALSE(fs::exists(user_file()));

  EXPECT_EQ(*run("set", {{"key", "api_url"}, {"value", "http://a"}}), "Set api_url = http://a\n");
  EXPECT_EQ(*run("set", {{"key", "epk_grant_token"}, {"value", "SECRET"}}),
            "Set epk_grant_token (hidden)\n");
  EXPECT_EQ(*run("get", {{"key", "epk_grant_token"}}), "(set — hidden)\n");
  EXPECT_EQ(run("show", {})->find("SECRET"), std::string::npos);

  // The token from standard input, trimmed; an empty line is refused.
  auto typed = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>("  FROM-STDIN \r");
  };
  EXPECT_EQ(*run("set", {{"key", "epk_grant_token"}, {"value", "-"}}, typed),
            "Set epk_grant_token (hidden)\n");
  EXPECT_EQ(parse_config_file(user_file())->epk_grant_token, "FROM-STDIN");
  EXPECT_FALSE(run("set", {{"key", "epk_grant_token"}, {"value", "-"}}));

  EXPECT_EQ(*run("set-context", {{"org", "o7"}}), "Default org context set to o7\n");
  EXPECT_EQ(*run("get-context", {}), "o7\n");
  EXPECT_EQ(*run("unset-context", {}), "Default org context cleared\n");
  EXPECT_EQ(*run("unset-context", {}), "Default org context cleared\n");

  // An unreadable file: `get` fails, `get-context` does not.
  write(user_file(), "x = = 1\n");
  EXPECT_FALSE(run("get", {{"key", "api_url"}}));
  EXPECT_TRUE(run("get-context", {}));
  EXPECT_EQ(run_config_command(nullptr, ctx(), no_input).error().message,
            "No config subcommand specified");
}

}  // namespace
}  // namespace tarnbeck::cli
