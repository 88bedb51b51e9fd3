/*
 * Checks the text rules for sync paths from tables, and path resolution and conflict backups on
 * real files in temporary directories. Accepted and refused paths share one table, with an empty
 * or null field marking the refusals. The backup test is one long sequence over a single share,
 * whose later steps use the counter values and the files left by the earlier ones.
 */
#include "core/sync/files/sync_path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/creation_mask_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so comparing it with expected content fails as
// it should.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SyncPath, Split) {
  struct Case {
    // A std::string rather than a pointer, so that the row with a NUL inside keeps all 3 bytes.
    std::string path;
    const char* parent;  // nullptr: refused with |error|
    const char* name;
    const char* error;
  } cases[] = {
      {"a.txt", "", "a.txt", nullptr},
      {"a/b/c", "a/b", "c", nullptr},
      {"a/./b", "a", "b", nullptr},
      {"a//b", "a", "b", nullptr},
      {"a/", "", "a", nullptr},
      {"a/b/.", "a", "b", nullptr},
      {"", nullptr, nullptr, "Invalid sync path: "},
      {std::string("a\0b", 3), nullptr, nullptr, "Invalid sync path: "},
      {"/a", nullptr, nullptr, "Invalid sync path component in /a"},
      {"../a", nullptr, nullptr, "Invalid sync path component in ../a"},
      {"a/../b", nullptr, nullptr, "Invalid sync path component in a/../b"},
      {"./a", nullptr, nullptr, "Invalid sync path component in ./a"},
      {"//", nullptr, nullptr, "Invalid sync path component in //"},
  };
  for (const Case& c : cases) {
    Result<SplitSyncPath> got = split_sync_path(c.path);
    if (c.parent != nullptr) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, (SplitSyncPath{c.parent, c.name})) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      // Only the start is compared, because in the NUL row the quoted path follows the fixed text.
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
  EXPECT_TRUE(is_same_or_descendant("a/b", "a"));
  EXPECT_TRUE(is_same_or_descendant("a", "a"));
  // "ab" starts with "a" but has no "/" after it, so it is a sibling and not a descendant.
  EXPECT_FALSE(is_same_or_descendant("ab", "a"));
  EXPECT_FALSE(is_same_or_descendant("a", "a/b"));
}

TEST(SyncPath, Join) {
  // This directory need not exist, since joining never looks at the disk.
  const fs::path root = "/srv/share";
  const std::string long_name(300, 'n');
  struct Case {
    std::string path;
    // An accepted path always contains the root, so an empty value is free to mark a refusal.
    fs::path joined;    // empty: refused with |error|
    std::string error;  // the split's text, unchanged
  } cases[] = {
      {"a.txt", root / "a.txt", ""},
      {"a/b/c.txt", root / "a" / "b" / "c.txt", ""},
      {"a//b/./c", root / "a" / "b" / "c", ""},
      {"dir/", root / "dir", ""},
      {"d/" + long_name, root / "d" / long_name, ""},  // long results stay as joined here
      {"", {}, "Invalid sync path: "},
      {"../x", {}, "Invalid sync path component in ../x"},
      {"a/../../x", {}, "Invalid sync path component in a/../../x"},
      {"/etc/passwd", {}, "Invalid sync path component in /etc/passwd"},
      {".hidden/x", root / ".hidden" / "x", ""},
      {"./x", {}, "Invalid sync path component in ./x"},
      {"/", {}, "Invalid sync path component in /"},
  };
  for (const Case& c : cases) {
    Result<fs::path> got = join_sync_path(root, c.path);
    if (!c.joined.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.joined) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      // The whole message is compared, which shows that joining passes the split's error on
      // without adding to it.
      EXPECT_EQ(got.error().message, c.error) << c.path;
    }
  }
}

TEST(SyncPath, ResolvesDecomposedNamesOnDisk) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "Fo\xCC\x88");  // "Fö" decomposed on disk
  std::ofstream(tmp / "Fo\xCC\x88" / "x");
  // The query uses the composed "ö" (C3 B6), which is not on disk; the second lookup finds "o"
  // followed by CC 88, and the disk's spelling comes back.
  EXPECT_EQ(*resolve_local_sync_path(tmp.path(), "F\xC3\xB6/x"), tmp / "Fo\xCC\x88" / "x");
  // Neither form exists, so the composed one is returned, ready to be created.
  EXPECT_EQ(*resolve_local_sync_path(tmp.path(), "n\xC3\xA9w"), tmp / "n\xC3\xA9w");
  EXPECT_FALSE(resolve_local_sync_path(tmp.path(), "../x"));
}

TEST(SyncPath, CaseCollisions) {
  // The files' pair comes before the directories' pair because each path is looked up before its
  // parents.
  EXPECT_EQ(find_case_collisions({"Docs/Report.txt", "docs/report.txt"}),
            (std::vector<CollisionPair>{{"Docs/Report.txt", "docs/report.txt"}, {"Docs", "docs"}}));
  // Full Unicode mapping, not only ASCII.
  EXPECT_EQ(find_case_collisions({"\xC3\x84rger", "\xC3\xA4rger"}).size(), 1u);
  // Seven names that fold alike give pairs with the first; the limit cuts the list; a repeated
  // pair is listed once.
  const std::vector<std::string> seven = {"abc", "abC", "aBc", "aBC", "Abc", "AbC", "ABc"};
  // Six pairs, not the 21 possible ones: each of the later six is paired with "abc" alone.
  EXPECT_EQ(find_case_collisions(seven).size(), 6u);
  EXPECT_EQ(find_case_collisions(seven, 5).size(), 5u);
  // The third path repeats the first spelling and gives nothing; the fourth finds the same pair
  // again, and it is dropped.
  EXPECT_EQ(find_case_collisions({"x/A", "X/a", "x/A", "X/a"}),
            (std::vector<CollisionPair>{{"x/A", "X/a"}, {"x", "X"}}));
  EXPECT_TRUE(find_case_collisions({"same", "same"}).empty());
}

