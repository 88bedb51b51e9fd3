/*
 * Builds real directory trees in temporary directories, walks them with walk_source and compares
 * the paths, errors and log lines that come back; the name predicates are checked from a table
 * instead. Trees are made with write and results are reduced by rel_paths to a set, so the order
 * of entries is checked separately on the entries themselves. Where access rights or mounts
 * matter, the test sets them up around the walk and undoes them before the first assertion on its
 * result can return.
 */
#include "core/sync/files/source_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/access_checks_for_testing.h"
#include "testing/log_capture.h"
#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// The parent directories are made first because std::ofstream cannot create them.
void write(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A directory gets a trailing "/", so an entry whose is_dir is wrong makes the sets differ: "sub"
// as a directory is "sub/", as a file "sub". Order and repeats are lost in the set.
std::set<std::string> rel_paths(const WalkResult& r) {
  std::set<std::string> out;
  for (const WalkEntry& e : r.entries) out.insert(e.rel_path + (e.is_dir ? "/" : ""));
  return out;
}

// One tree with every kind of entry the walker must leave out, beside ordinary ones.
TEST(SourceWalker, FixtureWalksToExactlyTheSyncablePaths) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "share";
  write(root / "cafe\xCC\x81.txt");  // decomposed "café.txt" on disk
  write(root / "Desktop.INI");
  write(root / "sub" / "desktop.ini");
  write(root / "Icon\r");
  // Differs from the line above only by the carriage return, and must be kept.
  write(root / "Icon");
  write(root / "desktop.ini.bak");
  write(root / ".x.tmp");
  // No leading ".", so the ".tmp" ending alone does not make it a leftover.
  write(root / "x.tmp");
  write(root / ".x.progress");
  write(root / "a.docx.tarnbeck-tmp");
  write(root / "a.tarnbeck-delta-tmp.b");
  write(root / "@eaDir" / "thumb.jpg");
  write(root / "#recycle" / "old.txt");
  // A file, not a directory: the "@" rule drops only directories, so this one is expected below
  // while "@eaDir" is not.
  write(root / "@notes.txt");
  write(root / "sub" / "b.txt");
  // Lies beside the root and can be reached from it only through the two links, so any trace of it
  // means a link was followed.
  write(tmp / "outside" / "secret.txt");
  fs::create_directory_symlink(tmp / "outside", root / "link-to-folder");
  fs::create_symlink(tmp / "outside" / "secret.txt", root / "link-to-file");
  // Opening a FIFO for reading blocks until a writer comes, so a walker that opened this one would
  // hang the test.
  ASSERT_EQ(std::system(("mkfifo '" + (root / "pipe").string() + "'").c_str()), 0);
  write(root / "locked" / "hidden.txt");
  fs::permissions(root / "locked", fs::perms::none);

  Result<WalkResult> walk;
  {
    platform::EnforcedAccessChecks checks;  // so the locked folder binds root too
    walk = walk_source(root);
  }
  // The rights come back before the first assertion, because ASSERT_TRUE leaves the function at
  // once and the temporary tree still has to be removed.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(walk) << walk.error().to_string();

  // "locked/" is expected although it cannot be listed: the entry itself is read through its
  // parent, and only its contents are lost, as one error.
  const std::set<std::string> expected = {
      "caf\xC3\xA9.txt", "Icon", "desktop.ini.bak", "x.tmp",
      "@notes.txt",      "sub/", "sub/b.txt",       "locked/",
  };
  EXPECT_EQ(rel_paths(*walk), expected);
  // Exactly one error also shows that entries left out by rule, such as links and the pipe, are
  // not reported as problems.
  ASSERT_EQ(walk->errors.size(), 1u);
  EXPECT_TRUE(walk->errors[0].starts_with("read directory 'locked': ")) << walk->errors[0];

  // The relative path is composed; the disk path keeps the on-disk (decomposed) name.
  auto nfc = std::find_if(walk->entries.begin(), walk->entries.end(),
                          [](const WalkEntry& e) { return e.rel_path == "caf\xC3\xA9.txt"; });
  ASSERT_NE(nfc, walk->entries.end());
  EXPECT_EQ(nfc->path, root / "cafe\xCC\x81.txt");

  // Every directory comes before its contents.
  std::size_t sub_at = 0, b_at = 0;
  // Both positions start at 0, so a missing "sub/b.txt" fails the strict comparison; a missing
  // "sub" is caught by the set comparison above.
  for (std::size_t i = 0; i < walk->entries.size(); ++i) {
    if (walk->entries[i].rel_path == "sub") sub_at = i;
    if (walk->entries[i].rel_path == "sub/b.txt") b_at = i;
  }
  EXPECT_LT(sub_at, b_at);
}

