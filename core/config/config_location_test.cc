#include "core/config/config_location.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigLocationTest, CreatesAMissingDirectoryOwnerOnlyAndLeavesNoProbeBehind) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "tarnbeck";
  ASSERT_TRUE(check_config_location(dir / "config.toml"));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "config.toml.lock");  // the store's own lock file only
  }
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

TEST(ConfigLocationTest, ADirectoryThatCannotBeMadeIsNamed) {
  testkit::TempDir tmp;
  std::ofstream(tmp.path() / "plain-file") << "x";
  const fs::path under_file = tmp.path() / "plain-file" / "tarnbeck";
  for (const fs::path& dir : {under_file, fs::path("/proc/tarnbeck-config-check")}) {
    Result<void> r = check_config_location(dir / "config.toml");
    ASSERT_FALSE(r) << dir;
    EXPECT_NE(r.error().to_string().find("The configuration directory " + dir.string() +
                                         " cannot be created or written"),
              std::string::npos)
        << r.error().to_string();
  }
}

}  // namespace
}  // namespace tarnbeck::config
