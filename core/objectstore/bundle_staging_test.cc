/*
 * Runs the staging functions against real temporary directories, from creating the entry files
 * through writing chunks and checking the checksum to moving the files into the destination. The
 * fixture tests start from one prepared three-entry bundle and differ in what they write, plant or
 * remove before the next call. The other tests cover directory naming, refused entry paths, a
 * destination behind a link, single-file writes and manifest parsing. Errors are compared as text,
 * in full or by their opening words.
 */
#include "core/objectstore/bundle_staging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::objectstore {
namespace {

namespace fs = std::filesystem;
using transfer::BundleEntry;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed read gives "<missing>", so a comparison with the expected content fails with a readable
// message.
std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

TEST(BundleStaging, StagingDirName) {
  // The id t-9 is used as it stands, whereas a/b goes through transfer_file_id, since its slash
  // would split the name into two path components.
  EXPECT_EQ(bundle_staging_dir("/d", "t-9"), fs::path("/d/.tb-t-9.tmp"));
  // Ids that differ get different staging folders, however alike they look.
  EXPECT_NE(bundle_staging_dir("/d", "a/b"), bundle_staging_dir("/d", "a_b"));
  // Cutting long ids to 64 characters would give these two the same directory.
  EXPECT_NE(bundle_staging_dir("/d", std::string(70, 'x')),
            bundle_staging_dir("/d", std::string(64, 'x')));
  EXPECT_EQ(bundle_staging_dir("/d", "a/b"),
            fs::path("/d/.tb-" + transfer::transfer_file_id("a/b") + ".tmp"));
  // A backslash counts as a separator and the doubled slash adds no empty component, which leaves
  // a, b and c.txt.
  EXPECT_EQ(join_entry_path("/s", "a\\b//c.txt"), fs::path("/s/a/b/c.txt"));
}

TEST(BundleStaging, RefusesUnsafeEntryPathsBeforeCreatingAnything) {
  testkit::TempDir dir;
  // Pairs a path with its whole error text. "C:\x" is refused as not relative, but "C:x" and "\x"
  // are refused for a component.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Illegal bundle entry path: "},
      {"../x", "Illegal component in bundle entry path: ../x"},
      {"/x", "Bundle entry path must be relative: /x"},
      {"C:\\x", "Bundle entry path must be relative: C:\\x"},
      {"C:x", "Illegal component in bundle entry path: C:x"},
      {"\\x", "Illegal component in bundle entry path: \\x"},
      {"./x", "Illegal component in bundle entry path: ./x"},
  };
  for (auto [path, error] : cases) {
    // The bad path follows a valid one, so checking entries one by one while creating files would
    // leave a staging directory behind and fail the last expectation.
    auto staged = prepare_staged_bundle(dir.path(), "t", {{"ok.txt", 1}, {path, 1}});
    ASSERT_FALSE(staged) << path;
    EXPECT_EQ(staged.error(), error);
    EXPECT_FALSE(fs::exists(bundle_staging_dir(dir.path(), "t")));
  }
}

// dir_ is declared before bundle_ and so outlives it. A failed assertion in SetUp makes gtest skip
// the test body, so no test runs on an unprepared bundle.
class StagedBundleTest : public ::testing::Test {
 protected:
  // a: 3 bytes, empty: 0, b/c: 5 bytes -> bundle "abc" + "" + "defgh"
  void SetUp() override {
    auto staged = prepare_staged_bundle(dir_.path(), "t1", {{"a", 3}, {"empty", 0}, {"b/c", 5}});
    ASSERT_TRUE(staged) << staged.error();
    bundle_ = std::move(*staged);
  }
  testkit::TempDir dir_;
  StagedBundle bundle_;
};

TEST_F(StagedBundleTest, EveryEntryIsCreatedAtItsSizeAndChunksSplitAtEntryEdges) {
  // The offsets are running sums with one element more than there are entries: 0, 0+3, 3+0, 3+5.
  // Entry i covers offsets[i] up to but not including offsets[i+1], so the empty entry covers
  // nothing.
  EXPECT_EQ(bundle_.offsets, (std::vector<std::uint64_t>{0, 3, 3, 8}));
  EXPECT_EQ(fs::file_size(bundle_.staging_root / "a"), 3u);
  EXPECT_EQ(fs::file_size(bundle_.staging_root / "empty"), 0u);
  EXPECT_EQ(fs::file_size(bundle_.staging_root / "b" / "c"), 5u);
  // A chunk covering the end of "a" and the start of "b/c" (the empty entry between).
  ASSERT_TRUE(write_bundle_chunk(bundle_, 2, bytes_of("CDE")));
  // Written after the chunk at offset 2, because chunks may arrive in any order.
  ASSERT_TRUE(write_bundle_chunk(bundle_, 0, bytes_of("AB")));
  ASSERT_TRUE(write_bundle_chunk(bundle_, 5, bytes_of("FGH")));
  EXPECT_EQ(read(bundle_.staging_root / "a"), "ABC");
  EXPECT_EQ(read(bundle_.staging_root / "b" / "c"), "DEFGH");
}

