/*
 * Checks on a real temporary folder that a file opened without a name stays out of the folder
 * until link_in names it, and that link_in fails where a name is taken. The steps of the one test
 * depend on each other: content is written and synced first, then bad names are tried on the same
 * open file, and last a free name is given and the content, mode and entry count are read back.
 */
#include "platform/positioned_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/confined_dir.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// An unnamed file is in no folder while it is written and synced; naming it never replaces
// what is there, so a whole old file can only be replaced by a later rename of a whole new one.
TEST(PositionedFileTest, AnUnnamedFileAppearsOnlyWhenNamedAndNeverReplacesAnEntry) {
  testkit::TempDir dir;
  auto folder = ConfinedDir::open(dir.path());
  ASSERT_TRUE(folder) << folder.error().to_string();
  auto file = PositionedFile::open_unnamed_in(*folder);
  // Only this error skips the test; any other failure to open still fails at the assertion below.
  if (!file && file.error().cause == std::error_code(EOPNOTSUPP, std::generic_category())) {
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
  }
  ASSERT_TRUE(file) << file.error().to_string();
  const std::string text = "whole content";
  ASSERT_TRUE(file->write_at(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(file->sync());
  EXPECT_EQ(entries_in(dir.path()), 0u) << "an entry showed before the file was named";

  { std::ofstream(dir / "old") << "old content"; }
  // A link whose target is missing is still an entry. Had link_in followed it, "elsewhere" would
  // have come into being, which is checked after the loop.
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  for (const char* taken : {"old", "dangling"}) {
    SCOPED_TRACE(taken);
    auto refused = file->link_in(*folder, taken);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_already_exists(refused.error())) << refused.error().to_string();
  }
  EXPECT_EQ(read_all(dir / "old"), "old content");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_FALSE(file->link_in(*folder, "a/b"));

  ASSERT_TRUE(file->link_in(*folder, "new")) << "named";
  file->close();
  EXPECT_EQ(read_all(dir / "new"), text);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // umask can only be read by setting it, so it is put back at once. With a mask of 077 the mode
  // expected below is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // "old", "dangling" and "new": the refused names left nothing behind.
  EXPECT_EQ(entries_in(dir.path()), 3u);
}

}  // namespace
}  // namespace tarnbeck::platform
