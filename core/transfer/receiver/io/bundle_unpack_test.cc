#include "core/transfer/receiver/io/bundle_unpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/test_support.h"
#include "platform/confined_dir.h"
#include "platform/limited_child_for_testing.h"
#include "testing/private_mount.h"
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

TEST(BundleUnpackRules, IllegalEntryWritesNothingAndKeepsTheReceivedBundle) {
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
  EXPECT_EQ(read_text(dir / "bundle"), "fineevil");
  EXPECT_EQ(read_text(dir / "bundle.progress"), "{}");

  // An absolute entry is refused the same way.
  const std::string abs = make_bundle(dir / "bundle", {{"/tmp/x", "evil"}});
  Result<std::uint64_t> a = unpack_bundle(dir / "bundle", dest, abs, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "Bundle entry path must be relative: /tmp/x");
}

// An entry as deep as a path may go is unpacked (through the destination's handle, however long
// the joined path grows), and one a folder deeper is refused before any folder is made.
TEST(BundleUnpackRules, AnEntryAtTheDepthLimitUnpacksAndOneDeeperMakesNothing) {
  testkit::TempDir dir;
  std::string deepest;
  for (std::size_t i = 0; i + 1 < kMaxBundleEntryDepth; ++i) deepest += "d/";
  deepest += "f";
  ASSERT_EQ(deepest.size(), kMaxBundleEntryPathBytes);
  for (std::uint64_t writers : {1u, 4u}) {
    SCOPED_TRACE(writers);
    const fs::path dest = dir / ("dest" + std::to_string(writers));
    fs::create_directories(dest);
    const std::string too_deep =
        make_bundle(dir / "bundle", {{"a", "1"}, {"d/" + deepest, "deep"}});
    Result<std::uint64_t> refused = unpack_bundle(dir / "bundle", dest, too_deep, writers);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Bundle entry path longer than 4095 bytes"))
        << refused.error().message;
    EXPECT_TRUE(listing(dest).empty());

    const std::string manifest = make_bundle(dir / "bundle", {{"a", "1"}, {deepest, "deep"}});
    Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dest, manifest, writers);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    Result<platform::ConfinedDir> top = platform::ConfinedDir::open(dest);
    ASSERT_TRUE(top);
    Result<platform::ConfinedDir> bottom =
        top->open_dir(fs::path(deepest.substr(0, deepest.size() - 2)));
    ASSERT_TRUE(bottom) << bottom.error().message;
    Result<platform::EntryInfo> f = bottom->entry_status("f");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, 4u);
    ASSERT_TRUE(top->remove_tree("d"));
  }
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

// A bundle of more folders than a process allowed a few dozen open files could hold open at
// once unpacks whole: one folder is open at a time while the files move into place.
TEST(BundleUnpackRules, ManyFoldersUnpackWithAFewDescriptors) {
  std::vector<File> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({"F/" + std::to_string(i) + "/f", std::to_string(i)});
  }
  for (std::uint64_t writers : {1u, 4u}) {
    SCOPED_TRACE(writers);
    testkit::TempDir dir;
    const std::string manifest = make_bundle(dir / "bundle", files);
    const int status = platform::run_in_limited_child_for_testing({.open_files = 48}, [&] {
      Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dir / "dest", manifest, writers);
      if (!n) std::fprintf(stderr, "unpack: %s\n", n.error().message.c_str());
      return n && *n == files.size() ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    for (const File& f : files) ASSERT_EQ(read_text(dir / "dest" / f.path), f.contents) << f.path;
  }
}

