/*
 * Drives a directory handle over real trees in a temporary directory, then checks the outcome
 * mostly by plain path calls, which do not depend on the handle being tested. The shared fixture
 * puts links inside the tree that lead to a folder beside it, so a followed link shows up as a
 * change or a loss out there. The tests on behalf of an account hand files to other users and are
 * skipped unless run as root. The deep-tree test builds its folders through handles in this
 * process and removes them in a child with a low limit on open files.
 */
#include "platform/confined_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_access.h"
#include "platform/limited_child_for_testing.h"
#include "platform/positioned_file.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {
namespace fs = std::filesystem;

// Opening the stream truncates, so calling this on an existing file rewrites it in place and keeps
// its owner and mode.
void touch(const fs::path& p, std::string_view content = "") {
  std::ofstream(p, std::ios::binary) << content;
}

// Reads from the current position, not from the start, so a caller that has just written must seek
// first. The buffer is small so that even short content takes several reads: "new content" (11
// bytes) arrives as 7, then 4, then 0. A failed read is recorded as a test failure and ends the
// loop with what was read so far.
std::string read_all(ConfinedFile& f) {
  std::string out;
  std::uint8_t buf[7];
  for (;;) {
    auto n = f.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The tree is root/sub with a.txt, deep and file_link, plus root/out_link. Both links lead into
// outside, which holds only secret.txt; tests count on these exact names and on "hello" being 5
// bytes. Members are destroyed in reverse order, so dir_ closes before tmp_ goes.
class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_ / "sub" / "deep");
    fs::create_directories(outside_);
    touch(root_ / "sub" / "a.txt", "hello");
    touch(outside_ / "secret.txt", "secret");
    fs::create_directory_symlink(outside_, root_ / "out_link");
    fs::create_symlink(outside_ / "secret.txt", root_ / "sub" / "file_link");
    auto dir = ConfinedDir::open(root_);
    // A fatal failure in SetUp keeps the test body from running, so tests may use dir_ without
    // checking it again.
    ASSERT_TRUE(dir) << dir.error().to_string();
    dir_ = std::move(*dir);
  }
  testkit::TempDir tmp_;
  fs::path root_, outside_;
  ConfinedDir dir_;
};

TEST_F(ConfinedDirTest, OpensNestedDirectoriesAndReadsFiles) {
  auto sub = dir_.open_dir("sub");
  ASSERT_TRUE(sub);
  auto file = sub->open_file("a.txt");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(read_all(*file), "hello");
  auto deep = dir_.open_dir("sub/deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status()->type, EntryType::kDirectory);
}

TEST_F(ConfinedDirTest, NeverFollowsLinks) {
  // The link leads to an existing folder, so the link itself is the only reason for the refusal.
  auto through_dir_link = dir_.open_dir("out_link");
  ASSERT_FALSE(through_dir_link);
  auto sub = dir_.open_dir("sub");
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->open_file("file_link"));
  EXPECT_EQ(sub->entry_status("file_link")->type, EntryType::kSymlink);
  // A link is removed as a link; its target stays.
  ASSERT_TRUE(dir_.remove_tree("out_link"));
  EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
  EXPECT_FALSE(dir_.open_dir("..")) << "parent steps are refused";
  EXPECT_FALSE(dir_.open_dir("/etc")) << "absolute paths are refused";
  // The file exists at that path and the fixture made it readable, so the failure comes from the
  // separator in the name.
  EXPECT_FALSE(dir_.open_file("sub/a.txt")) << "names are single components";
}

