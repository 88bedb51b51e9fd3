/*
 * Runs send_folder against real trees built in a temporary directory and compares the bundle
 * paths, sizes, error texts and log lines it gives. The two tests that list a folder for another
 * account need root to change file owners and are skipped otherwise. The last test goes one step
 * further and hands the listed files to open_source_file and open_segment_file, to show that the
 * identity and size recorded by the listing are enforced when a file is read.
 */
#include "core/transfer/sender/send_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/transfer/sender/disk_reader.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

// Creates the missing parent folders first, so a test can name a nested file directly. The stream
// is a temporary, so the content is flushed and the file closed before the function returns.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> bundle_paths(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.bundle_path);
  return out;
}

// The names are chosen so that byte order matters: "a.txt" and the folder "a" differ first at '.'
// against '/', which puts the file ahead of the folder's content. The empty a.txt shows that a
// file of 0 bytes is still listed, unlike the empty folders.
TEST(SendFolderTest, ListsRegularFilesSortedByBundlePath) {
  testkit::TempDir dir;
  fs::path root = dir / "src";
  write(root / "b.txt", "bb");
  write(root / "a" / "z.txt", "zzz");
  write(root / "a.txt", "");
  fs::create_directories(root / "empty" / "deeper");
  auto files = send_folder(root, "F", kMaxFolderFiles);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(bundle_paths(*files), (std::vector<std::string>{"F/a.txt", "F/a/z.txt", "F/b.txt"}));
  EXPECT_EQ((*files)[0].size, 0u);
  EXPECT_EQ((*files)[1].size, 3u);
  EXPECT_EQ((*files)[1].source_path, root / "a" / "z.txt");
}

TEST(SendFolderTest, LinksAreSkippedAndNeverFollowedOutOfTheFolder) {
  testkit::TempDir dir;
  fs::path root = dir / "src";
  write(root / "keep.txt", "k");
  write(dir / "outside" / "big" / "one.bin", "1");
  write(dir / "outside" / "secret.txt", "s");
  // If links were followed, this one would add F/dirlink/secret.txt and F/dirlink/big/one.bin, and
  // the next one F/filelink.
  fs::create_directory_symlink(dir / "outside", root / "dirlink");
  fs::create_symlink(dir / "outside" / "secret.txt", root / "filelink");
  auto files = send_folder(root, "F", kMaxFolderFiles);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(bundle_paths(*files), (std::vector<std::string>{"F/keep.txt"}));
}

TEST(SendFolderTest, RootReachedThroughALinkIsListed) {
  testkit::TempDir dir;
  write(dir / "real" / "x", "x");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The walk reports paths below the alias it was given, so the relative path is plain "x"
  // although the files live under "real". No limit is passed here.
  auto files = send_folder(dir / "alias", "R", std::nullopt);
  ASSERT_TRUE(files);
  EXPECT_EQ(bundle_paths(*files), (std::vector<std::string>{"R/x"}));
}

