/*
 * Checks the comparison rules on hand-built entries, with no files on disk. The first test runs a
 * table in which a base and two manifests go through compare_manifests, and the resulting list
 * must match exactly, side and proof included. The second test calls the pairwise functions
 * directly and changes one field at a time, so its later expectations depend on the edits made
 * before them.
 */
#include "core/sync/files/manifest_compare.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

// Leaves mtime_ns unset and mtime_changed_within_second false, so a case compares by whole seconds
// unless it sets those fields itself.
protocols::FileMetadata entry(std::string path, std::uint64_t size, std::int64_t mtime,
                              std::optional<std::string> hash) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.size = size;
  m.mtime = mtime;
  m.content_hash = std::move(hash);
  return m;
}

// Copies size, time and fingerprint from the entry, so that same entry counts as unchanged against
// this base until a case alters one of them.
SyncSnapshot base_with(const protocols::FileMetadata& m, std::optional<std::string> strong) {
  SyncSnapshot s = new_sync_snapshot("p");
  FileSyncState st;
  st.size = m.size;
  st.mtime = m.mtime;
  st.content_hash = m.content_hash;
  st.strong_hash = std::move(strong);
  s.files[m.path] = st;
  return s;
}

TEST(CompareManifests, SurvivorsThatNeedAProof) {
  // The two sizes sit on either side of the limit: at 65,536 bytes the fingerprint covers the
  // whole content and nothing is listed, while one byte more needs a check.
  const auto small = entry("f", 65536, 100, "h");
  const auto large = entry("f", 65537, 100, "h");
  const std::string proof(64, 'a');
  struct Case {
    const char* name;
    protocols::FileMetadata base;
    std::optional<std::string> strong;
    std::vector<protocols::FileMetadata> first, second;
    std::vector<DeleteVerification> expected;
  } cases[] = {
      {"small, proven by its fingerprint", small, std::nullopt, {small}, {}, {}},
      {"large on first side", large, proof, {large}, {}, {{"f", proof, 0}}},
      {"large on second side, no proof",
       large,
       std::nullopt,
       {},
       {large},
       {{"f", std::nullopt, 1}}},
      {"small without fingerprint",
       entry("f", 10, 100, std::nullopt),
       std::nullopt,
       {entry("f", 10, 100, std::nullopt)},
       {},
       {{"f", std::nullopt, 0}}},
      {"changed within the second",
       large,
       proof,
       {[&] {
         auto m = large;
         // Size, second and fingerprint still equal the base; the flag alone makes the survivor
         // count as changed, so it is not listed.
         m.mtime_changed_within_second = true;
         return m;
       }()},
       {},
       {}},
      {"one second later", large, proof, {entry("f", 65537, 101, "h")}, {}, {}},
      {"other fingerprint", large, proof, {entry("f", 65537, 100, "x")}, {}, {}},
      {"on both sides", large, proof, {large}, {large}, {}},
      {"on neither side", large, proof, {}, {}, {}},
      {"a directory",
       large,
       proof,
       {[&] {
         auto m = large;
         m.is_dir = true;
         return m;
       }()},
       {},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_manifests(c.first, c.second, base_with(c.base, c.strong)), c.expected)
        << c.name;
  }
  // The survivor is large, but an empty base has no "f" to compare it with, so there is no
  // deletion to verify.
  EXPECT_TRUE(compare_manifests({large}, {}, new_sync_snapshot("p")).empty());
}

TEST(ManifestTests, SameFileUnchangedAndNewer) {
  auto a = entry("f", 5, 100, "h");
  auto b = entry("f", 6, 100, "h");
  EXPECT_TRUE(same_file(a, b));  // both fingerprinted: sizes are not consulted
  b.content_hash.reset();
  EXPECT_FALSE(same_file(a, b));  // one without: sizes decide
  b.size = 5;
  EXPECT_TRUE(same_file(a, b));
  b.mtime_changed_within_second = true;
  EXPECT_FALSE(same_file(a, b));

  EXPECT_FALSE(entry_unchanged_since_snapshot(a, new_sync_snapshot("p")));
  SyncSnapshot dirs_only = new_sync_snapshot("p");
  // A path the base knows only as a directory does not count as a known file.
  dirs_only.dirs = {"f"};
  EXPECT_FALSE(entry_unchanged_since_snapshot(a, dirs_only));
  EXPECT_TRUE(entry_unchanged_since_snapshot(a, base_with(a, std::nullopt)));

  auto x = entry("f", 1, 100, std::nullopt);
  auto y = entry("f", 1, 100, std::nullopt);
  // Both times fall in second 100 and differ by 100 ns, which only the nanosecond comparison can
  // see.
  x.mtime_ns = 100'000'000'200;
  y.mtime_ns = 100'000'000'100;
  EXPECT_TRUE(is_newer(x, y));
  EXPECT_FALSE(times_equal(x, y));
  y.mtime_ns.reset();  // only one side precise: whole seconds decide
  EXPECT_FALSE(is_newer(x, y));
  EXPECT_TRUE(times_equal(x, y));
}

}  // namespace
}  // namespace tarnbeck::sync
