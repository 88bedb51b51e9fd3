/*
 * Pins the exact bytes behind a folder signature, its caps and its decoding by building small
 * trees in a temporary folder. Expected signatures are written as the plain text that gets hashed,
 * so a change of field order, separator or time unit shows up as a failure. Results depend on
 * modification times, so the tests that compare exact file lines or before and after set those
 * times once the tree is written.
 */
#include "core/protocols/serving/folder_signature.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/blake3_hasher.h"
#include "testing/temp_dir.h"

namespace tarnbeck::protocols {
namespace {

namespace fs = std::filesystem;

std::string hash_of(std::string_view text) { return blake3_hex(blake3(text)); }

// The stream is a temporary, closed at the end of the statement, so a later set_mtime is not
// overwritten by a delayed flush.
void write_file_folder_signature(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the modification time of |p| to |sec| s and |nsec| ns after the epoch.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // Parts add up, so a time before the epoch takes a negative |sec| and a positive |nsec|: -2 and
  // 500000000 give -1.5 s.
  const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(sec) +
                                                           std::chrono::nanoseconds(nsec)};
  std::error_code ec;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(at), ec);
  // A fatal assertion returns from this helper only; the calling test is marked failed but runs
  // on.
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

class FolderSignatureTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  // Initialised from |dir_|, which therefore has to be declared first.
  fs::path root_ = dir_ / "root";
  void SetUp() override { fs::create_directories(root_); }
};

TEST_F(FolderSignatureTest, WorkedExample) {
  write_file_folder_signature(root_ / "a.txt", "12345");
  set_mtime(root_ / "a.txt", 0, 0);
  fs::create_directory(root_ / "sub");
  set_mtime(root_ / "sub", 0, 300);
  auto sig = compute_folder_signature(root_);
  ASSERT_TRUE(sig);
  // Lines read kind, path, size, time in nanoseconds. The folder adds a line but nothing to the
  // count or size, and its line comes first although "a.txt" sorts before "sub".
  EXPECT_EQ(*sig, (FolderSignature{1, 5, 0,
                                   hash_of("count:1,size:5,mtime:0,files:dir:sub:0:300|"
                                           "file:a.txt:5:0")}));
}

TEST_F(FolderSignatureTest, EmptyAndMissingFoldersShareOneSignature) {
  // The hashed text ends right after "files:", so the root folder itself, its own time included,
  // is no part of it.
  const FolderSignature empty{0, 0, 0, hash_of("count:0,size:0,mtime:0,files:")};
  EXPECT_EQ(*compute_folder_signature(root_), empty);
  EXPECT_EQ(*compute_folder_signature(dir_ / "missing"), empty);
  fs::create_directory(root_ / "only-dir");
  auto with_dir = compute_folder_signature(root_);
  EXPECT_EQ(with_dir->file_count, 0u);
  // A subfolder leaves all three numbers at zero yet adds a "dir:" line, so only the hash tells
  // the two trees apart.
  EXPECT_NE(with_dir->signature, empty.signature);
}