TEST(SendFolderTest, EmptyFoldersGiveAnEmptyList) {
  testkit::TempDir dir;
  fs::create_directories(dir / "e" / "x" / "y");
  auto files = send_folder(dir / "e", "E", kMaxFolderFiles);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

// Takes the unreadable entries away one at a time: with both in place either may be named, with
// their.key moved out only inner is left to fail. Listing without a reader then shows that the
// same tree is otherwise complete.
TEST(SendFolderTest, ListedForAnAccountFailsOnWhatItCouldNotRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  testkit::TempDir dir;
  const fs::path root = dir / "src";
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(root));
  const auto reader =
      std::make_shared<const platform::AccountAccess>(platform::AccountAccess{4242, {4343}});
  // Nothing is left out while the send goes on: the first file or folder the account could not
  // read (the order the system lists them) fails the listing, naming it.
  const auto refused = [&](const fs::path& path) {
    return "Failed to walk directory: " + path.string() +
           ": Not readable by the operator's account";
  };
  auto files = send_folder(root, "F", kMaxFolderFiles, std::nullopt, reader);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().code, Errc::kPermission);
  // Directory order is up to the file system, so either of the two unreadable entries may be met
  // first.
  EXPECT_TRUE(files.error().message == refused(root / "their.key") ||
              files.error().message == refused(root / "inner"))
      << files.error().message;
  fs::path moved = dir / "their.key";
  fs::rename(root / "their.key", moved);
  auto inner_left = send_folder(root, "F", kMaxFolderFiles, std::nullopt, reader);
  ASSERT_FALSE(inner_left);
  EXPECT_EQ(inner_left.error().message, refused(root / "inner"));
  // Put back so that the listing without a reader finds all three files again.
  fs::rename(moved, root / "their.key");
  // Without a reader, the agent's own rights.
  auto all = send_folder(root, "F", kMaxFolderFiles);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(bundle_paths(*all),
            (std::vector<std::string>{"F/inner/secret", "F/open.txt", "F/their.key"}));
  // A folder the account could not list is refused whole.
  auto inner = send_folder(root / "inner", "I", kMaxFolderFiles, std::nullopt, reader);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code, Errc::kPermission);
  EXPECT_EQ(inner.error().message, "Failed to walk directory: " + (root / "inner").string() +
                                       ": Not readable by the operator's account");
}

// Special files are skipped and counted in a folder listed for an account as in any other,
// those it could not read as well as those it could.
TEST(SendFolderTest, SpecialFilesListedForAnAccountAreSkippedAndCounted) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  testkit::TempDir dir;
  const fs::path root = dir / "src";
  write(root / "open.txt", "o");
  for (const char* name : {"open.pipe", "their.pipe"}) {
    ASSERT_EQ(std::system(("mkfifo '" + (root / name).string() + "'").c_str()), 0);
  }
  ASSERT_TRUE(platform::give_file_for_testing(root / "open.txt", 0, 0, 0644));
  ASSERT_TRUE(platform::give_file_for_testing(root / "open.pipe", 0, 0, 0644));
  // The reader's ids, 4242 and 4343, match neither 0 nor 65534, so the mode bits for others
  // decide: 0644 lets it read open.pipe, 0600 keeps it out of their.pipe.
  ASSERT_TRUE(platform::give_file_for_testing(root / "their.pipe", 65534, 65534, 0600));
  const auto reader =
      std::make_shared<const platform::AccountAccess>(platform::AccountAccess{4242, {4343}});
  // Must exist before the listing runs, or the warnings would be missed.
  testkit::LogCapture log;
  auto files = send_folder(root, "F", kMaxFolderFiles, std::nullopt, reader);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(bundle_paths(*files), (std::vector<std::string>{"F/open.txt"}));
  for (const char* name : {"open.pipe", "their.pipe"}) {
    const std::string line =
        "[SendFolder] Skipping non-regular file in folder transfer: " + (root / name).string();
    // Exactly one line for each pipe: a repeated warning fails the test as much as a missing one.
    EXPECT_EQ(log.matching(line).size(), 1u) << line;
  }
  const std::string summary =
      "[SendFolder] Skipped 2 non-regular file(s) while collecting " + root.string();
  EXPECT_EQ(log.matching(summary).size(), 1u) << summary;
}

