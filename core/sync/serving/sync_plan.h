// OVERVIEW: the folder-sync plan: what must move where when a peer asks this endpoint to bring a
// folder pair in step. Pure functions over two manifests (the requester's, called the source,
// and this endpoint's scan of its share, the target) and the requester's base (its snapshot);
// no state, no input or output, no failure.
//
// Paths are matched exactly, byte for byte. The comparison tests are those of
// core/sync/files/manifest_compare.h. Path-type conflicts (a file on one side, a directory on
// the other) must be removed from both manifests before planning; the two plans then produce:
//  - plan_bidirectional: copies and deletes both ways, with a Conflict note after the copy it
//    explains (last writer wins; an edit wins over a delete);
//  - plan_one_way: copies, directory creations and deletes towards the to side only.
// The plan's order carries no meaning beyond the grouping by kind and each Conflict following
// its copy.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/sync_snapshot.h"

namespace tarnbeck::sync {

enum class ConflictResolution : std::uint8_t {
  kSourceWinsLWW,
  kTargetWinsLWW,
  kEditWinsOverDelete
};
// "SourceWinsLWW", "TargetWinsLWW", "EditWinsOverDelete".
std::string_view to_string(ConflictResolution r);

enum class PlanKind : std::uint8_t {
  kCopyToTarget,
  kCopyToSource,
  kDeleteOnTarget,
  kDeleteOnSource,
  kCreateDirOnTarget,
  kCreateDirOnSource,
  kConflict,
};

struct SyncPlanAction {
  PlanKind kind = PlanKind::kCopyToTarget;
  std::string path;
  ConflictResolution resolution = ConflictResolution::kSourceWinsLWW;  // kConflict only
  bool operator==(const SyncPlanAction&) const = default;
};

struct PathTypeConflict {
  std::string path;
  bool source_is_dir = false;
  bool target_is_dir = false;
  bool operator==(const PathTypeConflict&) const = default;
};

using Manifest = std::vector<protocols::FileMetadata>;
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Source paths that the target holds as the other type, each once, at most |limit|.
std::vector<PathTypeConflict> find_path_type_conflicts(const Manifest& source,
                                                       const Manifest& target,
                                                       std::uint64_t limit = kNoLimit);

// For a peer without sub-second times: files on both sides that differ but carry equal times,
// where neither side is unchanged since the base, so last-writer-wins cannot choose. Empty when
// |source_has_high_res_times|.
std::vector<std::string> find_legacy_equal_timestamp_conflicts(const Manifest& source,
                                                               const Manifest& target,
                                                               const SyncSnapshot& snapshot,
                                                               bool source_has_high_res_times,
                                                               std::uint64_t limit = kNoLimit);
// True when one source entry carries a nanosecond time or mtime_changed_within_second.
bool has_high_res_times(const Manifest& source);

std::vector<SyncPlanAction> plan_bidirectional(const Manifest& source, const Manifest& target,
                                               const SyncSnapshot& snapshot, bool propagate_deletes,
                                               bool source_wins_ties);
std::vector<SyncPlanAction> plan_one_way(const Manifest& from, const Manifest& to,
                                         const SyncSnapshot& snapshot, bool propagate_deletes);

// The paths of one kind, in plan order.
std::vector<std::string> plan_paths(const std::vector<SyncPlanAction>& plan, PlanKind kind);
inline std::vector<std::string> copy_to_target_paths(const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kCopyToTarget);
}
inline std::vector<std::string> copy_to_source_paths(const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kCopyToSource);
}
inline std::vector<std::string> delete_on_target_paths(const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kDeleteOnTarget);
}
inline std::vector<std::string> delete_on_source_paths(const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kDeleteOnSource);
}
inline std::vector<std::string> create_dir_on_target_paths(
    const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kCreateDirOnTarget);
}
inline std::vector<std::string> create_dir_on_source_paths(
    const std::vector<SyncPlanAction>& plan) {
  return plan_paths(plan, PlanKind::kCreateDirOnSource);
}
std::vector<std::pair<std::string, ConflictResolution>> plan_conflicts(
    const std::vector<SyncPlanAction>& plan);

}  // namespace tarnbeck::sync