TEST_F(FolderSignatureTest, WhatChangesTheSignatureAndWhatDoesNot) {
  write_file_folder_signature(root_ / "f", "abc");
  fs::create_directories(root_ / "d");
  fs::create_directories(dir_ / "target");
  const std::string base = compute_folder_signature(root_)->signature;
  // |changes| is the expected outcome. Rows share one tree, so |undo| has to bring back "f" and
  // "d" for the next row.
  struct Row {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
    bool changes;
  };
  const Row rows[] = {
      {"new file", [&] { write_file_folder_signature(root_ / "d" / "n", ""); },
       [&] { fs::remove(root_ / "d" / "n"); }, true},
      {"size", [&] { write_file_folder_signature(root_ / "f", "abcd"); },
       [&] { write_file_folder_signature(root_ / "f", "abc"); }, true},
      {"rename", [&] { fs::rename(root_ / "f", root_ / "g"); },
       [&] { fs::rename(root_ / "g", root_ / "f"); }, true},
      {"link", [&] { fs::create_directory_symlink(dir_ / "target", root_ / "l"); },
       [&] { fs::remove(root_ / "l"); }, false},
      {"below a link",
       [&] {
         // The target lies outside |root_|, so "x" may stay behind after the undo, which removes
         // just the link.
         fs::create_directory_symlink(dir_ / "target", root_ / "l");
         write_file_folder_signature(dir_ / "target" / "x", "1");
       },
       [&] { fs::remove(root_ / "l"); }, false},
      {"mode only", [&] { fs::permissions(root_ / "f", fs::perms::owner_read); },
       [&] { fs::permissions(root_ / "f", fs::perms::owner_read | fs::perms::owner_write); },
       false},
  };
  for (const Row& row : rows) {
    // Undo restores names and sizes; mtimes are pinned so only the change itself counts.
    set_mtime(root_ / "f", 1000, 0);
    // Adding or removing an entry in "d" moves its time, and the previous row's undo may have done
    // so.
    set_mtime(root_ / "d", 1000, 0);
    const std::string before = compute_folder_signature(root_)->signature;
    row.change();
    // After the rename row the file is called "g"; pinning whichever name exists leaves the name
    // as the sole difference.
    set_mtime(root_ / (fs::exists(root_ / "f") ? "f" : "g"), 1000, 0);
    set_mtime(root_ / "d", 1000, 0);
    const std::string after = compute_folder_signature(root_)->signature;
    EXPECT_EQ(after != before, row.changes) << row.what;
    row.undo();
  }
  (void)base;
}

TEST_F(FolderSignatureTest, TimeBeforeTheEpochIsNegativeAndCountsAsZero) {
  write_file_folder_signature(root_ / "old", "x");
  // -2 s plus 0.5 s is -1.5 s, so the file's line carries -1500000000 while the unsigned
  // |max_mtime| stays at 0.
  set_mtime(root_ / "old", -2, 500000000);
  auto sig = compute_folder_signature(root_);
  EXPECT_EQ(sig->max_mtime, 0u);
  EXPECT_EQ(sig->signature, hash_of("count:1,size:1,mtime:0,files:file:old:1:-1500000000"));
}

TEST_F(FolderSignatureTest, CapsAcceptTheLimitAndRefuseOneMore) {
  for (int i = 0; i < 4; ++i) write_file_folder_signature(root_ / ("f" + std::to_string(i)), "");
  // Times of 0 take one digit, which keeps the line length fixed for the byte cap below.
  for (int i = 0; i < 4; ++i) set_mtime(root_ / ("f" + std::to_string(i)), 0, 0);
  // Each line is "file:fN:0:0", 11 bytes.
  EXPECT_TRUE(compute_folder_signature(root_, {4, 1 << 20}));
  // Each refusal is provoked with the other cap set far out of reach, so the message can come from
  // one cap only.
  auto entries = compute_folder_signature(root_, {3, 1 << 20});
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message, "folder signature skipped: file count exceeds cap (3)");
  // Four lines of 11 bytes make exactly 44, so neither the "|" separators nor the leading totals
  // count towards the cap.
  EXPECT_TRUE(compute_folder_signature(root_, {100, 44}));
  auto bytes = compute_folder_signature(root_, {100, 43});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message,
            "folder signature skipped: metadata input exceeds cap (43 bytes)");
}

TEST(FolderSignatureRecord, ReadsObjectsAndFourValueArrays) {
  // Array values are taken by position: file count, total size, newest time, signature.
  auto from_array = codec::read<FolderSignature>(R"([3,10,5,"ab"])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, (FolderSignature{3, 10, 5, "ab"}));
  auto missing = codec::read<FolderSignature>(R"({"fileCount":1,"totalSize":2,"signature":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `maxMtime`"), std::string::npos)
      << missing.error().message;
  auto short_array = codec::read<FolderSignature>(R"([1,2,3])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct FolderSignature with 4 elements"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::protocols
