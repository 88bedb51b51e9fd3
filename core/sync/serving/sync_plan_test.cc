#include "core/sync/serving/sync_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnbeck::sync {
namespace {

using K = PlanKind;
using R = ConflictResolution;

protocols::FileMetadata f(std::string path, std::int64_t mtime, std::string hash,
                          std::uint64_t size = 10) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.size = size;
  m.mtime = mtime;
  m.content_hash = std::move(hash);
  return m;
}

protocols::FileMetadata d(std::string path) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.is_dir = true;
  return m;
}

protocols::FileMetadata ns(protocols::FileMetadata m, std::int64_t nanos) {
  m.mtime_ns = m.mtime * 1'000'000'000 + nanos;
  return m;
}

protocols::FileMetadata within_second(protocols::FileMetadata m) {
  m.mtime_changed_within_second = true;
  return m;
}

SyncSnapshot snap(std::vector<protocols::FileMetadata> files, std::vector<std::string> dirs = {}) {
  SyncSnapshot s = new_sync_snapshot("p");
  for (const auto& m : files) {
    FileSyncState st;
    st.size = m.size;
    st.mtime = m.mtime;
    st.content_hash = m.content_hash;
    s.files[m.path] = st;
  }
  s.dirs = std::move(dirs);
  return s;
}

// A plan as text, one action a line in plan order: "CopyToTarget a", "Conflict a
// EditWinsOverDelete".
std::vector<std::string> shown(const std::vector<SyncPlanAction>& plan) {
  static constexpr const char* kNames[] = {
      "CopyToTarget",      "CopyToSource",      "DeleteOnTarget", "DeleteOnSource",
      "CreateDirOnTarget", "CreateDirOnSource", "Conflict"};
  std::vector<std::string> out;
  for (const auto& a : plan) {
    std::string line = std::string(kNames[static_cast<int>(a.kind)]) + " " + a.path;
    if (a.kind == K::kConflict) line += " " + std::string(to_string(a.resolution));
    out.push_back(line);
  }
  return out;
}

TEST(PlanBidirectional, Table) {
  const auto a = f("a", 100, "h");
  const auto a_edit = f("a", 200, "h2");
  const auto big = f("big", 100, "h", 65537);
  const auto big_newer = f("big", 101, "h", 65537);
  struct Case {
    const char* name;
    Manifest source, target;
    SyncSnapshot base;
    bool deletes;
    bool source_wins_ties;
    std::vector<std::string> expected;
  } cases[] = {
      {"identical sides", {a, d("x")}, {a, d("x")}, snap({a_edit}), true, true, {}},
      {"new on source", {a}, {}, snap({}), false, true, {"CopyToTarget a"}},
      {"new on target", {}, {a}, snap({}), true, true, {"CopyToSource a"}},
      {"deleted on target, unchanged", {a}, {}, snap({a}), true, true, {"DeleteOnSource a"}},
      {"deleted on target, no deletes", {a}, {}, snap({a}), false, true, {}},
      {"deleted on target, edited on source",
       {a_edit},
       {},
       snap({a}),
       true,
       true,
       {"CopyToTarget a", "Conflict a EditWinsOverDelete"}},
      {"deleted on source, edited on target",
       {},
       {a_edit},
       snap({a}),
       true,
       true,
       {"CopyToSource a", "Conflict a EditWinsOverDelete"}},
      {"only target changed", {a}, {a_edit}, snap({a}), true, true, {"CopyToSource a"}},
      {"only source changed", {a_edit}, {a}, snap({a}), true, true, {"CopyToTarget a"}},
      {"both changed, target newer",
       {f("a", 150, "s")},
       {a_edit},
       snap({a}),
       true,
       true,
       {"CopyToSource a", "Conflict a TargetWinsLWW"}},
      {"equal times, source wins tie",
       {f("a", 150, "s")},
       {f("a", 150, "t")},
       snap({}),
       true,
       true,
       {"CopyToTarget a", "Conflict a SourceWinsLWW"}},
      {"equal times, target wins tie",
       {f("a", 150, "s")},
       {f("a", 150, "t")},
       snap({}),
       true,
       false,
       {"CopyToSource a", "Conflict a TargetWinsLWW"}},
      {"nanoseconds decide",
       {ns(f("a", 150, "s"), 9)},
       {ns(f("a", 150, "t"), 8)},
       snap({}),
       true,
       false,
       {"CopyToTarget a", "Conflict a SourceWinsLWW"}},
      {"one side without nanoseconds: seconds tie",
       {ns(f("a", 150, "s"), 9)},
       {f("a", 150, "t")},
       snap({}),
       true,
       false,
       {"CopyToSource a", "Conflict a TargetWinsLWW"}},
      {"same content, other time, unknown path: no note",
       {f("a", 150, "h")},
       {f("a", 160, "h")},
       snap({}),
       true,
       true,
       {"CopyToSource a"}},
      {"same fingerprint of a large listed file: noted",
       {big},
       {big_newer},
       snap({f("big", 90, "old", 65537)}),
       true,
       true,
       {"CopyToSource big", "Conflict big TargetWinsLWW"}},
      {"changed within the second is never the same file",
       {within_second(a)},
       {a},
       snap({}),
       true,
       true,
       {"CopyToTarget a"}},
      {"directory against file: nothing", {d("a")}, {a}, snap({}), true, true, {}},
      {"file against directory: nothing", {a}, {d("a")}, snap({}), true, true, {}},
      {"new directory on source", {d("x")}, {}, snap({}), true, true, {"CreateDirOnTarget x"}},
      {"directory deleted on source",
       {},
       {d("x")},
       snap({}, {"x"}),
       true,
       true,
       {"DeleteOnTarget x"}},
      {"directory only on target, listed, no deletes",
       {},
       {d("x")},
       snap({}, {"x"}),
       false,
       true,
       {}},
      {"deleted on both sides", {}, {}, snap({a}, {"x"}), true, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(plan_bidirectional(c.source, c.target, c.base, c.deletes, c.source_wins_ties)),
              c.expected)
        << c.name;
  }
}

