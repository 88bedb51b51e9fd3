#include "core/config/locations.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(platform::ensure_directory(p.parent_path()));
  ASSERT_TRUE(platform::write_file_atomically(p, text));
}

class LocationsTest : public ::testing::Test {
 protected:
  LocationContext ctx(std::map<std::string, std::string, std::less<>> vars,
                      std::optional<fs::path> exe = fs::path("/usr/bin/tarnbeck-agent")) {
    vars.try_emplace("HOME", (dir_ / "home").string());
    vars.try_emplace("ProgramData", (dir_ / "pd").string());
    return LocationContext{env_from_map(std::move(vars)), std::move(exe), std::nullopt};
  }
  fs::path user_dir() const { return dir_ / "home" / ".config" / "tarnbeck"; }
  fs::path machine_dir() const { return dir_ / "pd" / "tarnbeck"; }
  testkit::TempDir dir_;
};

TEST_F(LocationsTest, ConfigDirFollowsModeAndOverrides) {
  write(machine_dir() / "config.toml", "endpoint_token = \"m\"\n");
  write(machine_dir() / "slot-a" / "tarnbeck-agent", "");
  write(dir_ / "pd" / "tarnbeck-other" / "agent", "");
  const fs::path xdg = dir_ / "xdg";
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> exe;
    fs::path want;
  };
  std::vector<Case> cases = {
      {"override wins",
       {{"TARNBECK_CONFIG_DIR", "/srv/x"}, {"TARNBECK_MACHINE_MODE", "1"}},
       {},
       "/srv/x/.config/tarnbeck"},
      {"empty override is relative", {{"TARNBECK_CONFIG_DIR", ""}}, {}, ".config/tarnbeck"},
      {"invalid utf-8 override is unset",
       {{"TARNBECK_CONFIG_DIR", "\xff"}, {"TARNBECK_MACHINE_MODE", "1"}},
       {},
       machine_dir()},
      {"machine mode word", {{"TARNBECK_MACHINE_MODE", " yes "}}, {}, machine_dir()},
      {"capital TRUE is not machine mode",
       {{"TARNBECK_MACHINE_MODE", "TRUE"}, {"TARNBECK_DISABLE_MACHINE_BORROW", ""}},
       {},
       user_dir()},
      {"executable inside machine dir",
       {{"TARNBECK_DISABLE_MACHINE_BORROW", "x"}},
       machine_dir() / "slot-a" / "tarnbeck-agent",
       machine_dir()},
      {"sibling dir prefix is not inside",
       {{"TARNBECK_DISABLE_MACHINE_BORROW", "x"}},
       dir_ / "pd" / "tarnbeck-other" / "agent",
       user_dir()},
      {"borrow when user dir is unpaired", {}, {}, machine_dir()},
      {"borrow disabled by empty value", {{"TARNBECK_DISABLE_MACHINE_BORROW", ""}}, {}, user_dir()},
      {"xdg config home",
       {{"XDG_CONFIG_HOME", xdg.string()}, {"TARNBECK_DISABLE_MACHINE_BORROW", ""}},
       {},
       xdg / "tarnbeck"},
      {"relative xdg ignored",
       {{"XDG_CONFIG_HOME", "rel"}, {"TARNBECK_DISABLE_MACHINE_BORROW", ""}},
       {},
       user_dir()},
  };
  for (auto& c : cases) {
    auto context = ctx(c.vars, c.exe ? c.exe : std::optional<fs::path>("/usr/bin/tarnbeck-agent"));
    EXPECT_EQ(config_dir(context), c.want) << c.name;
    EXPECT_EQ(config_path(context), c.want / "config.toml") << c.name;
  }
}

TEST_F(LocationsTest, MachineDirDefaultsToVarLib) {
  LocationContext c{env_from_map({}), std::nullopt, std::nullopt};
  EXPECT_EQ(machine_config_dir(c), fs::path("/var/lib/tarnbeck"));
  EXPECT_FALSE(is_machine_mode(c));
  EXPECT_EQ(machine_config_dir_if_machine_mode(c), std::nullopt);
  // No home at all: the current directory stands in.
  EXPECT_EQ(share_store_path(c), fs::path("./tarnbeck/shares.toml"));
}

