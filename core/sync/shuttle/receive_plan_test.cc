/*
 * Checks the manifest comparison, the type conflicts, the chunk tables and the directory rules on
 * small manifests built in memory. The helpers can leave chunk sizes and flags shorter than the
 * chunk list, which the pairing cases depend on. Expected lists also fix the order of results, not
 * just their contents.
 */
#include "core/sync/shuttle/receive_plan.h"

#include <gtest/gtest.h>

namespace tarnbeck::shuttle {
namespace {

CasFile file(std::uint64_t size, std::int64_t mtime, std::vector<std::string> chunks,
             std::vector<std::uint64_t> sizes = {}, std::vector<bool> zstd = {}) {
  CasFile f;
  f.size = size;
  f.mtime_ms = mtime;
  f.chunks = std::move(chunks);
  f.chunk_sizes = std::move(sizes);
  f.chunk_zstd = std::move(zstd);
  return f;
}
CasFile dir() {
  CasFile f;
  f.is_dir = true;
  return f;
}

TEST(ReceivePlanTest, DiffSortsEntriesIntoAddedModifiedDeletedAndUnchanged) {
  CasManifest source;
  source.files["a/"] = dir();
  source.files["same.txt"] = file(3, 100, {"c1"}, {3});
  source.files["touched.txt"] = file(3, 200, {"c1"});
  // Only the chunk size and the compression flag differ from the local entry, so this one has to
  // count as unchanged.
  source.files["meta_only.txt"] = file(3, 100, {"c1"}, {3}, {true});
  source.files["new.txt"] = file(1, 1, {"c2"});
  CasManifest local;
  local.files["a"] = dir();
  local.files["same.txt"] = file(3, 100, {"c1"});
  local.files["touched.txt"] = file(3, 100, {"c1"});
  local.files["meta_only.txt"] = file(3, 100, {"c1"}, {9}, {false});
  local.files["only_here.txt"] = file(1, 1, {"c3"});
  const ManifestDiff diff = diff_manifests(source, local);
  // "a/" and "a" are different entries; chunk sizes and flags are not compared.
  EXPECT_EQ(diff.added, (std::vector<std::string>{"a/", "new.txt"}));
  // Its mtime_ms is 200 against 100; size and chunks agree.
  EXPECT_EQ(diff.modified, (std::vector<std::string>{"touched.txt"}));
  EXPECT_EQ(diff.deleted, (std::vector<std::string>{"a", "only_here.txt"}));
  EXPECT_EQ(diff.unchanged, 2u);
  // All five entries match themselves, the directory included.
  EXPECT_EQ(diff_manifests(source, source), (ManifestDiff{{}, {}, {}, 5}));
  EXPECT_TRUE(diff_manifests(source, CasManifest{}).deleted.empty());
  // a/ against a is the same kind, so no conflict.
  EXPECT_TRUE(path_type_conflicts(source, local, 5).empty());
}

TEST(ReceivePlanTest, TypeConflictsReportTheFirstFiveSorted) {
  CasManifest source, local;
  // Names go in from "g" down to "a", yet the expected five are the lowest ones: the cut relies on
  // the manifest iterating in key order, not insertion order.
  for (const char* name : {"g", "f", "e", "d", "c", "b", "a"}) {
    source.files[std::string(name) + "/"] = dir();
    local.files[name] = file(1, 1, {"x"});
  }
  source.files["docs/"] = dir();
  local.files["docs"] = file(1, 1, {"x"});
  EXPECT_EQ(path_type_conflicts(source, local, 5),
            (std::vector<std::string>{"a", "b", "c", "d", "docs"}));
}

TEST(ReceivePlanTest, ChunkTablesCountUsesSizesAndCompression) {
  CasManifest source;
  // Two uses of one chunk but a single flag, so the second use has no partner in the flag list.
  source.files["a.txt"] = file(6, 1, {"k", "k"}, {3, 3}, {true});
  source.files["b.txt"] = file(3, 1, {"k"}, {3});
  source.files["c.txt"] = file(3, 1, {"m"}, {4});
  source.files["same.txt"] = file(3, 1, {"u"}, {3}, {true});
  source.files["d/"] = dir();
  CasManifest local;
  local.files["c.txt"] = file(3, 2, {"m"});
  // An identical entry on both sides keeps "u" out of the use counts, while the two whole-source
  // tables still list it.
  local.files["same.txt"] = source.files["same.txt"];
  const ManifestDiff diff = diff_manifests(source, local);
  const auto uses = chunk_use_counts(source, diff);
  // "k" is used twice by a.txt and once by b.txt; "m" counts through c.txt, which is modified by
  // its time.
  EXPECT_EQ(uses, (std::map<std::string, std::uint64_t>{{"k", 3}, {"m", 1}}));
  EXPECT_EQ(chunk_size_map(source),
            (std::map<std::string, std::uint64_t>{{"k", 3}, {"m", 4}, {"u", 3}}));
  // The unpaired second "k" of a.txt counts as not compressed, but the first pairs.
  EXPECT_EQ(compressed_chunk_ids(source), (std::set<std::string>{"k", "u"}));
  // "m" has a single use and "zz" is not in the table, so both go.
  EXPECT_EQ(repeated_chunk_ids({"m", "k", "zz"}, uses), (std::vector<std::string>{"k"}));
}

TEST(ReceivePlanTest, DirectoryTestsAndDepthOrder) {
  CasManifest m;
  // Both entries contradict their spelling: a directory without a slash and a file with one.
  m.files["x"] = dir();
  m.files["f/"] = file(1, 1, {});
  EXPECT_TRUE(manifest_is_dir(m, "x"));
  EXPECT_FALSE(manifest_is_dir(m, "f/"));
  EXPECT_TRUE(manifest_is_dir(m, "y/"));
  EXPECT_FALSE(manifest_is_dir(m, "y"));
  std::vector<std::string> paths{"a/b/c.txt", "z", "a", "a/b"};
  sort_entries_by_depth(paths);
  // "z" stays before "a" because both have no '/' and the sort is stable; names are not compared.
  EXPECT_EQ(paths, (std::vector<std::string>{"z", "a", "a/b", "a/b/c.txt"}));
}

}  // namespace
}  // namespace tarnbeck::shuttle