TEST(SyncPath, BackupConflictCopy) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "share";
  fs::create_directories(root / "d");
  std::ofstream(root / "d" / "f.txt") << "losing copy";
  fs::permissions(root / "d" / "f.txt", fs::perms::owner_read | fs::perms::owner_write);

  fs::path first, second;
  // Both calls get the same second, so only the counter can make the two names differ.
  ASSERT_TRUE(backup_conflict_copy(root, "d/f.txt", 1700000000, &first));
  ASSERT_TRUE(backup_conflict_copy(root, "d/f.txt", 1700000000, &second));
  ASSERT_NE(first, second);
  const std::string prefix = "f.txt.sync-conflict-1700000000-";
  ASSERT_TRUE(first.filename().string().starts_with(prefix));
  ASSERT_TRUE(second.filename().string().starts_with(prefix));
  // The numbers are read from the names rather than assumed, because the counter belongs to the
  // process and other backups may have moved it on.
  const auto n1 = std::stoull(first.filename().string().substr(prefix.size()));
  const auto n2 = std::stoull(second.filename().string().substr(prefix.size()));
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_EQ(read(first), "losing copy");
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(root / "d" / "f.txt"), "losing copy");

  // A file already holding the next name is skipped over, not overwritten.
  const fs::path taken = root / "d" / (prefix + std::to_string(n2 + 1));
  std::ofstream(taken) << "someone else's";
  fs::path third;
  ASSERT_TRUE(backup_conflict_copy(root, "d/f.txt", 1700000000, &third));
  EXPECT_EQ(third.filename().string(), prefix + std::to_string(n2 + 2));
  EXPECT_EQ(read(taken), "someone else's");

  // Nothing to keep: a missing file, a directory, a link (never followed).
  fs::path none;
  // One path variable serves all the cases where nothing is kept; it must still be empty at the
  // end, as it is set only when a backup was made.
  EXPECT_TRUE(backup_conflict_copy(root, "d/missing", 1, &none));
  EXPECT_TRUE(backup_conflict_copy(root, "d", 1, &none));
  std::ofstream(tmp / "outside.txt") << "outside";
  fs::create_symlink(tmp / "outside.txt", root / "d" / "link");
  EXPECT_TRUE(backup_conflict_copy(root, "d/link", 1, &none));
  EXPECT_TRUE(none.empty());

  // A directory link on the way is not followed out of the share: beneath the root there is no
  // such file, so nothing is copied anywhere.
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere" / "g.txt") << "g";
  fs::create_directory_symlink(tmp / "elsewhere", root / "via");
  // The lookup by resolve_local_sync_path follows links and does find this file; it is the
  // confined directory handle that does not pass through "via".
  EXPECT_TRUE(backup_conflict_copy(root, "via/g.txt", 1, &none));
  EXPECT_TRUE(none.empty());
  // Just "g.txt" itself; a backup made through the link would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "elsewhere"), fs::directory_iterator{}), 1);

  // The backup keeps the file's permission bits exactly, whatever the process's creation mask
  // would take from a new file, but never its set-user-ID or set-group-ID bit: made by the agent
  // (as root), it would otherwise run as root.
  {
    // At creation this mask would cut 0664 to 0644, 0775 to 0755 and 0666 to 0644, so those rows
    // pass only because the mode is set again after the copy.
    const platform::CreationMaskForTesting mask(022);
    struct Case {
      const char* name;
      unsigned source;
      unsigned kept;
    } modes[] = {
        {"setuid", 04755, 0755},      {"setgid", 02755, 0755}, {"both", 06750, 0750},
        {"program", 0755, 0755},      {"text", 0644, 0644},    {"shared", 0664, 0664},
        {"team_program", 0775, 0775}, {"open", 0666, 0666},
    };
    for (const Case& c : modes) {
      std::ofstream(root / "d" / c.name) << "program";
      // The mode is set after the content is written, because on Linux a write can clear the
      // set-ID bits. The octal numbers can be cast directly, as std::filesystem::perms uses the
      // POSIX values.
      fs::permissions(root / "d" / c.name, static_cast<fs::perms>(c.source));
      fs::path kept;
      ASSERT_TRUE(backup_conflict_copy(root, std::string("d/") + c.name, 1, &kept)) << c.name;
      // Compared without masking by perms::all, which covers only 0777 and would hide a set-ID bit
      // left on the copy.
      EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(c.kept)) << c.name;
      EXPECT_EQ(read(kept), "program") << c.name;
    }
  }

  // Refused by the text rules before any directory is opened; the message holds the backup's own
  // prefix followed by the split's text.
  Result<void> bad = backup_conflict_copy(root, "../x", 1, &none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "conflict backup invalid path ../x: Invalid sync path component in ../x");
}

}  // namespace
}  // namespace tarnbeck::sync
