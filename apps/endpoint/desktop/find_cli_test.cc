#include "apps/endpoint/desktop/find_cli.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;

class FindCliTest : public ::testing::Test {
 protected:
  fs::path make(const fs::path& rel, mode_t mode = 0755) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(platform::write_file_atomically(p, "#!/bin/sh\n", mode));
    return p;
  }

  CliSearch search() const {
    CliSearch s;
    s.executable = dir_ / "app" / "tarnbeck-desktop";
    s.config_root = dir_ / "config";
    s.search_path = "relative/bin::" + (dir_ / "path1").string() + ":" + (dir_ / "path2").string();
    s.fixed = {dir_ / "opt/tarnbeck", dir_ / "usr/local/tarnbeck", dir_ / "usr/tarnbeck"};
    s.home = dir_ / "home";
    return s;
  }

  testkit::TempDir dir_;
};

TEST_F(FindCliTest, CandidatesInOrder) {
  EXPECT_EQ(find_cli(search()), std::nullopt);
  // Each step, added from the last to the first, takes over from the ones after it.
  const std::vector<fs::path> in_order = {"app/bin/tarnbeck",
                                          "app/tarnbeck",
                                          "config/tarnbeck/bin/tarnbeck",
                                          "path1/tarnbeck",
                                          "opt/tarnbeck",
                                          "usr/local/tarnbeck",
                                          "usr/tarnbeck",
                                          "home/.local/bin/tarnbeck"};
  for (auto it = in_order.rbegin(); it != in_order.rend(); ++it) {
    make(*it);
    EXPECT_EQ(find_cli(search()), dir_ / *it);
  }
}

TEST_F(FindCliTest, OnlyRegularFilesCount) {
  // A directory named like the program is passed over, beside the program and on PATH.
  fs::create_directories(dir_ / "app/bin/tarnbeck");
  fs::create_directories(dir_ / "path1/tarnbeck");
  make("path2/tarnbeck");
  EXPECT_EQ(find_cli(search()), dir_ / "path2/tarnbeck");
  // A file on PATH that nobody may run is not what a shell would find.
  make("path1x/tarnbeck", 0644);
  CliSearch s = search();
  s.search_path = (dir_ / "path1x").string();
  EXPECT_EQ(find_cli(s), std::nullopt);
  // Relative and empty PATH entries are never searched.
  make("rel/tarnbeck");
  s.search_path = "rel:";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_EQ(find_cli(s), std::nullopt);
  fs::current_path(cwd);
  // Nothing known about the process: only the fixed paths are left.
  CliSearch bare;
  bare.fixed = {};
  EXPECT_EQ(find_cli(bare), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::desktop
