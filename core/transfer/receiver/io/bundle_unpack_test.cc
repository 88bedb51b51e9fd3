#include "core/transfer/receiver/io/bundle_unpack.h"

#include <gtest/gtest.h>

#include "core/transfer/receiver/io/test_support.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;
using testing::pattern;
using testing::read_text;
using testing::write_text;

struct File {
  std::string path;
  std::string contents;
};

// Writes the bundle of |files| and returns its manifest.
std::string make_bundle(const fs::path& bundle, const std::vector<File>& files) {
  std::string data;
  std::string manifest = "[";
  for (const File& f : files) {
    data += f.contents;
    if (manifest.size() > 1) manifest += ",";
    manifest += R"({"path":")" + f.path + R"(","size":)" + std::to_string(f.contents.size()) + "}";
  }
  write_text(bundle, data);
  return manifest + "]";
}

// Names in |dir|, recursively, relative to it.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BundleUnpack : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  testkit::TempDir dir_;
};

TEST_P(BundleUnpack, WritesEveryFileAndReplacesOlderOnes) {
  const std::vector<File> files = {
      {"F/a.txt", "alpha"},
      {"F/empty", ""},
      {"F/deep/er/b.bin", pattern(300 * 1024)},
      {"F/c", "charlie"},
  };
  const std::string manifest = make_bundle(dir_ / "bundle", files);
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest / "F");
  write_text(dest / "F" / "a.txt", "an older version");
  Result<std::uint64_t> n = unpack_bundle(dir_ / "bundle", dest, manifest, GetParam());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 4u);
  for (const File& f : files) EXPECT_EQ(read_text(dest / f.path), f.contents) << f.path;
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"F", "F/a.txt", "F/c", "F/deep", "F/deep/er",
                                                     "F/deep/er/b.bin", "F/empty"}));
}

TEST_P(BundleUnpack, TruncatedBundleChangesNothingAtTheDestination) {
  const std::string manifest = make_bundle(dir_ / "bundle", {{"a", "1111"}, {"b", "2222"}});
  write_text(dir_ / "bundle", "11112");  // three bytes of b missing
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest);
  write_text(dest / "a", "old a");
  Result<std::uint64_t> n = unpack_bundle(dir_ / "bundle", dest, manifest, GetParam());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "Bundle truncated: expected 3 more bytes for b");
  EXPECT_EQ(read_text(dest / "a"), "old a");
  EXPECT_EQ(listing(dest), std::vector<std::string>{"a"});
}

// Many small files read from one buffer, a file larger than that buffer between them, and
// folders left and entered again: every file lands whole in its own folder.
TEST_P(BundleUnpack, ManyFilesAcrossFoldersAndReadPieces) {
  std::vector<File> files;
  const char* folders[] = {"F/one", "F/two", "F/one/deeper", "F/two"};
  for (int i = 0; i < 1200; ++i) {
    const std::string folder = folders[(i / 300) % 4];
    // 1000..1999 bytes, so files straddle every boundary of the reads.
    files.push_back(
        {folder + "/f" + std::to_string(i),
         pattern(1000 + static_cast<std::size_t>(i * 7) % 1000, static_cast<std::uint8_t>(i))});
    if (i == 700) files.push_back({"F/big", pattern(2 * 1024 * 1024 + 3, 9)});
  }
  const std::string manifest = make_bundle(dir_ / "bundle", files);
  const fs::path dest = dir_ / "dest";
  Result<std::uint64_t> n = unpack_bundle(dir_ / "bundle", dest, manifest, GetParam());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, files.size());
  for (const File& f : files) ASSERT_EQ(read_text(dest / f.path), f.contents) << f.path;
  std::vector<std::string> names = listing(dest);
  EXPECT_EQ(names.size(), files.size() + 4);  // F, F/one, F/two, F/one/deeper
}

INSTANTIATE_TEST_SUITE_P(Writers, BundleUnpack, ::testing::Values(0, 1, 3, 64));

