/*
 * Checks the unit path and its file test against a temporary directory, and the install arguments
 * against a table of program locations. Nothing is installed or run.
 */
#include "apps/endpoint/desktop/agent_service.h"

#include <gtest/gtest.h>

#include "apps/endpoint/desktop/find_cli.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(AgentServiceTest, InstalledMeansTheUnitFileExists) {
  testkit::TempDir dir;
  const fs::path unit =
      service_unit_path(config::env_from_map({{"TARNBECK_SYSTEMD_UNIT_DIR", dir.path().string()}}));
  EXPECT_EQ(unit, dir / "TarnBeckAgent.service");
  // Unset and relative values both fall back to the default directory; only an absolute one, as
  // above, replaces it.
  EXPECT_EQ(service_unit_path(config::env_from_map({})),
            fs::path("/etc/systemd/system/TarnBeckAgent.service"));
  EXPECT_EQ(service_unit_path(config::env_from_map({{"TARNBECK_SYSTEMD_UNIT_DIR", "rel"}})),
            fs::path("/etc/systemd/system/TarnBeckAgent.service"));

  EXPECT_FALSE(agent_service_installed(unit));
  fs::create_directories(unit);  // a directory is no unit
  EXPECT_FALSE(agent_service_installed(unit));
  // The directory has to go before a regular file can take the same name.
  fs::remove(unit);
  ASSERT_TRUE(platform::write_file_atomically(unit, "[Unit]\n", 0644));
  EXPECT_TRUE(agent_service_installed(unit));
}

TEST(AgentServiceTest, ChannelUrlOnlyForTheShippedCli) {
  const fs::path exe = "/opt/TarnBeck/tarnbeck-desktop";
  const std::string url = "https://api.example";
  const Args with = {"service", "install", "--channel-api-url", url};
  const Args without = {"service", "install"};
  struct Case {
    fs::path cli;
    std::optional<fs::path> exe;
    Args args;
  };
  // The directory of |exe| and its bin count as shipped, also when spelled with "//" or "/./".
  // /opt/TarnBeckX only shares the leading characters of /opt/TarnBeck, so it must not match, and
  // without a known |exe| even the usual place does not.
  const std::vector<Case> cases = {
      {"/opt/TarnBeck/bin/tarnbeck", exe, with},
      {"/opt/TarnBeck/tarnbeck", exe, with},
      {"/opt//TarnBeck/./bin/tarnbeck", exe, with},
      {"/opt/TarnBeck/lib/tarnbeck", exe, without},
      {"/usr/bin/tarnbeck", exe, without},
      {"/opt/TarnBeckX/tarnbeck", exe, without},
      {"/opt/TarnBeck/bin/tarnbeck", std::nullopt, without},
      {"tarnbeck", exe, without},
  };
  for (const Case& c : cases) {
    // The path is printed on a failure, since the loop alone would not tell which row failed.
    EXPECT_EQ(service_install_args(c.cli, c.exe, url), c.args) << c.cli;
  }
}

}  // namespace
}  // namespace tarnbeck::desktop
