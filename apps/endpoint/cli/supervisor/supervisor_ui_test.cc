#include "apps/endpoint/cli/supervisor/supervisor_ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/limited_child_for_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

void write_ui_test_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read_ui_test_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ui_siblings(const fs::path& ui) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ui.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DevUiBundleTest, FoundOnlyBesideADevelopmentBuild) {
  testkit::TempDir dir;
  const fs::path tree = dir / "tree";
  write_ui_test_file(tree / "apps/endpoint/agent-ui/dist/index.html", "dev");
  const fs::path bare = dir / "bare";
  fs::create_directories(bare / "apps/endpoint/agent-ui/dist");
  const struct {
    fs::path program;
    bool found;
  } cases[] = {
      {tree / "target/release/tarnbeck", true},
      {tree / "target/debug/tarnbeck", true},
      {tree / "target/Release/tarnbeck", false},
      {tree / "build/release/tarnbeck", false},
      {tree / "target/tarnbeck", false},
      {bare / "target/debug/tarnbeck", false},  // no built interface
  };
  for (const auto& c : cases) {
    const auto got = find_dev_ui_bundle_for(c.program);
    EXPECT_EQ(got.has_value(), c.found) << c.program;
    if (got) {
      EXPECT_EQ(*got, tree / "apps/endpoint/agent-ui/dist");
    }
  }
}

TEST(DevUiBundleTest, InstalledOnceThenReusedWhileItsMarkerMatches) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path dist = dir / "dist";
  write_ui_test_file(dist / "index.html", "dev page");
  write_ui_test_file(dist / "assets/app.js", "js");
  fs::create_symlink("/etc/passwd", dist / "assets/escape");
  const fs::path ui = dir / "state" / "ui";
  write_ui_test_file(ui / "index.html", "old page");

  ASSERT_TRUE(install_dev_ui_bundle(dist, ui));
  EXPECT_EQ(read_ui_test_file(ui / "index.html"), "dev page");
  EXPECT_EQ(read_ui_test_file(ui / "assets/app.js"), "js");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ui / "assets/escape")));  // links are skipped
  EXPECT_EQ(read_ui_test_file(ui / ".build"), dev_ui_marker());
  EXPECT_TRUE(dev_ui_marker().starts_with("local-"));
  EXPECT_EQ(ui_siblings(ui), std::vector<std::string>{"ui"});
  EXPECT_EQ(log.matching("[supervisor] UI installed from local dev bundle: " + dev_ui_marker() +
                         " (" + dist.string() + ")")
                .size(),
            1u);

  // Same build: nothing is copied again.
  write_ui_test_file(dist / "index.html", "rebuilt page");
  ASSERT_TRUE(install_dev_ui_bundle(dist, ui));
  EXPECT_EQ(read_ui_test_file(ui / "index.html"), "dev page");
  EXPECT_EQ(log.matching("[supervisor] Using local dev UI " + dev_ui_marker()).size(), 1u);

  // Another build's marker: copied again.
  write_ui_test_file(ui / ".build", "local-000000000000\n");
  ASSERT_TRUE(install_dev_ui_bundle(dist, ui));
  EXPECT_EQ(read_ui_test_file(ui / "index.html"), "rebuilt page");
}

TEST(DevUiBundleTest, ABundleWithoutItsPageChangesNothing) {
  testkit::TempDir dir;
  const fs::path dist = dir / "dist";
  write_ui_test_file(dist / "site/index.html", "nested");
  const fs::path ui = dir / "state" / "ui";
  write_ui_test_file(ui / "index.html", "old page");
  auto r = install_dev_ui_bundle(dist, ui);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Local UI bundle missing index.html");
  EXPECT_EQ(read_ui_test_file(ui / "index.html"), "old page");
  EXPECT_EQ(ui_siblings(ui), std::vector<std::string>{"ui"});
}

// A part of the tree that cannot be read (here a folder that cannot be opened, with no file
// descriptor left for it) fails the install: a partial copy is never swapped in as the bundle,
// where its marker would keep it from being copied again.
TEST(DevUiBundleTest, AFolderThatCannotBeReadFailsTheInstall) {
  testkit::TempDir dir;
  const fs::path dist = dir / "dist";
  write_ui_test_file(dist / "index.html", "dev page");
  fs::path deep = dist / "assets";
  for (int i = 0; i < 12; ++i) deep /= "d";
  write_ui_test_file(deep / "app.js", "js");
  const fs::path ui = dir / "state" / "ui";
  write_ui_test_file(ui / "index.html", "old page");
  write_ui_test_file(ui / ".build", "local-000000000000");
  // Four descriptors: enough for the top folder and one copy, not for the folders below.
  const int status = platform::run_in_limited_child_for_testing(
      {.open_files = platform::open_files_leaving_for_testing(4)}, [&] {
        auto r = install_dev_ui_bundle(dist, ui);
        if (r) return 1;
        if (r.error().code == Errc::kIo && r.error().message.starts_with("read ")) return 0;
        std::fprintf(stderr, "install: %s\n", r.error().to_string().c_str());
        return 2;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_ui_test_file(ui / "index.html"), "old page");
  EXPECT_EQ(read_ui_test_file(ui / ".build"), "local-000000000000");
  EXPECT_FALSE(fs::exists(ui / "assets"));
}

TEST(DevUiBundleTest, SwapIntoAPlaceWithNoBundleYet) {
  testkit::TempDir dir;
  const fs::path staging = dir / "state" / "ui-tmp-1";
  write_ui_test_file(staging / "index.html", "new");
  ASSERT_TRUE(swap_in_ui_bundle(staging, dir / "state" / "ui"));
  EXPECT_EQ(read_ui_test_file(dir / "state/ui/index.html"), "new");
  EXPECT_EQ(ui_siblings(dir / "state" / "ui"), std::vector<std::string>{"ui"});
}

}  // namespace
}  // namespace tarnbeck::cli