TEST_F(LocationsTest, PairedConfigRules) {
  struct Case {
    std::string text;
    bool paired;
  };
  std::vector<Case> cases = {
      {"endpoint_token = \"t\"\n", true},       {"endpoint_token = \"   \"\n", false},
      {"token = \"legacy\"\n", false},          {"endpoint_token = 5\n", false},
      {"endpoint_token = \"t\"\n[[x\n", false}, {"other = 1\nendpoint_token = 't'\n", true},
  };
  for (auto& c : cases) {
    write(dir_ / "p" / "config.toml", c.text);
    EXPECT_EQ(has_paired_config(dir_ / "p"), c.paired) << c.text;
  }
  EXPECT_FALSE(has_paired_config(dir_ / "missing"));
}

TEST_F(LocationsTest, UserPairedConfigIsNotReplacedByMachine) {
  write(machine_dir() / "config.toml", "endpoint_token = \"m\"\n");
  write(user_dir() / "config.toml", "endpoint_token = \"u\"\n");
  EXPECT_EQ(config_dir(ctx({})), user_dir());
  // The same directory for both: no borrowing question at all.
  auto same = ctx({{"HOME", (dir_ / "pd").string()}, {"XDG_CONFIG_HOME", (dir_ / "pd").string()}});
  EXPECT_FALSE(should_borrow_machine_config(same, machine_dir(), machine_dir()));
}

TEST_F(LocationsTest, UiBuildAndShareStore) {
  write(user_dir() / "ui" / ".build", "  abc123 \n");
  EXPECT_EQ(ui_build_file_path(ctx({})), "abc123");
  write(user_dir() / "ui" / ".build", " \n\t");
  EXPECT_EQ(ui_build_file_path(ctx({})), std::nullopt);
  write(user_dir() / "ui" / ".build", "abc\xFF");  // not text
  EXPECT_EQ(ui_build_file_path(ctx({})), std::nullopt);
  write(dir_ / "o" / ".config" / "tarnbeck" / "ui" / ".build", "b2");
  EXPECT_EQ(ui_build_file_path(ctx({{"TARNBECK_CONFIG_DIR", (dir_ / "o").string()}})), "b2");
  EXPECT_EQ(share_store_path(ctx({})), user_dir() / "shares.toml");
  EXPECT_EQ(share_store_path(ctx({{"TARNBECK_MACHINE_MODE", "on"}})),
            machine_dir() / "shares.toml");
  EXPECT_EQ(default_share_path(ctx({})), dir_ / "home" / "Public" / "TarnBeck");
  EXPECT_EQ(default_share_path(ctx({{"TARNBECK_MACHINE_MODE", "1"}})),
            fs::path("/srv/tarnbeck/TarnBeck"));
}

// On a NAS the folder lies on a volume: the mixed-case name on any volume wins over the
// lower-case one on an earlier volume; without either, volume1's lower-case folder.
TEST_F(LocationsTest, DefaultShareFolderOnANasVolume) {
  const fs::path nas = dir_ / "nas";
  EXPECT_EQ(default_share_folder(ctx({}), nas), dir_ / "home" / "Public" / "TarnBeck");
  write(nas / "etc.defaults" / "synoinfo.conf", "upnpmodelname=\"DS920+\"\n");
  EXPECT_EQ(default_share_folder(ctx({}), nas), nas / "volume1" / "tarnbeck");
  fs::create_directories(nas / "volume2" / "tarnbeck");
  EXPECT_EQ(default_share_folder(ctx({}), nas), nas / "volume2" / "tarnbeck");
  fs::create_directories(nas / "volume3" / "TarnBeck");
  EXPECT_EQ(default_share_folder(ctx({}), nas), nas / "volume3" / "TarnBeck");
  write(nas / "volume1" / "TarnBeck", "a file, not a folder");
  EXPECT_EQ(default_share_folder(ctx({}), nas), nas / "volume3" / "TarnBeck");
}

}  // namespace
}  // namespace tarnbeck::config