TEST(BundleUnpackRules, IllegalEntryWritesNothingAndDropsTheReceivedBundle) {
  testkit::TempDir dir;
  const std::string manifest = make_bundle(dir / "bundle", {{"ok", "fine"}, {"../x", "evil"}});
  write_text(dir / "bundle.progress", "{}");
  const fs::path dest = dir / "share" / "dest";
  fs::create_directories(dest);
  Result<UnpackOutcome> r =
      unpack_received_bundle(dir / "bundle", dir / "bundle.progress", dest, manifest, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Illegal component in bundle entry path: ../x");
  EXPECT_TRUE(listing(dest).empty());
  EXPECT_FALSE(fs::exists(dir / "share" / "x"));
  EXPECT_FALSE(fs::exists(dir / "bundle"));
  EXPECT_FALSE(fs::exists(dir / "bundle.progress"));

  // An absolute entry is refused the same way.
  const std::string abs = make_bundle(dir / "bundle", {{"/tmp/x", "evil"}});
  Result<std::uint64_t> a = unpack_bundle(dir / "bundle", dest, abs, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "Bundle entry path must be relative: /tmp/x");
}

TEST(BundleUnpackRules, LinkInsideTheDestinationCannotCarryFilesOut) {
  testkit::TempDir dir;
  fs::create_directories(dir / "dest");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "dest" / "F");
  const std::string manifest = make_bundle(dir / "bundle", {{"F/a", "x"}});
  Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dir / "dest", manifest, 1);
  ASSERT_FALSE(n);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(listing(dir / "dest"), std::vector<std::string>{"F"});
}

// Each folder is judged on its own: a link in a later folder is refused after earlier
// folders passed, and a folder where a file should go is never replaced.
TEST(BundleUnpackRules, EveryFolderAndEveryPlaceIsChecked) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string message;  // empty: only that the unpack fails
  };
  const std::vector<Case> cases = {
      {"link in a later folder", {{"F/a", "1"}, {"F/b", "2"}, {"L/c", "3"}}, ""},
      {"folder in a file's place",
       {{"F/a", "1"}, {"F/sub", "2"}},
       "is a directory; refusing to replace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    fs::create_directories(dir / "dest" / "F" / "sub");
    write_text(dir / "dest" / "F" / "sub" / "kept", "kept");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "dest" / "L");
    const std::string manifest = make_bundle(dir / "bundle", c.files);
    for (std::uint64_t writers : {1u, 4u}) {
      Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dir / "dest", manifest, writers);
      ASSERT_FALSE(n);
      if (!c.message.empty()) {
        EXPECT_NE(n.error().message.find(c.message), std::string::npos) << n.error().message;
      }
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
      EXPECT_EQ(read_text(dir / "dest" / "F" / "sub" / "kept"), "kept");
    }
  }
}

TEST(BundleUnpackRules, ReceivedBundleIsRemovedOnlyAfterSuccessOrAHopelessManifest) {
  testkit::TempDir dir;
  const std::string manifest = make_bundle(dir / "bundle", {{"a", "1"}});
  write_text(dir / "side", "{}");
  // The destination is a file: an I/O failure that may pass later; both files stay.
  write_text(dir / "blocked", "");
  Result<UnpackOutcome> failed =
      unpack_received_bundle(dir / "bundle", dir / "side", dir / "blocked" / "d", manifest, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(dir / "bundle"));
  EXPECT_TRUE(fs::exists(dir / "side"));

  Result<UnpackOutcome> done =
      unpack_received_bundle(dir / "bundle", dir / "side", dir / "dest", manifest, 1);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->files, 1u);
  EXPECT_FALSE(fs::exists(dir / "bundle"));
  EXPECT_FALSE(fs::exists(dir / "side"));

  Result<UnpackOutcome> bad = unpack_received_bundle(dir / "b2", dir / "s2", dir / "dest", "{", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid bundle manifest: ")) << bad.error().message;
}

TEST(BundleUnpackRules, EmptyManifestStillNeedsTheBundle) {
  testkit::TempDir dir;
  write_text(dir / "bundle", "");
  Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dir / "dest", "[]", 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(fs::exists(dir / "dest"));
  Result<std::uint64_t> missing = unpack_bundle(dir / "nope", dir / "dest", "[]", 16);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to open bundle: "));
}

TEST(BundleUnpackRules, FilesAroundTheWriterLimitAndRepeatedPaths) {
  testkit::TempDir dir;
  const std::vector<File> files = {
      {"small", pattern(kWriterJobLimit - 1, 2)},
      {"large", pattern(kWriterJobLimit, 3)},
      {"twice", "first"},
      {"twice", "second"},
  };
  const std::string manifest = make_bundle(dir / "bundle", files);
  Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dir / "dest", manifest, 4);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(read_text(dir / "dest" / "small"), files[0].contents);
  EXPECT_EQ(read_text(dir / "dest" / "large"), files[1].contents);
  EXPECT_EQ(read_text(dir / "dest" / "twice"), "second");
}

}  // namespace
}  // namespace tarnbeck::transfer