// Another file system mounted inside the root is not entered (a tmpfs, mounted in a mount
// namespace of the test's own: the test runs itself again under "unshare -rm").
constexpr char kMountChild[] = "TARNBECK_WALK_MOUNT_CHILD";

TEST(SourceWalker, DoesNotDescendIntoAnotherFileSystem) {
  // The first run has no variable set and only starts the second; the second finds it set and does
  // the real work.
  if (std::getenv(kMountChild) == nullptr) {
    testkit::rerun_in_private_mount_namespace(kMountChild,
                                              "SourceWalker.DoesNotDescendIntoAnotherFileSystem");
    return;
  }
  testkit::TempDir tmp;
  write(tmp / "plain" / "a.txt");
  fs::create_directories(tmp / "mnt");
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + (tmp / "mnt").string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << mount;
  write(tmp / "mnt" / "other-fs.txt");
  // The unmount comes straight after the walk, before an assertion can return, because a directory
  // that is still a mount point cannot be removed.
  Result<WalkResult> walk = walk_source(tmp.path());
  (void)std::system(("umount '" + (tmp / "mnt").string() + "'").c_str());
  ASSERT_TRUE(walk);
  // The mount point itself is missing too, not only its file, and leaving it out is no error.
  EXPECT_EQ(rel_paths(*walk), (std::set<std::string>{"plain/", "plain/a.txt"}));
  EXPECT_TRUE(walk->errors.empty());
}

// An empty root is a success with nothing in it, while a root that does not exist fails the whole
// walk. Only the start of the message is compared, since the system's own error text follows.
TEST(SourceWalker, EmptyRootAndUnreadableRoot) {
  testkit::TempDir tmp;
  Result<WalkResult> empty = walk_source(tmp.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->errors.empty());

  Result<WalkResult> missing = walk_source(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to read directory " +
                                                  (tmp / "nope").string() + ": "))
      << missing.error().message;
}

TEST(SourceWalker, NonUtf8NameIsAnErrorNotAnEntry) {
  testkit::TempDir tmp;
  // The byte FF never occurs in valid UTF-8, so this name has no sync path.
  write(tmp / "bad\xFFname");
  write(tmp / "good");
  testkit::LogCapture log;
  Result<WalkResult> walk = walk_source(tmp.path());
  ASSERT_TRUE(walk);
  EXPECT_EQ(rel_paths(*walk), std::set<std::string>{"good"});
  ASSERT_EQ(walk->errors.size(), 1u);
  EXPECT_TRUE(walk->errors[0].starts_with("non-UTF-8 filename skipped: ")) << walk->errors[0];
  EXPECT_EQ(log.matching("[Walk] non-UTF-8 filename skipped").size(), 1u);
}

TEST(SourceWalker, NameRules) {
  // Each row states all three answers, so it also shows that a name caught by one rule is not
  // caught by another. In ".tmp" and ".progress" the leading "." is also the first character of
  // the ending, and that is enough.
  struct Case {
    const char* name;
    bool shell;
    bool transient;
    bool nas;
  } cases[] = {
      {"desktop.ini", true, false, false},
      {"DESKTOP.INI", true, false, false},
      {"a/b/Desktop.ini/", true, false, false},
      {"Icon\r", true, false, false},
      {"icon\r", false, false, false},
      {"Icon", false, false, false},
      {"desktop.ini.bak", false, false, false},
      {"notes.docx.tarnbeck-tmp", false, true, false},
      {"a.tarnbeck-delta-tmp.b", false, true, false},
      {".tarnbeck-direct-pack-42", false, true, false},
      {".x.tmp", false, true, false},
      {".tmp", false, true, false},
      {".x.progress", false, true, false},
      {".progress", false, true, false},
      {"x.tmp", false, false, false},
      {"x.progress", false, false, false},
      {"@eaDir", false, false, true},
      {"#recycle", false, false, true},
      {"", false, false, false},
      {"a#b", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_shell_integration_metadata(c.name), c.shell) << c.name;
    EXPECT_EQ(is_transient_artifact(c.name), c.transient) << c.name;
    EXPECT_EQ(is_nas_system_dir(c.name), c.nas) << c.name;
  }
}

}  // namespace
}  // namespace tarnbeck::sync