TEST_F(StagedBundleTest, OverrunWritesNothing) {
  // The chunk would end at 6 + 3 = 9, one past the size. Two of its bytes would fit, yet b/c must
  // stay all zeros, so the bounds check has to precede the first write.
  auto r = write_bundle_chunk(bundle_, 6, bytes_of("xyz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Chunk at bundle offset 6 (3 bytes) overruns bundle size 8");
  EXPECT_EQ(read(bundle_.staging_root / "b" / "c"), std::string(5, '\0'));
  // UINT64_MAX + 1 wraps to 0, so a check on the plain sum would let this chunk through.
  EXPECT_FALSE(write_bundle_chunk(bundle_, UINT64_MAX, bytes_of("x")));
}

TEST_F(StagedBundleTest, ChecksumIsExactLowerCaseBlake3OfTheStream) {
  ASSERT_TRUE(write_bundle_chunk(bundle_, 0, bytes_of("abcdefgh")));
  const std::string sum = blake3_hex(blake3("abcdefgh"));
  EXPECT_TRUE(verify_staged_bundle_checksum(bundle_, sum));
  EXPECT_TRUE(verify_staged_bundle_checksum(bundle_, std::nullopt));
  EXPECT_TRUE(verify_staged_bundle_checksum(bundle_, std::string()));
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is case-sensitive: the same digest in capitals is a mismatch, and the error
  // repeats it as given.
  auto r = verify_staged_bundle_checksum(bundle_, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Shuttle integrity check failed: expected " + upper + ", got " + sum);
}

TEST_F(StagedBundleTest, FinalizeReplacesFilesInOneStep) {
  ASSERT_TRUE(write_bundle_chunk(bundle_, 0, bytes_of("abcdefgh")));
  // The staged "a" must replace this file, while "other" matches no entry and must survive. Each
  // temporary stream closes at the end of its statement, so the content is written before
  // finalizing.
  std::ofstream(dir_.path() / "a") << "old";
  std::ofstream(dir_.path() / "other") << "kept";
  auto moved = finalize_staged_bundle(bundle_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(read(dir_.path() / "a"), "abc");
  EXPECT_EQ(read(dir_.path() / "b" / "c"), "defgh");
  EXPECT_EQ(read(dir_.path() / "other"), "kept");
  EXPECT_TRUE(fs::exists(dir_.path() / "empty"));
  EXPECT_FALSE(fs::exists(bundle_.staging_root));
}

// What stands in the way of a staged file fails the placement before any file moves, and is
// left as it was.
TEST_F(StagedBundleTest, FinalizeNeverRemovesWhatStandsInTheWay) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dest, const fs::path& outside)> plant;
    std::string error_start;
  };
  testkit::TempDir outside;
  const Case cases[] = {
      {"folder with content at a file's name",
       [](const fs::path& dest, const fs::path&) {
         fs::create_directories(dest / "b" / "c" / "inner");
         std::ofstream(dest / "b" / "c" / "inner" / "keep") << "k";
       },
       "[code:dest_name_conflict] A folder or file with the same name already exists at the "
       "destination, so \"c\" couldn't be saved."},
      {"link where a folder goes",
       [](const fs::path& dest, const fs::path& out) {
         fs::create_directory_symlink(out, dest / "b");
       },
       "Failed to create dir " + (dir_.path() / "b").string() + ": "},
      {"file where a folder goes",
       [](const fs::path& dest, const fs::path&) { std::ofstream(dest / "b") << "k"; },
       "Failed to create dir " + (dir_.path() / "b").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stages again under the id the fixture used, so each round begins with the staging directory
    // left by SetUp or by the failed round before it.
    auto staged = prepare_staged_bundle(dir_.path(), "t1", bundle_.entries);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(write_bundle_chunk(*staged, 0, bytes_of("abcdefgh")));
    std::ofstream(dir_.path() / "a") << "old";
    c.plant(dir_.path(), outside.path());
    auto moved = finalize_staged_bundle(*staged);
    ASSERT_FALSE(moved);
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with this text.
    EXPECT_EQ(moved.error().rfind(c.error_start, 0), 0u) << moved.error();
    // "a" and "empty" precede b/c and have nothing in their way. That neither was placed shows
    // that the obstacle was found before the first move.
    EXPECT_EQ(read(dir_.path() / "a"), "old");
    EXPECT_FALSE(fs::exists(dir_.path() / "empty"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(read(staged->staging_root / "b" / "c"), "defgh");
    // symlink_status doesn't follow links, so the branch is taken for the planted folder and not
    // for the link to one.
    if (fs::is_directory(fs::symlink_status(dir_.path() / "b"))) {
      EXPECT_EQ(read(dir_.path() / "b" / "c" / "inner" / "keep"), "k");
    }
    // remove_all deletes a link itself and not its target, so this clears any of the three
    // obstacles for the next round.
    fs::remove_all(dir_.path() / "b");
  }
}

// Links on the way to the destination itself are the user's choice and are followed.
TEST(BundleStaging, DestinationReachedThroughALinkIsUsed) {
  testkit::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  auto staged = prepare_staged_bundle(dir / "via", "t", {{"F/a", 2}});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(write_bundle_chunk(*staged, 0, bytes_of("ab")));
  ASSERT_TRUE(verify_staged_bundle_checksum(*staged, blake3_hex(blake3("ab"))));
  auto moved = finalize_staged_bundle(*staged);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read(dir / "real" / "F" / "a"), "ab");
}

TEST_F(StagedBundleTest, FailedRenameLeavesTheRestStaged) {
  ASSERT_TRUE(write_bundle_chunk(bundle_, 0, bytes_of("abcdefgh")));
  // With its staged file gone, the rename of b/c fails when "a" has already been placed. Nothing
  // is rolled back: "a" stays at the destination and the staging directory is kept.
  fs::remove(bundle_.staging_root / "b" / "c");
  auto moved = finalize_staged_bundle(bundle_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().rfind("Failed to rename staged file ", 0), 0u) << moved.error();
  EXPECT_EQ(read(dir_.path() / "a"), "abc");
  EXPECT_TRUE(fs::exists(bundle_.staging_root));
}

TEST_F(StagedBundleTest, LinksPlantedInTheStagingDirectoryAreNotFollowed) {
  testkit::TempDir outside;
  fs::remove(bundle_.staging_root / "b" / "c");
  // The link's target doesn't exist, so a write that followed the link and created the file would
  // show up in the outside directory.
  fs::create_symlink(outside.path() / "c", bundle_.staging_root / "b" / "c");
  auto wrote = write_bundle_chunk(bundle_, 0, bytes_of("abcdefgh"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().rfind("Failed to open staged file ", 0), 0u) << wrote.error();
  EXPECT_FALSE(fs::exists(outside.path() / "c"));
  // A link at the staging directory's own name is refused when staging begins.
  fs::remove_all(bundle_.staging_root);
  // The link leads to an existing folder, so a check that follows links would find a directory
  // here and accept it.
  fs::create_directory_symlink(outside.path(), bundle_.staging_root);
  auto again = prepare_staged_bundle(dir_.path(), "t1", bundle_.entries);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("Failed to create staging dir ", 0), 0u) << again.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(BundleStaging, WriteStagedAtCreatesOnlyWhenAsked) {
  testkit::TempDir dir;
  auto missing = write_staged_at(dir / "f", 0, bytes_of("x"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to open staged file " + (dir / "f").string() + ": ", 0),
            0u);
  // Writing at offset 4 of a new file leaves a gap that reads as four zero bytes. The expected
  // string needs its explicit length of 6 because the literal contains zeros.
  ASSERT_TRUE(write_staged_at(dir / "f", 4, bytes_of("xy"), true));
  EXPECT_EQ(read(dir / "f"), std::string("\0\0\0\0xy", 6));
  // The existing file isn't truncated: bytes 0 and 1 change and bytes 2 to 5 stay.
  ASSERT_TRUE(write_staged_at(dir / "f", 0, bytes_of("ab"), false));
  EXPECT_EQ(read(dir / "f"), std::string("ab\0\0xy", 6));
}

TEST(BundleStaging, ManifestTests) {
  // A manifest without an encryption block is a success holding an empty optional, so the outer
  // result and the inner value are checked separately.
  auto plain = parse_single_file_manifest(
      R"({"format":"bundle","chunk_size":4,"total_chunks":1,"total_size":1,"files":[]})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->has_value());
  auto sealed = parse_single_file_manifest(
      R"({"format":"bundle","chunk_size":4,"total_chunks":1,"total_size":1,"files":[],"encryption":{"ephemeral_pub":"E","frame_size":16}})");
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)->ephemeral_pub, "E");
  // A frame size alone names no key, so parsing fails instead of reporting the bundle as plain.
  auto keyless = parse_single_file_manifest(
      R"({"format":"bundle","chunk_size":4,"total_chunks":1,"total_size":1,"files":[],"encryption":{"frame_size":16}})");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(),
            "Single-file manifest has an encryption block with neither recipients nor an "
            "ephemeral key");
  auto broken = parse_single_file_manifest("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Failed to parse single-file manifest: ", 0), 0u);
}

}  // namespace
}  // namespace tarnbeck::objectstore
