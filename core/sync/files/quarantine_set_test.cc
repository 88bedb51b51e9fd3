/*
 * Pins down how single entries and held-back directories interact: which paths a directory covers,
 * what is listed against what is reported, and which listing wins when a path comes twice. The
 * order of the calls matters in these tests, because a directory held back later hides earlier
 * entries only from the report.
 */
#include "core/sync/files/quarantine_set.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

std::vector<std::string> paths(const std::vector<protocols::QuarantinedPath>& v) {
  std::vector<std::string> out;
  for (const auto& q : v) out.push_back(q.path);
  return out;
}

TEST(QuarantineSet, SubtreesCoverTextualDescendantsOnly) {
  QuarantineSet set;
  EXPECT_FALSE(set.is_quarantined("docs"));
  set.quarantine_subtree("docs", "path_type_conflict", "d");
  struct Case {
    // "docs" is quarantined but has no held-back ancestor, which separates the two functions.
    // "docs2/a.txt" shares only leading letters: its one ancestor is "docs2".
    const char* path;
    bool quarantined;
    bool has_ancestor;
  } cases[] = {
      {"docs", true, false},         {"docs/a.txt", true, true}, {"docs/x/y", true, true},
      {"docs2/a.txt", false, false}, {"doc", false, false},      {"other", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.is_quarantined(c.path), c.quarantined) << c.path;
    EXPECT_EQ(has_quarantined_ancestor(set.subtrees(), c.path), c.has_ancestor) << c.path;
  }
}

TEST(QuarantineSet, ListsOnceAndReportsHeldBackDirectoriesOnce) {
  QuarantineSet set;
  EXPECT_TRUE(set.quarantine_path("docs/a.txt", "name_collision", "x"));
  EXPECT_FALSE(set.quarantine_path("docs/a.txt", "name_collision", "again"));
  set.quarantine_path("keep.txt", "ambiguous_edit_delete", "k");
  set.quarantine_subtree("docs", "path_type_conflict", "dir");
  // Covered now: neither form lists it.
  set.quarantine_unless_covered("docs/b.txt", "name_collision", "b");
  set.quarantine_subtree("docs/sub", "path_type_conflict", "sub");
  // "docs/a.txt" was listed before "docs" was held back, so it stays in the raw list but drops out
  // of the report, leaving two entries.
  EXPECT_EQ(paths(set.entries()), (std::vector<std::string>{"docs/a.txt", "keep.txt", "docs"}));
  EXPECT_EQ(paths(set.take_quarantined()), (std::vector<std::string>{"keep.txt", "docs"}));
  EXPECT_EQ(set.quarantined_root_count(), 2u);
  EXPECT_EQ(set.entries()[0].detail, "x");
}

TEST(QuarantineSet, APathListedSinglyDoesNotBecomeASubtree) {
  QuarantineSet set;
  set.quarantine_path("a", "name_collision", "first");
  set.quarantine_subtree("a", "path_type_conflict", "second");
  // The earlier single listing made quarantine_subtree append nothing, so "a" was not recorded as
  // a subtree.
  EXPECT_FALSE(set.is_quarantined("a/b"));
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(set.entries()[0].code, "name_collision");
}

TEST(QuarantineSet, RetainListed) {
  std::vector<std::string> none;
  retain_listed(none, {"a"});
  EXPECT_TRUE(none.empty());
  std::vector<std::string> texts = {"c", "a", "zz", "b"};
  // "zz" is dropped, and the rest keep the order of the texts, not the sorted order of the set.
  retain_listed(texts, {"a", "b", "c"});
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace tarnbeck::sync
