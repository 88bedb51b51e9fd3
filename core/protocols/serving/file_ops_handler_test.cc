/*
 * Sends file operation requests through the handler against real folders on disk, then checks the
 * exact answer text and what the disk holds afterwards. A fixture builds one small tree per test,
 * with two links that lead out of the share, and a helper passes each request on with the current
 * share map. Refusals are listed in tables whose rows run one after another on the same tree, so a
 * row that wrongly succeeded could disturb later ones. The checks after each table show that a
 * refusal also left the files alone.
 */
#include "core/protocols/serving/file_ops_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/protocols/serving/serving_test_support.h"
#include "platform/creation_mask_for_testing.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Compared for equality, so the wording is part of what the tests hold fixed. Links leading
// outside, ".." above the share and mkdir on the share root itself all give this text.
constexpr const char* kTraversal = "Path traversal not allowed";

// GoogleTest builds a new object for every test, so files that one test renames or deletes are
// back for the next.
class FileOpsTest : public testsupport::ShareFixture {
 protected:
  // The base class is constructed first, so its folder paths can be used here. One link leads to a
  // file outside the share and one to a folder, because an operation can meet a link either as its
  // last name or in the middle of a path.
  FileOpsTest() {
    fs::create_directories(share_ / "docs" / "sub");
    write_file(share_ / "docs" / "a.txt", "alpha");
    write_file(share_ / "docs" / "sub" / "b.txt", "beta");
    write_file(share_ / "top.txt", "top");
    fs::create_symlink(outside_ / "secret.txt", share_ / "secret_link");
    fs::create_directory_symlink(outside_, share_ / "out_dir");
  }
  // Reads shares_ at the time of the call, so a share that a test adds to the map halfway through
  // is known to later requests.
  FileOpsResponse run(FileOpsRequest request) { return handle_file_ops_request(request, shares_); }
  // An unexpected success becomes a readable mismatch against the expected text, with no access to
  // an empty optional.
  static std::string error_of(const FileOpsResponse& r) { return r.error.value_or("<success>"); }
};

TEST_F(FileOpsTest, LinksToOutsideAreRefusedForEveryOperation) {
  // Copy and move take the source share, an optional destination share, the source path and the
  // destination path; nullopt keeps the destination in the source share. The rows put an escaping
  // link at the source, at the target of a delete and in the parent of a destination, then reach
  // outside by ".." alone.
  const FileOpsRequest requests[] = {
      FileOpsChecksum{"s1", "secret_link"},
      FileOpsDelete{"s1", "secret_link"},
      FileOpsDelete{"s1", "out_dir"},
      FileOpsRename{"s1", "secret_link", "x"},
      FileOpsCopy{"s1", std::nullopt, "secret_link", "copied.txt"},
      FileOpsCopy{"s1", std::nullopt, "out_dir", "copied_dir"},
      FileOpsMove{"s1", std::nullopt, "secret_link", "moved.txt"},
      FileOpsMkdir{"s1", "out_dir/new"},
      FileOpsCopy{"s1", std::nullopt, "top.txt", "out_dir/top.txt"},
      FileOpsMove{"s1", std::nullopt, "top.txt", "out_dir/top.txt"},
      FileOpsChecksum{"s1", "../outside/secret.txt"},
      FileOpsDelete{"s1", "docs/../../outside/secret.txt"},
      FileOpsChecksum{"s1", "../shared/sibling.txt"},
  };
  for (const FileOpsRequest& r : requests) {
    FileOpsResponse answer = run(r);
    EXPECT_EQ(error_of(answer), kTraversal) << codec::debug(r);
  }
  // The answer alone does not prove that nothing happened. The secret's content shows that no
  // delete or move went through a link, and top.txt must remain because a refused move may not
  // remove its source.
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "top.txt"));
  EXPECT_TRUE(fs::exists(share_ / "top.txt"));
}

