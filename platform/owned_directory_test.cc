#include "platform/owned_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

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

// A folder of this process's own account, or nothing: another account's folder or a link in its
// place is refused and left as it was.
TEST(OwnedDirectoryTest, OwnDirectoryIsMadeOrRefusedAndPrivateMeansNoOtherAccount) {
  testkit::TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::optional<int> refused;  // the errno, or 0 for a folder of another account
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"made", [](const fs::path&) {}, std::nullopt},
      {"ours already, too open",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       std::nullopt},
      {"a link to a folder of ours",
       [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, ELOOP},
      {"a file", [](const fs::path& p) { ASSERT_TRUE(write_file_atomically(p, "x")); }, ENOTDIR},
      {"another account's",
       [root](const fs::path& p) {
         if (!root) return;
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       root ? std::optional<int>(0) : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir / c.what;
    c.prepare(p);
    Result<void> made = make_own_directory(p, 0700);
    ASSERT_EQ(made.has_value(), !c.refused.has_value()) << (made ? "" : made.error().to_string());
    if (made) {
      EXPECT_EQ(mode_of_owned_directory(p), 0700u);
      EXPECT_TRUE(is_private_directory(p));
    } else if (*c.refused == 0) {
      EXPECT_EQ(made.error().code, Errc::kPermission);
      EXPECT_EQ(made.error().message,
                "the folder " + p.string() + " belongs to another account (uid 65534)");
      EXPECT_EQ(mode_of_owned_directory(p), 0777u);
      EXPECT_FALSE(is_private_directory(p));
    } else {
      EXPECT_EQ(made.error().cause.value(), *c.refused);
    }
  }
  EXPECT_EQ(mode_of_owned_directory(target), 0755u);  // the link's target is untouched
  // Private: this account's, and no access for anyone else.
  EXPECT_FALSE(is_private_directory(target));
  EXPECT_FALSE(is_private_directory(dir / "missing"));
  ASSERT_EQ(::chmod(target.c_str(), 0710), 0);
  EXPECT_FALSE(is_private_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  EXPECT_TRUE(is_private_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 01777), 0);
  EXPECT_FALSE(is_private_directory(target));
}

}  // namespace
}  // namespace tarnbeck::platform
