#include "core/sync/serving/sync_plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/sync/files/folder_scan.h"
#include "core/sync/files/manifest_compare.h"

namespace tarnbeck::sync {
namespace {

using Index = std::unordered_map<std::string_view, const protocols::FileMetadata*>;

Index index_of(const Manifest& list) {
  Index out;
  out.reserve(list.size());
  for (const auto& m : list) out.emplace(m.path, &m);
  return out;
}

const protocols::FileMetadata* lookup(const Index& index, std::string_view path) {
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

void add(std::vector<SyncPlanAction>& plan, PlanKind kind, std::string_view path) {
  plan.push_back(SyncPlanAction{kind, std::string(path), ConflictResolution::kSourceWinsLWW});
}

void add_conflict(std::vector<SyncPlanAction>& plan, std::string_view path, ConflictResolution r) {
  plan.push_back(SyncPlanAction{PlanKind::kConflict, std::string(path), r});
}

// One side holds |path|, the other not.
void decide_one_sided(std::vector<SyncPlanAction>& plan, std::string_view path,
                      const protocols::FileMetadata& entry, bool on_source, bool listed,
                      bool in_dirs, const SyncSnapshot& snapshot, bool propagate_deletes) {
  const PlanKind copy = on_source ? PlanKind::kCopyToTarget : PlanKind::kCopyToSource;
  const PlanKind del = on_source ? PlanKind::kDeleteOnSource : PlanKind::kDeleteOnTarget;
  const PlanKind mkdir = on_source ? PlanKind::kCreateDirOnTarget : PlanKind::kCreateDirOnSource;
  if (entry.is_dir) {
    if (propagate_deletes && in_dirs) {
      add(plan, del, path);
    } else if (!listed) {
      add(plan, mkdir, path);
    }
    return;
  }
  if (!listed) {
    add(plan, copy, path);
  } else if (propagate_deletes) {
    if (entry_unchanged_since_snapshot(entry, snapshot)) {
      add(plan, del, path);
    } else {
      add(plan, copy, path);
      add_conflict(plan, path, ConflictResolution::kEditWinsOverDelete);
    }
  }
}

void resolve_conflict(std::vector<SyncPlanAction>& plan, std::string_view path,
                      const protocols::FileMetadata& s, const protocols::FileMetadata& t,
                      bool listed_file, bool source_wins_ties) {
  const bool equal_content = s.size == t.size && s.content_hash && t.content_hash &&
                             *s.content_hash == *t.content_hash &&
                             !(listed_file && s.size > kQuickHashWholeLimit);
  const bool note = !equal_content;
  bool source_wins = source_wins_ties;
  if (is_newer(s, t)) {
    source_wins = true;
  } else if (is_newer(t, s)) {
    source_wins = false;
  }
  if (source_wins) {
    add(plan, PlanKind::kCopyToTarget, path);
    if (note) add_conflict(plan, path, ConflictResolution::kSourceWinsLWW);
  } else {
    add(plan, PlanKind::kCopyToSource, path);
    if (note) add_conflict(plan, path, ConflictResolution::kTargetWinsLWW);
  }
}

}  // namespace

std::string_view to_string(ConflictResolution r) {
  switch (r) {
    case ConflictResolution::kSourceWinsLWW:
      return "SourceWinsLWW";
    case ConflictResolution::kTargetWinsLWW:
      return "TargetWinsLWW";
    case ConflictResolution::kEditWinsOverDelete:
      return "EditWinsOverDelete";
  }
  return "SourceWinsLWW";
}

std::vector<PathTypeConflict> find_path_type_conflicts(const Manifest& source,
                                                       const Manifest& target,
                                                       std::uint64_t limit) {
  std::vector<PathTypeConflict> out;
  if (limit == 0 || target.empty()) return out;
  const Index t = index_of(target);
  std::unordered_set<std::string_view> reported;
  for (const auto& s : source) {
    const protocols::FileMetadata* other = lookup(t, s.path);
    if (other == nullptr || other->is_dir == s.is_dir) continue;
    if (!reported.insert(s.path).second) continue;
    out.push_back(PathTypeConflict{s.path, s.is_dir, other->is_dir});
    if (out.size() >= limit) break;
  }
  return out;
}

bool has_high_res_times(const Manifest& source) {
  return std::any_of(source.begin(), source.end(), [](const protocols::FileMetadata& m) {
    return m.mtime_ns.has_value() || m.mtime_changed_within_second;
  });
}

std::vector<std::string> find_legacy_equal_timestamp_conflicts(const Manifest& source,
                                                               const Manifest& target,
                                                               const SyncSnapshot& snapshot,
                                                               bool source_has_high_res_times,
                                                               std::uint64_t limit) {
  std::vector<std::string> out;
  if (source_has_high_res_times || limit == 0) return out;
  const Index t = index_of(target);
  for (const auto& s : source) {
    const protocols::FileMetadata* other = lookup(t, s.path);
    if (other == nullptr || s.is_dir || other->is_dir) continue;
    if (same_file(s, *other) || !times_equal(s, *other)) continue;
    if (snapshot.files.contains(s.path) && (entry_unchanged_since_snapshot(s, snapshot) ||
                                            entry_unchanged_since_snapshot(*other, snapshot))) {
      continue;
    }
    out.push_back(s.path);
    if (out.size() >= limit) break;
  }
  return out;
}

std::vector<SyncPlanAction> plan_bidirectional(const Manifest& source, const Manifest& target,
                                               const SyncSnapshot& snapshot, bool propagate_deletes,
                                               bool source_wins_ties) {
  const Index s_index = index_of(source);
  const Index t_index = index_of(target);
  const std::unordered_set<std::string_view> snapshot_dirs(snapshot.dirs.begin(),
                                                           snapshot.dirs.end());
  std::vector<std::string_view> paths;
  std::unordered_set<std::string_view> seen;
  auto collect = [&](std::string_view p) {
    if (seen.insert(p).second) paths.push_back(p);
  };
  for (const auto& m : source) collect(m.path);
  for (const auto& m : target) collect(m.path);
  for (const auto& [p, state] : snapshot.files) collect(p);
  for (const auto& p : snapshot.dirs) collect(p);

  std::vector<SyncPlanAction> plan;
  for (std::string_view path : paths) {
    const protocols::FileMetadata* s = lookup(s_index, path);
    const protocols::FileMetadata* t = lookup(t_index, path);
    const bool in_dirs = snapshot_dirs.contains(path);
    const bool listed_file = snapshot.files.find(std::string(path)) != snapshot.files.end();
    const bool listed = listed_file || in_dirs;
    if (s == nullptr && t == nullptr) continue;
    if (t == nullptr) {
      decide_one_sided(plan, path, *s, true, listed, in_dirs, snapshot, propagate_deletes);
      continue;
    }
    if (s == nullptr) {
      decide_one_sided(plan, path, *t, false, listed, in_dirs, snapshot, propagate_deletes);
      continue;
    }
    if (s->is_dir || t->is_dir) continue;
    if (same_file(*s, *t)) continue;
    if (listed) {
      const bool s_same = entry_unchanged_since_snapshot(*s, snapshot);
      const bool t_same = entry_unchanged_since_snapshot(*t, snapshot);
      if (s_same && t_same) continue;
      if (s_same) {
        add(plan, PlanKind::kCopyToSource, path);
        continue;
      }
      if (t_same) {
        add(plan, PlanKind::kCopyToTarget, path);
        continue;
      }
    }
    resolve_conflict(plan, path, *s, *t, listed_file, source_wins_ties);
  }
  return plan;
}

std::vector<SyncPlanAction> plan_one_way(const Manifest& from, const Manifest& to,
                                         const SyncSnapshot& snapshot, bool propagate_deletes) {
  const Index from_index = index_of(from);
  const Index to_index = index_of(to);
  std::vector<SyncPlanAction> plan;
  for (const auto& m : from) {
    const protocols::FileMetadata* other = lookup(to_index, m.path);
    if (m.is_dir) {
      if (other == nullptr) add(plan, PlanKind::kCreateDirOnTarget, m.path);
      continue;
    }
    if (other != nullptr && same_file(m, *other)) continue;
    add(plan, PlanKind::kCopyToTarget, m.path);
  }
  if (propagate_deletes) {
    for (const auto& [path, state] : snapshot.files) {
      if (lookup(from_index, path) == nullptr && lookup(to_index, path) != nullptr) {
        add(plan, PlanKind::kDeleteOnTarget, path);
      }
    }
  }
  return plan;
}

std::vector<std::string> plan_paths(const std::vector<SyncPlanAction>& plan, PlanKind kind) {
  std::vector<std::string> out;
  for (const auto& a : plan) {
    if (a.kind == kind) out.push_back(a.path);
  }
  return out;
}

std::vector<std::pair<std::string, ConflictResolution>> plan_conflicts(
    const std::vector<SyncPlanAction>& plan) {
  std::vector<std::pair<std::string, ConflictResolution>> out;
  for (const auto& a : plan) {
    if (a.kind == PlanKind::kConflict) out.emplace_back(a.path, a.resolution);
  }
  return out;
}

}  // namespace tarnbeck::sync
