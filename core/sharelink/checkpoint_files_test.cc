#include "core/sharelink/checkpoint_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_checkpoint_files(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CheckpointFilesTest, PublishReplacesThroughAPrivateSiblingAndLeavesNothingElse) {
  testkit::TempDir tmp;
  const fs::path target = tmp.path() / "metadata.json";
  ASSERT_TRUE(publish_checkpoint_file(target, bytes_of("old")));
  ASSERT_TRUE(publish_checkpoint_file(target, bytes_of("new content")));
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"metadata.json"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A fresh file must not exist yet; a failed creation leaves the existing one alone.
  const auto again = write_checkpoint_file(target, bytes_of("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), retryable_error("Failed to create package checkpoint file"));
  EXPECT_EQ(slurp(target), "new content");

  const auto no_dir = publish_checkpoint_file(tmp.path() / "missing" / "f", bytes_of("x"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), retryable_error("Failed to create package checkpoint file"));
  EXPECT_EQ(publish_checkpoint_file("f", bytes_of("x")).error(),
            permanent_error("Package checkpoint path has no parent"));
  EXPECT_EQ(publish_checkpoint_file(tmp.path() / "bad\xff", bytes_of("x")).error(),
            permanent_error("Package checkpoint filename is invalid"));
}

TEST(CheckpointFilesTest, DirectoryRenameNeverReplaces) {
  testkit::TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  fs::create_directory(a);
  fs::create_directory(b);
  write_checkpoint_files(b / "keep", "1");
  const auto refused = rename_checkpoint_path(a, b, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            retryable_error("Failed to atomically publish package checkpoint path (os error 17)"));
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(slurp(b / "keep"), "1");
  ASSERT_TRUE(rename_checkpoint_path(a, tmp.path() / "c", false));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "c"));

  const fs::path with_nul(std::string("x\0y", 3));
  EXPECT_EQ(rename_checkpoint_path(tmp.path() / "c", tmp.path() / with_nul, true).error(),
            permanent_error("Package checkpoint path contains an invalid NUL"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "c"));
}

TEST(CheckpointFilesTest, DirectoryCheck) {
  testkit::TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  write_checkpoint_files(tmp.path() / "file", "");
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  const UploadError not_dir =
      permanent_error("Package checkpoint directory path is not a directory");
  EXPECT_TRUE(open_checkpoint_dir(tmp.path() / "dir"));
  EXPECT_EQ(open_checkpoint_dir(tmp.path() / "file").error(), not_dir);
  EXPECT_EQ(open_checkpoint_dir(tmp.path() / "link").error(), not_dir);
  EXPECT_EQ(open_checkpoint_dir(tmp.path() / "none").error(),
            retryable_error("Failed to inspect package checkpoint directory"));
  ASSERT_TRUE(create_checkpoint_dir(tmp.path() / "made"));
  EXPECT_EQ((fs::status(tmp.path() / "made").permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(create_checkpoint_dir(tmp.path() / "made").error(),
            retryable_error("Failed to create package checkpoint directory"));
}

TEST(CheckpointFilesTest, BoundedReads) {
  testkit::TempDir tmp;
  const UploadError big = permanent_error("too big"), failed = retryable_error("read failed");
  write_checkpoint_files(tmp.path() / "exact", "12345");
  write_checkpoint_files(tmp.path() / "over", "123456");
  fs::create_symlink(tmp.path() / "exact", tmp.path() / "link");
  EXPECT_EQ(*read_checkpoint_file(tmp.path() / "exact", 5, big, failed), bytes_of("12345"));
  EXPECT_EQ(read_checkpoint_file(tmp.path() / "over", 5, big, failed).error(), big);
  EXPECT_EQ(read_checkpoint_file(tmp.path() / "none", 5, big, failed).error(), failed);
  EXPECT_EQ(read_checkpoint_file(tmp.path() / "link", 5, big, failed).error(), failed);
  const auto optional = read_optional_checkpoint_file(tmp.path() / "none", 5, big, failed);
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());

  EXPECT_EQ((*parse_checkpoint_json(bytes_of(R"({"a":1})"), "records"))["a"], 1);
  for (const char* bad : {"", "{", "[]", "{} x"}) {
    EXPECT_EQ(parse_checkpoint_json(bytes_of(bad), "records").error(),
              permanent_error("Package checkpoint records is corrupt"))
        << bad;
  }
}

TEST(CheckpointFilesTest, SweepRemovesOnlyPrefixedEntriesWithoutFollowingLinks) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path() / "ck", outside = tmp.path() / "outside";
  fs::create_directory(dir);
  fs::create_directory(outside);
  write_checkpoint_files(outside / "precious", "p");
  const std::string prefix = checkpoint_temp_prefix("records");
  fs::create_directory(dir / (prefix + "1"));
  write_checkpoint_files(dir / (prefix + "1") / "inner", "x");
  write_checkpoint_files(dir / (prefix + "2"), "x");
  fs::create_directory_symlink(outside, dir / (prefix + "3"));
  write_checkpoint_files(dir / "records", "keep");
  write_checkpoint_files(dir / ".metadata.json.tmp-1", "keep");
  ASSERT_TRUE(sweep_checkpoint_temp_files(dir, prefix));
  EXPECT_EQ(names(dir), (std::vector<std::string>{".metadata.json.tmp-1", "records"}));
  EXPECT_EQ(slurp(outside / "precious"), "p");
  EXPECT_TRUE(sweep_checkpoint_temp_files(tmp.path() / "absent", prefix));
}

}  // namespace
}  // namespace tarnbeck::sharelink
