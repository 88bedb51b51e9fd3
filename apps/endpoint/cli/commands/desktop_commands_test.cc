#include "apps/endpoint/cli/commands/desktop_commands.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

TEST(DesktopCommandsTest, InstallDirectoryAndGraphicalSession) {
  using config::env_from_map;
  EXPECT_EQ(
      open_desktop_host(env_from_map({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}), "x").install_dir,
      fs::path("/d/TarnBeck"));
  EXPECT_EQ(
      open_desktop_host(env_from_map({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}), "x").install_dir,
      fs::path("/h/.local/share/TarnBeck"));
  EXPECT_FALSE(open_desktop_host(env_from_map({}), "x").install_dir);

  EXPECT_FALSE(has_graphical_session(env_from_map({})));
  EXPECT_FALSE(has_graphical_session(env_from_map({{"DISPLAY", ""}})));
  EXPECT_TRUE(has_graphical_session(env_from_map({{"DISPLAY", ":0"}})));
  EXPECT_TRUE(has_graphical_session(env_from_map({{"WAYLAND_DISPLAY", "wayland-0"}})));
}

// Every path that must not reach the network: the host points at a closed port.
TEST(DesktopCommandsTest, LocalRefusalsTouchNothing) {
  testkit::TempDir dir;
  const fs::path install = dir.path() / "TarnBeck";
  DesktopHost host = open_desktop_host(config::env_from_map({}), "http://127.0.0.1:1");
  host.install_dir = install;
  std::string err;
  const TextSink sink = [&err](std::string_view t) { err += t; };

  ASSERT_TRUE(uninstall_desktop(host, sink));
  EXPECT_EQ(err, "Desktop GUI not installed \u2014 nothing to remove.\n");
  const std::string not_installed = "Desktop GUI not installed. Run `tarnbeck gui install` first.";
  EXPECT_EQ(launch_desktop(host).error().message, not_installed);
  EXPECT_EQ(update_desktop(host, sink).error().message, not_installed);
  EXPECT_FALSE(fs::exists(install));

  // A directory without the program: launching names the program's path, installing refuses.
  ASSERT_TRUE(platform::ensure_directory(install, 0755));
  EXPECT_EQ(launch_desktop(host).error().message,
            "tarnbeck-desktop not found at " + (install / "tarnbeck-desktop").string());
  EXPECT_EQ(install_desktop(host, sink).error().message,
            "Desktop GUI already installed at " + install.string() +
                ". Use `tarnbeck gui update` instead.");

  host.install_dir.reset();
  EXPECT_FALSE(uninstall_desktop(host, sink));
  const config::LocationContext ctx{config::env_from_map({}), std::nullopt, std::nullopt};
  EXPECT_EQ(run_gui("bogus", ctx, "http://127.0.0.1:1", sink).error().message,
            "Unknown gui subcommand: bogus. Use install / update / uninstall / launch");
}

}  // namespace
}  // namespace tarnbeck::cli