// A name holding a NUL names no entry: no operation may act on the entry named by the part before
// it. The same names without the NUL still reach their files.
TEST_F(FileOpsTest, ANameHoldingANulNamesNothing) {
  // The length argument is needed: built from "\0" alone the string would end at once and be
  // empty. The row "docs" + nul would then name the real folder and delete it.
  const std::string nul("\0", 1);
  struct Case {
    FileOpsRequest request;
    std::string error;
  };
  // Each NUL follows the name of an entry that exists. Cut at the NUL, "top.txt\0.jpg" would
  // become "top.txt" and the delete would succeed, so only a lookup of the whole name gives these
  // errors. Copy and move word the error for their source.
  const Case cases[] = {
      {FileOpsDelete{"s1", "top.txt" + nul + ".jpg"}, "Path not found"},
      {FileOpsDelete{"s1", "docs" + nul}, "Path not found"},
      {FileOpsChecksum{"s1", "docs/a.txt" + nul + "x"}, "Path not found"},
      {FileOpsRename{"s1", "top.txt" + nul + "x", "renamed.txt"}, "Path not found"},
      {FileOpsCopy{"s1", std::nullopt, "top.txt" + nul, "copy.txt"}, "Source not found"},
      {FileOpsMove{"s1", std::nullopt, "top.txt" + nul, "moved.txt"}, "Source not found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(run(c.request)), c.error) << codec::debug(c.request);
  EXPECT_EQ(read_file(share_ / "top.txt"), "top");
  EXPECT_EQ(read_file(share_ / "docs" / "a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(share_ / "docs" / "sub" / "b.txt"));
  EXPECT_FALSE(fs::exists(share_ / "renamed.txt"));
  EXPECT_FALSE(fs::exists(share_ / "copy.txt"));
  EXPECT_FALSE(fs::exists(share_ / "moved.txt"));

  // Control for the table above: the files can be reached by their plain names, so the refusals
  // came from the NUL. The delete has to come last, as it removes top.txt.
  EXPECT_TRUE(run(FileOpsChecksum{"s1", "docs/a.txt"}).checksum);
  EXPECT_TRUE(run(FileOpsDelete{"s1", "top.txt"}).success);
  EXPECT_FALSE(fs::exists(share_ / "top.txt"));
}

// Besides the wording, the table fixes which reason is given when several could apply. Moving the
// share root within s1 is reported as a move into itself, while moving it to s2 is reported as
// moving the share root.
TEST_F(FileOpsTest, RefusalTexts) {
  struct Case {
    FileOpsRequest request;
    std::string error;
  };
  // Share ids are case-sensitive, hence the "S1" row. Paths are judged by where their ".." steps
  // end: "docs/../../nope" goes down one level and up two, which leaves the share and is refused,
  // while "docs/sub/../../nope" goes down two and up two, ends at the share root and is merely not
  // found. "docs/.." likewise counts as the root for a delete.
  const Case cases[] = {
      {FileOpsChecksum{"S1", "top.txt"}, "Share not found"},
      {FileOpsChecksum{"s1", "missing.txt"}, "Path not found"},
      {FileOpsChecksum{"s1", "docs"}, "Path is not a file"},
      {FileOpsChecksum{"s1", ""}, "Path is not a file"},
      {FileOpsRename{"s1", "", "x"}, "Cannot rename root"},
      {FileOpsRename{"s1", "/", "x"}, "Cannot rename root"},
      {FileOpsRename{"s1", "top.txt", "a\\b"}, "New name cannot contain path separators"},
      {FileOpsRename{"s1", "top.txt", "a/b"}, "New name cannot contain path separators"},
      {FileOpsRename{"s1", "top.txt", ".."}, "Destination already exists"},
      {FileOpsRename{"s1", "top.txt", ""}, "Destination already exists"},
      {FileOpsRename{"s1", "top.txt", "docs"}, "Destination already exists"},
      {FileOpsRename{"s1", "nope", "x"}, "Path not found"},
      {FileOpsMkdir{"s1", "a/b"}, "Parent directory not found"},
      {FileOpsMkdir{"s1", "docs"}, "Path already exists"},
      {FileOpsMkdir{"s1", ""}, kTraversal},
      {FileOpsMkdir{"s1", "/"}, kTraversal},
      {FileOpsMkdir{"s1", "../escaped"}, kTraversal},
      {FileOpsDelete{"s1", ""}, "Cannot delete share root"},
      {FileOpsDelete{"s1", "/"}, "Cannot delete share root"},
      {FileOpsDelete{"s1", "docs/.."}, "Cannot delete share root"},
      {FileOpsDelete{"s1", "nope"}, "Path not found"},
      // A ".." above the share is refused whether or not its target exists.
      {FileOpsDelete{"s1", "../nope"}, kTraversal},
      {FileOpsChecksum{"s1", "../nope"}, kTraversal},
      {FileOpsChecksum{"s1", "docs/../../nope"}, kTraversal},
      {FileOpsChecksum{"s1", "docs/sub/../../nope"}, "Path not found"},
      {FileOpsCopy{"s1", std::nullopt, "nope", "x"}, "Source not found"},
      {FileOpsCopy{"s1", std::nullopt, "top.txt", "no/such/x"}, "Destination parent not found"},
      {FileOpsCopy{"s1", std::nullopt, "top.txt", "docs/a.txt"}, "Destination already exists"},
      {FileOpsCopy{"s1", std::nullopt, "docs", "docs/sub/again"},
       "Cannot copy a folder into itself"},
      {FileOpsCopy{"s1", std::nullopt, "docs", "docs/inside"}, "Cannot copy a folder into itself"},
      {FileOpsCopy{"s1", std::string("nope"), "top.txt", "x"}, "Share not found"},
      {FileOpsMove{"s1", std::nullopt, "docs", "docs/sub/x"}, "Cannot move a folder into itself"},
      {FileOpsMove{"s1", std::nullopt, "top.txt", "docs/a.txt"}, "Destination already exists"},
      {FileOpsMove{"s1", std::nullopt, "", "moved_root"}, "Cannot move a folder into itself"},
      {FileOpsMove{"s1", std::string("s2"), "", "moved_root"}, "Cannot move share root"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed request tells which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run(c.request)), c.error) << codec::debug(c.request);
  }
  // Nothing was changed by any refusal.
  EXPECT_EQ(read_file(share_ / "top.txt"), "top");
  EXPECT_EQ(read_file(share_ / "docs" / "a.txt"), "alpha");
  // A copy into its own source must be refused before its destination folder is created, or even
  // the refusal would leave "inside" behind.
  EXPECT_FALSE(fs::exists(share_ / "docs" / "inside"));
  EXPECT_FALSE(fs::exists(share_ / "x"));
  EXPECT_FALSE(fs::exists(other_ / "moved_root"));
}

TEST_F(FileOpsTest, ChecksumIsTheSha256OfTheContent) {
  write_file(share_ / "abc.txt", "abc");
  write_file(share_ / "empty.txt", "");
  fs::create_symlink(share_ / "abc.txt", share_ / "abc_link");
  struct Case {
    const char* path;
    const char* digest;
  };
  // The second row adds a leading slash and a link whose target lies inside the share; both are
  // accepted and give the digest of the target's content. The last row covers a file with no
  // bytes, which still has a digest.
  const Case cases[] = {
      {"abc.txt", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"/abc_link", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    FileOpsResponse r = run(FileOpsChecksum{"s1", c.path});
    // ASSERT leaves the test here, so a refused request is reported with its error and not as a
    // wrong digest.
    ASSERT_TRUE(r.success) << error_of(r);
    EXPECT_EQ(r.checksum, c.digest) << c.path;
    EXPECT_FALSE(r.error);
  }
}

// The steps build on each other: the file renamed first is later the target of file_link, and docs
// must keep its content until the final delete.
TEST_F(FileOpsTest, RenameMkdirAndDelete) {
  EXPECT_TRUE(run(FileOpsRename{"s1", "top.txt", "renamed.txt"}).success);
  EXPECT_EQ(read_file(share_ / "renamed.txt"), "top");
  EXPECT_TRUE(run(FileOpsMkdir{"s1", "/docs/new"}).success);
  EXPECT_TRUE(fs::is_directory(share_ / "docs" / "new"));

  // Named through a link inside the share, an operation acts on the link's target.
  fs::create_directory_symlink(share_ / "docs", share_ / "docs_link");
  // The new name is placed beside the link's target, so a2.txt appears in docs itself.
  EXPECT_TRUE(run(FileOpsRename{"s1", "docs_link/a.txt", "a2.txt"}).success);
  EXPECT_TRUE(fs::exists(share_ / "docs" / "a2.txt"));
  fs::create_symlink(share_ / "renamed.txt", share_ / "file_link");
  EXPECT_TRUE(run(FileOpsDelete{"s1", "file_link"}).success);
  EXPECT_FALSE(fs::exists(share_ / "renamed.txt"));
  // The link now points at nothing. fs::exists would follow it and report false, so the link
  // itself is examined.
  EXPECT_TRUE(fs::is_symlink(share_ / "file_link"));

  // A folder goes with its content; a link inside it goes as a link, its target stays.
  fs::create_directory_symlink(outside_, share_ / "docs" / "sub" / "escape");
  EXPECT_TRUE(run(FileOpsDelete{"s1", "docs"}).success);
  EXPECT_FALSE(fs::exists(share_ / "docs"));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
}

TEST_F(FileOpsTest, CopyFilesAndFolders) {
  EXPECT_TRUE(run(FileOpsCopy{"s1", std::nullopt, "top.txt", "docs/top_copy.txt"}).success);
  EXPECT_EQ(read_file(share_ / "docs" / "top_copy.txt"), "top");
  EXPECT_EQ(read_file(share_ / "top.txt"), "top");

  // Two days back, so a copy that merely got the current time cannot pass the comparison below.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(share_ / "docs" / "sub" / "b.txt", old_time);
  fs::create_directory_symlink(outside_, share_ / "docs" / "sub" / "escape");
  fs::create_symlink(outside_ / "secret.txt", share_ / "docs" / "leak.txt");
  EXPECT_TRUE(run(FileOpsCopy{"s1", std::string("s2"), "docs", "docs_copy"}).success);
  EXPECT_EQ(read_file(other_ / "docs_copy" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(other_ / "docs_copy" / "sub" / "b.txt"), "beta");
  EXPECT_EQ(fs::last_write_time(other_ / "docs_copy" / "sub" / "b.txt"), old_time);
  // Links are never followed by a recursive copy: nothing from outside arrives.
  EXPECT_FALSE(fs::exists(fs::symlink_status(other_ / "docs_copy" / "sub" / "escape")));
  // symlink_status examines the entry itself, so a link that was copied as a link would be noticed
  // too, even one without a target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(other_ / "docs_copy" / "leak.txt")));

  // A folder onto an existing folder copies nothing.
  fs::create_directories(share_ / "target");
  // The target is an empty folder and must stay empty: the copy neither merges into it nor creates
  // docs beneath it.
  FileOpsResponse clash = run(FileOpsCopy{"s1", std::nullopt, "docs", "target"});
  EXPECT_EQ(error_of(clash), "Destination already exists");
  EXPECT_TRUE(fs::is_empty(share_ / "target"));
}

// A folder copy keeps each file's permission bits exactly, whatever the process's creation mask
// would take from a new file, but never hands on the set-user-ID or set-group-ID bit: a program
// planted with them would otherwise come out owned by the agent (root) and run as root.
TEST_F(FileOpsTest, FolderCopyKeepsPermissionBitsButNeverSetIdBits) {
  // Under this mask a file created with mode 0664 gets 0644, and 0775 becomes 0755. The "shared"
  // and "team_program" rows therefore fail if the copy relies on the creation mode alone.
  const platform::CreationMaskForTesting mask(022);
  // Both modes are octal; the expected one is the source without its set-ID bits, so 06755 becomes
  // 0755 and 04700 becomes 0700.
  struct Case {
    const char* name;
    unsigned source;
    unsigned copied;
  } cases[] = {
      {"setuid", 04755, 0755},         {"setgid", 02755, 0755}, {"both", 06755, 0755},
      {"setuid_private", 04700, 0700}, {"program", 0755, 0755}, {"text", 0644, 0644},
      {"private", 0600, 0600},         {"shared", 0664, 0664},  {"team_program", 0775, 0775},
  };
  fs::create_directories(share_ / "bin");
  for (const Case& c : cases) {
    write_file(share_ / "bin" / c.name, "#!/bin/sh\n");
    // Set after the content is written, since a write can clear set-ID bits, and set explicitly
    // because the mask does not apply to a change of permissions.
    fs::permissions(share_ / "bin" / c.name, static_cast<fs::perms>(c.source));
  }
  ASSERT_TRUE(run(FileOpsCopy{"s1", std::string("s2"), "bin", "bin_copy"}).success);
  for (const Case& c : cases) {
    // permissions() includes the set-ID bits, so equality also fails when one of them survives.
    EXPECT_EQ(fs::status(other_ / "bin_copy" / c.name).permissions(),
              static_cast<fs::perms>(c.copied))
        << c.name;
    EXPECT_EQ(read_file(other_ / "bin_copy" / c.name), "#!/bin/sh\n") << c.name;
  }
}

TEST_F(FileOpsTest, MoveWithinAndAcrossShares) {
  EXPECT_TRUE(run(FileOpsMove{"s1", std::nullopt, "top.txt", "docs/top.txt"}).success);
  EXPECT_FALSE(fs::exists(share_ / "top.txt"));
  EXPECT_EQ(read_file(share_ / "docs" / "top.txt"), "top");
  // Carries along the top.txt moved into docs just before; a folder moves with its whole subtree.
  EXPECT_TRUE(run(FileOpsMove{"s1", std::string("s2"), "docs", "moved"}).success);
  EXPECT_FALSE(fs::exists(share_ / "docs"));
  EXPECT_EQ(read_file(other_ / "moved" / "sub" / "b.txt"), "beta");
}

// The fallback is exercised only when the fixture's folders lie on another file system than
// /dev/shm, because a plain rename cannot cross file systems.
TEST_F(FileOpsTest, MoveBetweenVolumesFallsBackToCopyAndRemove) {
  std::error_code ec;
  const fs::path shm("/dev/shm");
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no second volume";
  // /dev/shm is shared by the whole machine, so the random suffix keeps parallel runs out of each
  // other's folder.
  fs::path volume = shm / ("tarnbeck-serving-" + std::to_string(std::random_device{}()));
  fs::create_directories(volume);
  shares_.emplace("s3", p2p::LocalShare{"s3", "Memory", volume.string()});
  // The copy a move falls back to never hands on a set-user-ID bit either.
  fs::permissions(share_ / "docs" / "a.txt", static_cast<fs::perms>(04755));
  // A folder and then a single file, so that both kinds of source are moved across.
  EXPECT_TRUE(run(FileOpsMove{"s1", std::string("s3"), "docs", "moved"}).success);
  EXPECT_TRUE(run(FileOpsMove{"s1", std::string("s3"), "top.txt", "top.txt"}).success);
  EXPECT_FALSE(fs::exists(share_ / "docs"));
  EXPECT_FALSE(fs::exists(share_ / "top.txt"));
  EXPECT_EQ(read_file(volume / "moved" / "sub" / "b.txt"), "beta");
  EXPECT_EQ(fs::status(volume / "moved" / "a.txt").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(read_file(volume / "top.txt"), "top");
  // This folder lies outside the fixture's own folders, so it is removed here. Failed EXPECT
  // checks do not leave the test early, and the error code form does not throw.
  fs::remove_all(volume, ec);
}

}  // namespace
}  // namespace tarnbeck::protocols