// Checks both sides of the limit: 10,000 files pass, one more is refused, and the same 10,001
// files pass when no limit is given.
TEST(SendFolderTest, FileLimit) {
  testkit::TempDir dir;
  fs::create_directories(dir / "many");
  // Each stream is a temporary that creates an empty file and closes it at once, so the loop does
  // not hold 10,000 descriptors open.
  for (int i = 0; i < 10'000; ++i) std::ofstream(dir / "many" / std::to_string(i));
  auto exact = send_folder(dir / "many", "M", kMaxFolderFiles);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10'000u);
  std::ofstream(dir / "many" / "one-more");
  auto over = send_folder(dir / "many", "M", kMaxFolderFiles);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Too many files in one transfer (10001+). Select at most 10000 files.");
  EXPECT_TRUE(send_folder(dir / "many", "M", std::nullopt));
}

TEST(SendFolderTest, NonUtf8NameFailsTheListing) {
  testkit::TempDir dir;
  write(dir / "src" / "ok.txt", "o");
  // The byte 0xff occurs in no valid UTF-8 text. The hex escape ends at the dot because '.' is not
  // a hex digit; a letter from a to f there would be read as part of it.
  write(dir / "src" / std::string("bad\xff.txt"), "b");
  auto files = send_folder(dir / "src", "F", kMaxFolderFiles);
  ASSERT_FALSE(files);
  // rfind with position 0 can match only at the start, so this is a prefix test; the path that
  // follows is left unchecked.
  EXPECT_EQ(
      files.error().message.rfind("Non-UTF-8 path cannot be sent safely in a bundle manifest: ", 0),
      0u);
}

TEST(SendFolderTest, MissingFolderIsAWalkError) {
  testkit::TempDir dir;
  auto files = send_folder(dir / "nope", "F", kMaxFolderFiles);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message.rfind("Failed to walk directory: ", 0), 0u);
}

// Entries changed after the listing: each read of the listed file, whole (open_source_file) or by
// pieces of chunks (open_segment_file, as the object-store sender reads), is refused.
TEST(SendFolderTest, ReadsRefuseWhatWasPutInPlaceOfAListedFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    std::string error;
  };
  // Each change defeats a simpler check. The outside folder holds its own a.txt, so the swapped
  // folder still leads to a file that opens; the file renamed over the listed one has the same 4
  // bytes of length, so only its identity differs; the grown file keeps its identity, so only its
  // size gives it away.
  const std::vector<Case> cases = {
      {"a link to an outside file",
       [](const fs::path& root, const fs::path& outside) {
         fs::remove(root / "docs" / "a.txt");
         fs::create_symlink(outside / "secret.txt", root / "docs" / "a.txt");
       },
       "Too many levels of symbolic links"},
      {"its folder swapped for a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "docs", root / "docs.old");
         fs::create_directory_symlink(outside, root / "docs");
       },
       "Not the file that was checked"},
      {"another file renamed over it",
       [](const fs::path& root, const fs::path&) {
         write(root / "other", "AAAA");
         fs::rename(root / "other", root / "docs" / "a.txt");
       },
       "Not the file that was checked"},
      {"the same file grown",
       [](const fs::path& root, const fs::path&) {
         std::ofstream(root / "docs" / "a.txt", std::ios::app) << "more";
       },
       "Not the file that was listed: its size changed from 4 to 8 bytes"},
  };
  // Every case gets a fresh tree, since the changes remove, rename or grow the files the next one
  // starts from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path root = dir / "src";
    const fs::path outside = dir / "outside";
    write(root / "docs" / "a.txt", "aaaa");
    write(outside / "a.txt", "SECRET");
    write(outside / "secret.txt", "SECRET");
    auto files = send_folder(root, "F", kMaxFolderFiles);
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_EQ(files->size(), 1u);
    const SourceFile& listed = (*files)[0];
    // Opening works before the change, so the refusals below come from the change and not from the
    // setup.
    ASSERT_TRUE(open_source_file(listed));
    c.change(root, outside);

    auto whole = open_source_file(listed);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, c.error);
    // Planned after the change, yet from the listed size: 4 bytes in chunks of 2 give two chunks,
    // and the second one, bytes 2 and 3, is opened below. That shows the refusal is not limited to
    // a file's first chunk.
    auto plans = plan_bundle_chunks(*files, 2, 0);
    ASSERT_TRUE(plans);
    auto piece = open_segment_file((*plans)[1].segments.at(0));
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().message, c.error);
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
