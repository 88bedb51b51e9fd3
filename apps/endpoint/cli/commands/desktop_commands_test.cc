#include "apps/endpoint/cli/commands/desktop_commands.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "platform/files.h"
#include "testing/cloud_stand_in.h"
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

// A request that gets no answer is one that could not be fetched or downloaded; a body that
// breaks off after the headers is the manifest that could not be read, and for the archive the
// client's own error.
TEST(DesktopCommandsTest, ABodyThatBreaksOffIsNotARequestThatFailed) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  testkit::TempDir dir;
  DesktopHost host = open_desktop_host(config::env_from_map({}), (*cloud)->base_url());
  host.download_base = (*cloud)->base_url();
  host.install_dir = dir.path() / "TarnBeck";
  const std::string ten = base64_encode(std::string_view("0123456789"));
  const nlohmann::json broken = {{"status", 200}, {"body_base64", ten}, {"drop_after", 3}};

  ASSERT_TRUE((*cloud)->script("GET", "/downloads.json", nlohmann::json::array({broken})));
  Result<updater::DownloadsManifest> manifest = fetch_downloads_manifest(host);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().to_string().starts_with("Failed to parse downloads.json: "))
      << manifest.error().to_string();

  ASSERT_TRUE((*cloud)->script("GET", "/d/desktop.tar.gz", nlohmann::json::array({broken})));
  const updater::DesktopBuild build{.url = "/d/desktop.tar.gz", .sha256 = "", .size = 10};
  std::string err;
  Result<fs::path> archive =
      download_desktop_build(host, build, [&err](std::string_view t) { err += t; });
  ASSERT_FALSE(archive);
  EXPECT_FALSE(archive.error().to_string().starts_with("Failed to download"))
      << archive.error().to_string();

  // Nothing listens: the request itself fails.
  DesktopHost closed = host;
  closed.download_base = "http://127.0.0.1:1";
  manifest = fetch_downloads_manifest(closed);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().to_string().starts_with(
      "Failed to fetch http://127.0.0.1:1/downloads.json: "))
      << manifest.error().to_string();
  archive = download_desktop_build(closed, build, [&err](std::string_view t) { err += t; });
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().to_string().starts_with(
      "Failed to download http://127.0.0.1:1/d/desktop.tar.gz: "))
      << archive.error().to_string();
}

}  // namespace
}  // namespace tarnbeck::cli