TEST(PlanBidirectional, EmptySourceWithDeletesDeletesUnchangedAndKeepsEdits) {
  const auto a = f("a", 100, "h");
  const auto b = f("b", 100, "h");
  auto plan = shown(plan_bidirectional({}, {a, f("b", 300, "x")}, snap({a, b}), true, true));
  std::sort(plan.begin(), plan.end());
  EXPECT_EQ(plan, (std::vector<std::string>{"Conflict b EditWinsOverDelete", "CopyToSource b",
                                            "DeleteOnTarget a"}));
}

TEST(PlanOneWay, Table) {
  const auto a = f("a", 100, "h");
  struct Case {
    const char* name;
    Manifest from, to;
    SyncSnapshot base;
    bool deletes;
    std::vector<std::string> expected;
  } cases[] = {
      {"same file", {a}, {a}, snap({}), true, {}},
      {"changed", {f("a", 101, "h")}, {a}, snap({}), true, {"CopyToTarget a"}},
      {"new dir", {d("x")}, {}, snap({}), true, {"CreateDirOnTarget x"}},
      {"dir exists as anything", {d("x")}, {f("x", 1, "h")}, snap({}), true, {}},
      {"delete even when the to side changed",
       {},
       {f("a", 300, "z")},
       snap({a}),
       true,
       {"DeleteOnTarget a"}},
      {"no deletes asked", {}, {a}, snap({a}), false, {}},
      {"empty base deletes nothing", {}, {a}, snap({}), true, {}},
      {"snapshot dirs not consulted", {}, {d("x")}, snap({}, {"x"}), true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(plan_one_way(c.from, c.to, c.base, c.deletes)), c.expected) << c.name;
  }
}

TEST(PlanPreChecks, PathTypesAndLegacyEqualTimes) {
  EXPECT_EQ(find_path_type_conflicts({d("a"), d("a"), f("b", 1, "h"), f("c", 1, "h")},
                                     {f("a", 1, "h"), d("b"), f("c", 2, "h")}),
            (std::vector<PathTypeConflict>{{"a", true, false}, {"b", false, true}}));
  EXPECT_EQ(find_path_type_conflicts({d("a"), d("b")}, {f("a", 1, "h"), f("b", 1, "h")}, 1).size(),
            1u);
  EXPECT_TRUE(find_path_type_conflicts({d("a")}, {}).empty());

  const auto s = f("a", 100, "s");
  const auto t = f("a", 100, "t");
  const auto base = f("a", 50, "b");
  EXPECT_EQ(find_legacy_equal_timestamp_conflicts({s}, {t}, snap({base}), false),
            std::vector<std::string>{"a"});
  EXPECT_TRUE(find_legacy_equal_timestamp_conflicts({s}, {t}, snap({base}), true).empty());
  EXPECT_TRUE(find_legacy_equal_timestamp_conflicts({s}, {t}, snap({t}), false).empty());
  EXPECT_TRUE(
      find_legacy_equal_timestamp_conflicts({s}, {f("a", 101, "t")}, snap({}), false).empty());
  EXPECT_TRUE(find_legacy_equal_timestamp_conflicts({s}, {s}, snap({}), false).empty());
  EXPECT_TRUE(has_high_res_times({s, ns(f("b", 1, "h"), 0)}));
  EXPECT_FALSE(has_high_res_times({s}));
}

TEST(PlanCollectors, KeepPlanOrderPerKind) {
  const std::vector<SyncPlanAction> plan = {
      {K::kCopyToTarget, "b", R::kSourceWinsLWW},
      {K::kConflict, "b", R::kSourceWinsLWW},
      {K::kCopyToTarget, "a", R::kSourceWinsLWW},
      {K::kDeleteOnSource, "c", R::kSourceWinsLWW},
  };
  EXPECT_EQ(plan_paths(plan, K::kCopyToTarget), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(plan_paths(plan, K::kDeleteOnSource), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(plan_paths(plan, K::kCreateDirOnSource).empty());
  EXPECT_EQ(plan_conflicts(plan),
            (std::vector<std::pair<std::string, R>>{{"b", R::kSourceWinsLWW}}));

  // Each named collector takes its own kind only.
  const std::vector<SyncPlanAction> every_kind = {
      {K::kCopyToTarget, "ct", R::kSourceWinsLWW},
      {K::kCopyToSource, "cs", R::kSourceWinsLWW},
      {K::kDeleteOnTarget, "dt", R::kSourceWinsLWW},
      {K::kDeleteOnSource, "ds", R::kSourceWinsLWW},
      {K::kCreateDirOnTarget, "mt", R::kSourceWinsLWW},
      {K::kCreateDirOnSource, "ms", R::kSourceWinsLWW},
      {K::kConflict, "ct", R::kTargetWinsLWW},
      {K::kCopyToTarget, "ct2", R::kSourceWinsLWW},
  };
  using Collector = std::vector<std::string> (*)(const std::vector<SyncPlanAction>&);
  const std::vector<std::pair<Collector, std::vector<std::string>>> cases = {
      {copy_to_target_paths, {"ct", "ct2"}}, {copy_to_source_paths, {"cs"}},
      {delete_on_target_paths, {"dt"}},      {delete_on_source_paths, {"ds"}},
      {create_dir_on_target_paths, {"mt"}},  {create_dir_on_source_paths, {"ms"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first(every_kind), cases[i].second) << "collector " << i;
  }
}

}  // namespace
}  // namespace tarnbeck::sync