// Whatever makes an unpack fail, the received bundle and its sidecar stay as they were, for a
// later attempt; only a delivered bundle takes them away.
TEST(BundleUnpackRules, ReceivedBundleIsRemovedOnlyAfterSuccess) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string bundle;    // written over the bundle of |files| when not empty
    std::string manifest;  // used in place of the manifest of |files| when not empty
    const char* dest;      // below the test's folder
    std::string error;     // the start of the failure
  };
  const std::vector<Case> cases = {
      {"climbing path",
       {{"ok", "1"}, {"a/../../x", "2"}},
       "",
       "",
       "dest",
       "Illegal component in bundle entry path: a/../../x"},
      {"short bundle",
       {{"a", "1111"}, {"b", "2222"}},
       "11112",
       "",
       "dest",
       "Bundle truncated: expected 3 more bytes for b"},
      {"manifest that is not JSON",
       {{"a", "1"}},
       "",
       "{not json",
       "dest",
       "Invalid bundle manifest: "},
      {"destination below a file", {{"a", "1"}}, "", "", "blocked/d", "Failed to create dir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t writers : {1u, 4u}) {
      testkit::TempDir dir;
      std::string manifest = make_bundle(dir / "bundle", c.files);
      if (!c.bundle.empty()) write_text(dir / "bundle", c.bundle);
      if (!c.manifest.empty()) manifest = c.manifest;
      const std::string bundle = read_text(dir / "bundle");
      write_text(dir / "side", "{\"kept\":true}");
      write_text(dir / "blocked", "");
      Result<UnpackOutcome> failed =
          unpack_received_bundle(dir / "bundle", dir / "side", dir / c.dest, manifest, writers);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message.starts_with(c.error)) << failed.error().message;
      EXPECT_EQ(read_text(dir / "bundle"), bundle);
      EXPECT_EQ(read_text(dir / "side"), "{\"kept\":true}");
      EXPECT_FALSE(fs::exists(dir / "x"));
    }
  }

  testkit::TempDir dir;
  const std::string manifest = make_bundle(dir / "bundle", {{"a", "1"}});
  write_text(dir / "side", "{}");
  Result<UnpackOutcome> done =
      unpack_received_bundle(dir / "bundle", dir / "side", dir / "dest", manifest, 1);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->files, 1u);
  EXPECT_EQ(read_text(dir / "dest" / "a"), "1");
  EXPECT_FALSE(fs::exists(dir / "bundle"));
  EXPECT_FALSE(fs::exists(dir / "side"));
}

// A full destination: a small tmpfs in a mount namespace of the test's own (the test runs
// itself again under "unshare -rm"). A file the reading thread copies waits in its write buffer
// until its end, so the disk's refusal comes with the flush: "Failed to flush <p>" when one
// thread does all, "flush <p>" for a large file beside the writer threads.
constexpr char kFullDiskChild[] = "TARNBECK_BUNDLE_FULL_DISK_CHILD";

TEST(BundleUnpackRules, AFullDiskFailsTheFlushOfTheBufferedFile) {
  if (std::getenv(kFullDiskChild) == nullptr) {
    testkit::rerun_in_private_mount_namespace(
        kFullDiskChild, "BundleUnpackRules.AFullDiskFailsTheFlushOfTheBufferedFile");
    return;
  }
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t free_bytes;  // left on the 16 MiB volume
    std::vector<File> files;
    std::uint64_t writers;
    std::string error;  // before the file's path
  };
  const std::vector<Case> cases = {
      {"one thread, a small file on a full disk",
       0,
       {{"small", "0123456789"}},
       1,
       "[disk_full] Failed to flush "},
      {"a large file whose last bytes find no room",
       8 * kMiB,
       {{"large", pattern(kWriterJobLimit + 100, 4)}, {"empty", ""}},
       4,
       "[disk_full] flush "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path volume = dir / "volume";
    fs::create_directories(volume);
    const std::string mount = "mount -t tmpfs -o size=16m tmpfs '" + volume.string() + "' 2>&1";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << mount;
    write_text(volume / "filler", std::string(16 * kMiB - c.free_bytes, 'x'));
    const std::string manifest = make_bundle(dir / "bundle", c.files);
    const fs::path dest = volume / "dest";
    fs::create_directories(dest);
    Result<std::uint64_t> n = unpack_bundle(dir / "bundle", dest, manifest, c.writers);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message.starts_with(c.error + (dest / c.files[0].path).string() + ": "))
        << n.error().message;
    EXPECT_TRUE(listing(dest).empty());
    (void)std::system(("umount '" + volume.string() + "'").c_str());
  }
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
