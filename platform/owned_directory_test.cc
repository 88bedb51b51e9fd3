#include "platform/owned_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {
namespace fs = std::filesystem;

mode_t mode_of_owned_directory(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The default share's folder: made and narrowed on the folder itself, never through a link that
// stands in its place.
TEST(OwnedDirectoryTest, MakesNarrowsAndRefusesLinks) {
  testkit::TempDir dir;
  auto made = dir / "a" / "b" / "TarnBeck";
  ASSERT_TRUE(make_directory_no_follow(made, 0700));
  EXPECT_TRUE(fs::is_directory(made));
  ASSERT_TRUE(make_directory_no_follow(made, 0700));  // already there: fine
  ::chmod(made.c_str(), 0777);
  ASSERT_TRUE(restrict_directory(made, ::geteuid(), 0700));
  EXPECT_EQ(mode_of_owned_directory(made), 0700u);

  auto elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  auto link = dir / "Public";
  fs::create_directory_symlink(elsewhere, link);
  auto refused = make_directory_no_follow(link, 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause.value(), ELOOP);
  auto narrowed = restrict_directory(link, ::geteuid(), 0700);
  ASSERT_FALSE(narrowed);
  EXPECT_TRUE(narrowed.error().cause.value() == ELOOP || narrowed.error().cause.value() == ENOTDIR);
  EXPECT_EQ(mode_of_owned_directory(elsewhere), 0755u);  // the link's target is untouched

  auto file = dir / "file";
  ASSERT_TRUE(write_file_atomically(file, "x"));
  EXPECT_FALSE(make_directory_no_follow(file, 0700));
  EXPECT_FALSE(restrict_directory(dir / "missing", ::geteuid(), 0700));
}

}  // namespace
}  // namespace tarnbeck::platform
