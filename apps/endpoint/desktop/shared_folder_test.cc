#include "apps/endpoint/desktop/shared_folder.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SharedFolderTest, BookmarkLinesAreAddedOnceAndRemovedWhole) {
  EXPECT_EQ(folder_uri("/home/ann/Public/TarnBeck"), "file:///home/ann/Public/TarnBeck");
  EXPECT_EQ(folder_uri("/home/o'neil/My Files/ä"), "file:///home/o%27neil/My%20Files/%C3%A4");

  const std::string uri = "file:///p/TarnBeck";
  const std::string others = "file:///a A\nfile:///p/TarnBeckOld Old\n";
  struct Case {
    std::string before;
    std::string with;
    std::string without;
  };
  const std::vector<Case> cases = {
      {"", uri + " TarnBeck\n", ""},
      {others, others + uri + " TarnBeck\n", others},
      {others + uri + " TarnBeck\n", others + uri + " TarnBeck\n", others},
      {uri + " Renamed\n" + others, uri + " Renamed\n" + others, others},
      {"file:///a A", "file:///a A\n" + uri + " TarnBeck\n", "file:///a A\n"},
      {uri + "\n" + others + uri + " TarnBeck\n", uri + "\n" + others + uri + " TarnBeck\n",
       others},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_bookmark(c.before, uri), c.with) << c.before;
    EXPECT_EQ(with_bookmark(c.with, uri), c.with) << c.before;
    EXPECT_EQ(without_bookmark(c.with, uri), c.without) << c.before;
  }
}

class SharedFolderFileTest : public ::testing::Test {
 protected:
  config::LocationContext ctx() const {
    return config::LocationContext{
        config::env_from_map({{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                              {"TARNBECK_DISABLE_MACHINE_BORROW", "1"}}),
        std::nullopt, dir_ / "home"};
  }
  testkit::TempDir dir_;
};

TEST_F(SharedFolderFileTest, TwoStartsLeaveOneLineAndUndecorateKeepsTheFolder) {
  const fs::path folder = shared_folder_path(ctx());
  EXPECT_EQ(folder, dir_ / "home" / "Public" / "TarnBeck");
  const fs::path bookmarks = *bookmarks_path(ctx());
  EXPECT_EQ(bookmarks, dir_ / "xdg" / "gtk-3.0" / "bookmarks");
  fs::create_directories(bookmarks.parent_path());
  ASSERT_TRUE(platform::write_file_atomically(bookmarks, "file:///srv Srv\n", 0644));

  testkit::LogCapture log("tarnbeck_desktop=info");
  ensure_shared_folder(ctx());
  ensure_shared_folder(ctx());
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(*platform::read_file(bookmarks),
            "file:///srv Srv\n" + folder_uri(folder) + " TarnBeck\n");

  ASSERT_TRUE(platform::write_file_atomically(folder / "received.txt", "kept", 0644));
  undecorate_shared_folder(ctx());
  EXPECT_EQ(*platform::read_file(bookmarks), "file:///srv Srv\n");
  EXPECT_EQ(*platform::read_file(folder / "received.txt"), "kept");
}

TEST_F(SharedFolderFileTest, FailuresLeaveOtherFilesAlone) {
  // The folder cannot be created: a file stands in the way; no bookmark is written.
  fs::create_directories(dir_ / "home");
  ASSERT_TRUE(platform::write_file_atomically(dir_ / "home" / "Public", "x", 0644));
  testkit::LogCapture log("tarnbeck_desktop=info");
  ensure_shared_folder(ctx());
  EXPECT_EQ(log.matching("[ShellIntegration] Could not create TarnBeck folder").size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(fs::exists(*bookmarks_path(ctx())));

  // A bookmarks path that is not a regular file is refused, never replaced.
  fs::create_directories(*bookmarks_path(ctx()));
  EXPECT_FALSE(pin_to_quick_access(*bookmarks_path(ctx()), "/x"));
  EXPECT_FALSE(unpin_from_quick_access(*bookmarks_path(ctx()), "/x"));
  EXPECT_TRUE(fs::is_directory(*bookmarks_path(ctx())));
}

// Without any configuration root there is no bookmarks file to change: that is a warning too,
// never a silent skip.
TEST_F(SharedFolderFileTest, NoConfigurationRootIsAWarning) {
  const config::LocationContext rootless{
      config::env_from_map({{"TARNBECK_DISABLE_MACHINE_BORROW", "1"}}), std::nullopt, std::nullopt};
  EXPECT_FALSE(bookmarks_path(rootless));
  testkit::LogCapture log("tarnbeck_desktop=info");
  undecorate_shared_folder(rootless);
  const auto warned = log.matching(
      "[ShellIntegration] Could not remove the TarnBeck folder "
      "bookmark: no configuration folder is known");
  EXPECT_EQ(warned.size(), 1u) << testing::PrintToString(log.lines());
}

TEST_F(SharedFolderFileTest, PathsInWarningsAreShownAsText) {
  // A home folder whose name is not UTF-8: the warnings name it with U+FFFD, never raw bytes.
  const fs::path home = dir_ / "h\xff";
  fs::create_directories(home / ".config" / "gtk-3.0" / "bookmarks");        // cannot be rewritten
  ASSERT_TRUE(platform::write_file_atomically(home / "Public", "x", 0644));  // nor made
  const config::LocationContext odd{
      config::env_from_map({{"TARNBECK_DISABLE_MACHINE_BORROW", "1"}}), std::nullopt, home};
  testkit::LogCapture log("tarnbeck_desktop=info");
  ensure_shared_folder(odd);
  undecorate_shared_folder(odd);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find((dir_ / "h\uFFFD").string()), std::string::npos) << line;
    EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarnbeck::desktop