TEST_F(ConfinedDirTest, CreateIsExclusiveAndDanglingLinksCountAsPresent) {
  auto f = dir_.create_file("new.txt");
  ASSERT_TRUE(f);
  const std::string data = "data";
  ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
  auto again = dir_.create_file("new.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_already_exists(again.error()));
  // The link's target does not exist yet. A creation that followed the link would succeed and
  // leave the file in outside, which is where the check below looks.
  fs::create_symlink(outside_ / "created_through_link", root_ / "dangling");
  auto through = dir_.create_file("dangling");
  ASSERT_FALSE(through);
  EXPECT_FALSE(fs::exists(outside_ / "created_through_link"));
  auto mk = dir_.make_dir("sub");
  ASSERT_FALSE(mk);
  EXPECT_TRUE(is_already_exists(mk.error()));
}

TEST_F(ConfinedDirTest, ListReportsEntriesThemselves) {
  auto sub = dir_.open_dir("sub");
  auto entries = sub->list();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The listing comes in the system's order, which differs between file systems, so the names are
  // sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "deep", "file_link"}));
  for (const auto& e : *entries) {
    if (e.name == "a.txt") {
      EXPECT_EQ(e.info.type, EntryType::kRegular);
      EXPECT_EQ(e.info.size, 5u);
    }
    if (e.name == "file_link") {
      EXPECT_EQ(e.info.type, EntryType::kSymlink);
    }
  }
}

TEST_F(ConfinedDirTest, RenameRemoveAndTree) {
  auto sub = dir_.open_dir("sub");
  ASSERT_TRUE(sub->rename("a.txt", dir_, "moved.txt", true));
  EXPECT_TRUE(fs::exists(root_ / "moved.txt"));
  touch(root_ / "other.txt");
  // Both names exist here, so the exclusive rename must fail. This expects the temporary directory
  // to be on a file system that supports the no-replace check.
  auto clash = dir_.rename("moved.txt", dir_, "other.txt", true);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(is_already_exists(clash.error()));
  ASSERT_TRUE(dir_.remove_file("moved.txt"));
  // At this point sub still holds deep and file_link, so the removal meets both a folder and a
  // link to the outside file.
  ASSERT_TRUE(dir_.remove_tree("sub"));
  EXPECT_FALSE(fs::exists(root_ / "sub"));
  EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
}

// Opening a FIFO for reading normally waits for a writer, and none exists here; a regression would
// hang this test rather than fail it.
TEST_F(ConfinedDirTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto f = dir_.open_file("fifo");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "Not a regular file");
}

TEST(ConfinedDirReaderTest, ReadOnBehalfOfAnAccountSeesOnlyWhatItCouldRead) {
  // Root is needed for chown, and also for the last part, where the agent's own rights must open a
  // file of mode 0600 owned by someone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  // The account read for (uid 4242 in group 4343), and another account (65534).
  const auto reader = std::make_shared<const AccountAccess>(AccountAccess{4242, {4343}});
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  struct Entry {
    const char* name;
    bool dir;
    uid_t owner;
    gid_t group;
    unsigned mode;
    // For a file, whether the account can read it; for a folder, whether it can both read and
    // search it, which is what a listing asks.
    bool readable;
  };
  // The account is judged by the first class it fits. It does not own group.txt but is in group
  // 4343, so 0640 gives it the middle digit, 4: read. For team, 0750 gives 5: read and search. For
  // through it is neither owner nor group member, so 0711 gives 1: search alone.
  const Entry entries[] = {
      {"open.txt", false, 65534, 65534, 0644, true},
      {"their.key", false, 65534, 65534, 0600, false},
      {"group.txt", false, 65534, 4343, 0640, true},
      {"theirs", true, 65534, 65534, 0700, false},
      {"through", true, 65534, 65534, 0711, false},  // searchable, not listable
      {"team", true, 65534, 4343, 0750, true},
      {"mine", true, 4242, 65534, 0700, true},
  };
  for (const Entry& e : entries) {
    const fs::path p = root / e.name;
    if (e.dir) {
      fs::create_directory(p);
      // This file stays owned by root with the mode the creation mask leaves, as does the top
      // folder. The checks below therefore need a mask that lets others read and search, such as
      // 022.
      touch(p / "inside.txt", "inside");
    } else {
      touch(p, e.name);
    }
    ASSERT_EQ(::chown(p.c_str(), e.owner, e.group), 0);
    ASSERT_EQ(::chmod(p.c_str(), e.mode), 0);
  }
  fs::create_symlink("open.txt", root / "link");
  auto dir = ConfinedDir::open(root);
  ASSERT_TRUE(dir);
  // Set after opening, so the folders above root are not judged for the account; root itself and
  // what lies beneath it are.
  dir->read_as(reader);

  // The link is expected whatever the account's rights, since links are listed as links.
  std::vector<std::string> expected{"link"};
  for (const Entry& e : entries) {
    if (e.readable) expected.push_back(e.name);
  }
  std::sort(expected.begin(), expected.end());
  auto names = dir->list_names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, expected);
  auto listed = dir->list();
  ASSERT_TRUE(listed);
  std::vector<std::string> listed_names;
  for (const DirEntry& e : *listed) listed_names.push_back(e.name);
  std::sort(listed_names.begin(), listed_names.end());
  EXPECT_EQ(listed_names, expected);

  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    if (!e.dir) {
      auto file = dir->open_file(e.name);
      EXPECT_EQ(static_cast<bool>(file), e.readable);
      if (!file) {
        EXPECT_EQ(file.error().message, "Not readable by the operator's account");
      }
      continue;
    }
    // A folder reached beneath is read on the same account's behalf.
    auto sub = dir->open_dir(e.name);
    // The folder of mode 0711 can be opened but not listed, yet inside.txt in it opens because its
    // name is already known. The folder of mode 0700 owned by another fails at the opening.
    const bool searchable = e.readable || e.mode == 0711;
    ASSERT_EQ(static_cast<bool>(sub), searchable);
    if (!sub) {
      EXPECT_EQ(sub.error().code, Errc::kPermission);
      continue;
    }
    // Compares pointers: the child handle shares the same account object rather than holding an
    // equal copy.
    EXPECT_EQ(sub->reader(), reader);
    EXPECT_EQ(static_cast<bool>(sub->list_names()), e.readable);
    EXPECT_TRUE(sub->open_file("inside.txt"));
  }

  // Without a reader, the agent's own rights.
  auto own = ConfinedDir::open(root);
  ASSERT_TRUE(own);
  // Seven table entries and the link make eight, including those hidden from the account.
  EXPECT_EQ(own->list_names()->size(), std::size(entries) + 1);
  EXPECT_TRUE(own->open_file("their.key"));
  // The trailing slash gives the path an empty last component, which must not make the opening
  // fail.
  EXPECT_TRUE(own->open_dir("theirs/"));
}

// Writing a file in place on an account's behalf asks write on the file itself, whoever may
// change the folder's entries; a file refused is left exactly as it was (not even truncated).
TEST(ConfinedDirReaderTest, WritingInPlaceOnBehalfOfAnAccountAsksWriteOnTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const auto reader = std::make_shared<const AccountAccess>(AccountAccess{4242, {4343}});
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);  // the account may change its entries
  struct Entry {
    const char* name;
    uid_t owner;
    gid_t group;
    unsigned mode;
    bool writable;
  };
  // The account gets the last digit of 0644 on theirs.txt (4, no write), the group digit of 0664
  // on group.txt (6) and the owner digit of 0644 on mine.txt (6).
  const Entry entries[] = {
      {"theirs.txt", 65534, 65534, 0644, false},
      {"group.txt", 65534, 4343, 0664, true},
      {"mine.txt", 4242, 4242, 0644, true},
  };
  using Mode = PositionedFile::Mode;
  for (const Entry& e : entries) {
    for (Mode mode : {Mode::kReadWrite, Mode::kCreateOrOpen, Mode::kCreateTruncate}) {
      SCOPED_TRACE(std::string(e.name) + " mode " + std::to_string(static_cast<int>(mode)));
      const fs::path p = root / e.name;
      // Content, owner and mode are set anew for each mode, because an earlier round may have
      // truncated the file.
      touch(p, "before");
      ASSERT_EQ(::chown(p.c_str(), e.owner, e.group), 0);
      ASSERT_EQ(::chmod(p.c_str(), e.mode), 0);
      auto dir = ConfinedDir::open(root);
      ASSERT_TRUE(dir);
      dir->read_as(reader);
      auto file = PositionedFile::open_in(*dir, e.name, mode);
      EXPECT_EQ(static_cast<bool>(file), e.writable);
      auto update = dir->open_file_for_update(e.name);
      EXPECT_EQ(static_cast<bool>(update), e.writable);
      const std::string refused = "Not writable by the operator's account";
      // When the opening succeeded this compares the text with itself and passes; the message is
      // looked at only after a refusal, since a success holds no error.
      EXPECT_EQ(file ? refused : file.error().message, refused);
      EXPECT_EQ(update ? refused : update.error().message, refused);
      // Read after both attempts. In the kCreateTruncate round, truncating before the rights are
      // checked would leave an empty file here.
      if (!e.writable) {
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before");
      }
      // The agent's own rights, without a reader.
      auto own = ConfinedDir::open(root);
      ASSERT_TRUE(own);
      EXPECT_TRUE(PositionedFile::open_in(*own, e.name, Mode::kReadWrite));
    }
  }
}

TEST(CanonicalPathTest, ResolvesLinksAndReportsMissingPaths) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // Resolved step by step: link leads to real, ".." goes up to the temporary directory, and link
  // leads to real again. The expected value is canonical too, since the temporary directory's own
  // path may contain links.
  auto c = canonical_path(tmp / "link" / ".." / "link");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, fs::canonical(tmp / "real"));
  auto missing = canonical_path(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(ConfinedDirTest, MakingFoldersOnTheWayNeverFollowsALink) {
  fs::create_directory_symlink(outside_, root_ / "sub" / "link");
  auto root = ConfinedDir::open(root_);
  ASSERT_TRUE(root);
  auto made = root->open_or_make_dir("sub/new/deeper");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "new" / "deeper"));
  EXPECT_TRUE(root->open_or_make_dir("sub/deep"));  // existing folders are simply opened
  // A link as the last component, a link on the way with a folder still to make behind it, and a
  // regular file used as a folder.
  for (const char* through : {"sub/link", "sub/link/x", "sub/a.txt/x"}) {
    SCOPED_TRACE(through);
    EXPECT_FALSE(root->open_or_make_dir(through));
  }
  // Still only secret.txt: following sub/link would have made x here as a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(ConfinedDirTest, ReplaceFileSwapsTheWholeContentAndLeavesNoSibling) {
  auto sub = ConfinedDir::open(root_ / "sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->replace_file("a.txt", "new content", 0640));
  // Nothing is named b.txt yet, so this covers replacement as plain creation.
  ASSERT_TRUE(sub->replace_file("b.txt", "made"));
  auto a = sub->open_file("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(read_all(*a), "new content");
  EXPECT_EQ(sub->entry_status("a.txt")->mode, 0640u);
  // A temporary sibling left behind would raise the count to 5.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "sub"), fs::directory_iterator()),
            4);  // a.txt, b.txt, deep, file_link
  // A link at the name is replaced as a link; what it led to is untouched.
  fs::create_symlink(outside_ / "secret.txt", root_ / "sub" / "c.txt");
  ASSERT_TRUE(sub->replace_file("c.txt", "mine"));
  EXPECT_FALSE(fs::is_symlink(root_ / "sub" / "c.txt"));
  std::ifstream in(outside_ / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

TEST_F(ConfinedDirTest, UpdatesFilesInPlaceAndSetsTimesWithoutFollowingLinks) {
  auto sub = dir_.open_dir("sub");
  ASSERT_TRUE(sub);
  auto f = sub->open_file_for_update("a.txt");
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_TRUE(f->truncate(2));
  // Truncating leaves the position at 0, so without this seek "LP" would overwrite "he". With it,
  // "hello" is cut to "he" and grows to "heLP".
  ASSERT_TRUE(f->seek(2));
  const std::string tail = "LP";
  ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->seek(0));
  EXPECT_EQ(read_all(*f), "heLP");
  // Updating never goes through a link and never creates.
  EXPECT_FALSE(sub->open_file_for_update("file_link"));
  EXPECT_FALSE(sub->open_file_for_update("missing"));

  struct stat before {};
  // Taken after the reads above, which may themselves move the access time.
  ASSERT_EQ(::lstat((root_ / "sub" / "a.txt").c_str(), &before), 0);
  // Nanoseconds count forward even before the epoch, so this is 86,399.5 seconds before it.
  ASSERT_TRUE(sub->set_entry_mtime("a.txt", -86'400, 500'000'000));
  struct stat after {};
  ASSERT_EQ(::lstat((root_ / "sub" / "a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, -86'400);
  EXPECT_EQ(after.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "the access time stays";
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  // A link's own time changes; its target keeps its own.
  struct stat target_before {};
  ASSERT_EQ(::stat((outside_ / "secret.txt").c_str(), &target_before), 0);
  ASSERT_TRUE(sub->set_entry_mtime("file_link", 1000, 0));
  struct stat target_after {};
  ASSERT_EQ(::stat((outside_ / "secret.txt").c_str(), &target_after), 0);
  EXPECT_EQ(target_after.st_mtim.tv_sec, target_before.st_mtim.tv_sec);
}

// A chain of |depth| folders named "d" below |top|, made through handles (the whole path is far
// longer than a path may be); every |file_every|-th folder holds a file, and the folder at
// |branch_at| holds a second chain "e" of |branch_depth| folders as well.
bool make_deep_tree(const ConfinedDir& top, int depth, int file_every, int branch_at,
                    int branch_depth) {
  // An empty path opens the same folder again, giving a handle this function can replace while the
  // caller's stays untouched. Each step opens the next folder from the current handle and then
  // replaces that handle, so the number of open descriptors does not grow with depth. A failed
  // opening ends the loop and makes the final result false.
  Result<ConfinedDir> at = top.open_dir("");
  for (int i = 0; at && i < depth; ++i) {
    if (!at->make_dir("d")) return false;
    // The first folder counts, so a depth of 3000 with a file in every 7th gives 429 files, beside
    // the "d" that leads further down.
    if (i % file_every == 0 && !at->create_file("f")) return false;
    if (i == branch_at) {
      // The side chain starts from its own handle, so the main walk can go on from this folder
      // afterwards. A removal therefore has to come back up here and go down a second time.
      Result<ConfinedDir> side = at->open_dir("");
      for (int k = 0; side && k < branch_depth; ++k) {
        if (!side->make_dir("e") || !side->create_file("g")) return false;
        side = side->open_dir("e");
      }
      if (!side) return false;
    }
    at = at->open_dir("d");
  }
  return at.has_value();
}

// A tree thousands of folders deep is removed whole by a process allowed a few dozen open files,
// without running out of them or of stack; a link in it is removed as a link.
TEST_F(ConfinedDirTest, ATreeOfAnyDepthIsRemovedWithAFewDescriptors) {
  struct Case {
    const char* name;
    int depth;
    int file_every;
    int branch_at;
  };
  // Each level adds two bytes ("d/"), so 3000 levels already need about 6000 bytes, past the 4095
  // a path may have. In the second case the branch sits 10 folders above the bottom, so the
  // removal meets it very deep.
  const Case cases[] = {
      {"deeper than the open files allowed", 3000, 7, 1500},
      {"deeper than a stack of handles could go", 20000, 1000, 19990},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir_.make_dir("tree"));
    auto tree = dir_.open_dir("tree");
    ASSERT_TRUE(tree);
    // The branch of 40 folders is itself deeper than the 32 open files allowed below.
    ASSERT_TRUE(make_deep_tree(*tree, c.depth, c.file_every, c.branch_at, 40));
    fs::create_directory_symlink(outside_, root_ / "tree" / "d" / "out");
    // Test assertions made in a child process would not count in this one, so the outcome comes
    // back as a number: 1 when the removal failed, 2 when it claimed success but the entry is
    // still there, 0 when it is gone.
    const int status = run_in_limited_child_for_testing({.open_files = 32}, [&] {
      Result<void> removed = dir_.remove_tree("tree");
      if (!removed) {
        std::fprintf(stderr, "remove_tree: %s\n", removed.error().message.c_str());
        return 1;
      }
      return dir_.entry_status("tree") ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(root_ / "tree"));
    EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
    // After a failure the remains are removed here, outside the limit, so that the next case can
    // make "tree" again.
    if (fs::exists(root_ / "tree")) (void)dir_.remove_tree("tree");
  }
}

}  // namespace
}  // namespace tarnbeck::platform
