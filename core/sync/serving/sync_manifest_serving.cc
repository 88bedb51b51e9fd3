/*
 * Answers a peer's manifest with a plan and carries out a peer's delete list, both for one share
 * folder. The manifest brings the requester's listing and last snapshot; a fresh scan gives this
 * endpoint's listing, and a run of checks fills one quarantine set from the two. What that set
 * holds back is erased from both listings before planning. The planned lists are filtered once
 * more, because a conflict backup that fails adds to the set after planning. The order of the
 * steps therefore matters: checks, planning, backups, directory creation, final filter, then
 * signatures and sizes for what is left.
 */
#include "core/sync/serving/sync_manifest_serving.h"

#include <exception>
#include <map>
#include <string_view>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/sync/files/file_checksum.h"
#include "core/sync/files/file_signature.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/manifest_compare.h"
#include "core/sync/files/quarantine_set.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_path.h"
#include "core/sync/serving/sync_deletes.h"
#include "core/sync/serving/sync_plan.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAmbiguousEqualTimestamp =
    "Both copies changed at the same timestamp and the peer manifest lacks high-resolution "
    "metadata, so the two endpoints could pick different winners. Upgrade both endpoints, or "
    "modify one copy, then sync again.";
// Reported under the same "ambiguous_edit_delete" code as kAmbiguousEditDelete, so the text is
// what tells a proven edit from a survivor that could not be proven unchanged.
constexpr std::string_view kEditKeptOverDelete =
    "Changed on one endpoint and deleted on the other since the last sync; the changed copy was "
    "kept and restored to both endpoints. Delete it on both endpoints if deletion is intended.";
constexpr std::string_view kAmbiguousEditDelete =
    "The last snapshot only has a sampling fingerprint, so the surviving copy cannot be proven "
    "unchanged and the deletion was not propagated — the surviving copy is restored to both "
    "endpoints instead. Delete it on both endpoints if deletion is intended.";

protocols::FolderSyncResponse failure(std::string text) {
  return protocols::folder_sync_error_response(std::move(text));
}

// Rebuilds the requester's snapshot from the flat list in the manifest, keyed by path for lookups
// and for the later erase. A path listed twice keeps its last entry, because the assignment
// overwrites the earlier one.
SyncSnapshot snapshot_of(const protocols::SyncManifest& m) {
  SyncSnapshot s = new_sync_snapshot(m.sync_pair_id);
  for (const protocols::SnapshotFileState& f : m.snapshot_files) {
    FileSyncState st;
    st.size = f.size;
    st.mtime = f.mtime;
    st.synced_at = f.synced_at;
    st.content_hash = f.content_hash;
    st.strong_hash = f.strong_hash;
    s.files[f.path] = std::move(st);
  }
  s.dirs = m.snapshot_dirs;
  return s;
}

constexpr std::size_t kMaxSignatures = 50;
constexpr std::size_t kSignatureByteBudget = 52'428'800;
// Both ends of the source range are inclusive: a file of exactly 1'048'576 bytes qualifies, one of
// 1'048'575 does not.
constexpr std::uint64_t kSignatureMinSource = 1'048'576;
constexpr std::uint64_t kSignatureMaxSource = 67'108'864;
constexpr std::uint64_t kSignatureMaxLocal = 268'435'456;

// Signatures of this endpoint's copies of the files the requester will send, so that it can send
// deltas: only files of 1 to 64 MiB on the requester's side whose copy here is at most 256 MiB
// and not far smaller; at most 50, and at most 50 MiB of signature text.
std::map<std::string, std::string> delta_signatures(
    const fs::path& root, const std::vector<std::string>& files_needed,
    const std::vector<protocols::FileMetadata>& source,
    const std::vector<protocols::FileMetadata>& target) {
  // The keys are views into the path strings of the two vectors, so neither vector may change
  // while the maps are in use. For a repeated path, emplace keeps the first entry.
  std::map<std::string_view, const protocols::FileMetadata*> theirs;
  for (const auto& e : source) theirs.emplace(e.path, &e);
  std::map<std::string_view, const protocols::FileMetadata*> ours;
  for (const auto& e : target) ours.emplace(e.path, &e);
  std::map<std::string, std::string> out;
  std::size_t total = 0;
  for (const std::string& path : files_needed) {
    // Tested before any hashing, so reaching either limit costs no further file reads. Files left
    // over stay in the plan's needed list, just without a signature.
    if (out.size() >= kMaxSignatures || total >= kSignatureByteBudget) break;
    auto mine = ours.find(path);
    auto sent = theirs.find(path);
    // A delta needs a file here to build on, so a path that is new to this endpoint or is a
    // directory here is passed over.
    if (mine == ours.end() || mine->second->is_dir || sent == theirs.end()) continue;
    const std::uint64_t source_size = sent->second->size;
    const std::uint64_t local_size = mine->second->size;
    if (source_size < kSignatureMinSource || source_size > kSignatureMaxSource) continue;
    if (local_size > kSignatureMaxLocal) continue;
    // A source of 1.5 MiB over a 1 MiB copy gives 1.5 and goes on; 2 MiB over 1 MiB gives 2.0 and
    // is skipped. The zero test keeps the division from running on an empty copy.
    if (local_size != 0 &&
        static_cast<double>(source_size) / static_cast<double>(local_size) > 1.7) {
      continue;
    }
    Result<fs::path> local = resolve_local_sync_path(root, path);
    if (!local) continue;
    // A Result needs some value before the try block; this error is replaced when the computation
    // returns.
    Result<std::string> signature = Error(Errc::kInternal, "no signature");
    // A throw or an error result costs this one file its signature. The loop goes on and the
    // request still succeeds.
    try {
      blocking_job_fault_point("sync signature");
      signature = delta_signature_of_file(*local, kSyncSignatureBlock);
    } catch (...) {
      EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Signature task panicked for {}: {}", path,
                  blocking_job_failure_text(std::current_exception()));
      continue;
    }
    if (!signature) {
      EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Failed to compute signature for {}: {}", path,
                  signature.error().message);
      continue;
    }
    // The size is added before the limit is tested, so the signature that crosses the budget is
    // computed but not stored. With 45 MiB collected, one of 10 MiB ends the loop and the stored
    // total stays at 45 MiB.
    total += signature->size();
    if (total > kSignatureByteBudget) {
      EP_LOG_INFO(kSyncLogTarget, "[FolderSync] Signature byte budget exceeded, stopping");
      break;
    }
    EP_LOG_INFO(kSyncLogTarget,
                "[FolderSync] Computed rsync signature for {} (local={}, source={}, block={})",
                path, local_size, source_size, kSyncSignatureBlock);
    out.emplace(path, std::move(*signature));
  }
  return out;
}

void drop_held_back(std::vector<std::string>& paths, const QuarantineSet& q) {
  std::erase_if(paths, [&](const std::string& p) { return q.is_quarantined(p); });
}

// Creates each directory beneath |root| (missing parents too) without following any link.
void create_needed_dirs(const fs::path& root, const std::vector<std::string>& dirs) {
  // Opened once for the whole list. If it fails, the loop still runs and logs that same error for
  // each valid directory instead of failing the request.
  Result<platform::ConfinedDir> top = platform::ConfinedDir::open(root);
  for (const std::string& dir : dirs) {
    // A path that does not split into valid parts is logged and skipped, so one bad entry does not
    // stop the others.
    Result<SplitSyncPath> split = split_sync_path(dir);
    if (!split) {
      EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Invalid dir path {}: {}", dir,
                  split.error().message);
      continue;
    }
    // A top-level directory has an empty parent and is used by name alone; "made/deeper" is joined
    // again from "made" and "deeper".
    const fs::path relative =
        split->parent.empty() ? fs::path(split->name) : fs::path(split->parent) / split->name;
    Result<platform::ConfinedDir> made =
        top ? top->open_or_make_dir(relative, 0777) : Result<platform::ConfinedDir>(top.error());
    // A failure is logged and nothing more: the path stays in the plan's dirs_needed, so that list
    // does not prove the directory exists.
    if (!made) {
      EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Failed to create dir {}: {}", dir,
                  made.error().message);
    }
  }
}

}  // namespace

protocols::FolderSyncResponse serve_sync_manifest(
    const fs::path& root, const fs::path& state_dir, const protocols::SyncManifest& m,
    std::shared_ptr<const platform::AccountAccess> reader) {
  EP_LOG_INFO(kSyncLogTarget, "[FolderSync] v2 SyncManifest for pair {}: {} files, direction={}",
              m.sync_pair_id, m.files.size(), m.direction);
  const bool bidirectional = m.direction == "bidirectional";
  const bool pull = m.direction == "pull";
  SyncSnapshot snapshot = snapshot_of(m);

  // The scan runs under the id of the pair's reverse leg. A failed scan ends the request here,
  // before any backup or directory is made, while errors on single entries come back in
  // scan->errors and only restrict deletions below.
  Result<ScanResult> scan =
      scan_leg_source(state_dir, reverse_leg_id(m.sync_pair_id), root, std::move(reader));
  if (!scan) {
    EP_LOG_ERROR(kSyncLogTarget, "[FolderSync] Failed to scan target share: {}",
                 scan.error().message);
    return failure("Failed to scan target: " + scan.error().message);
  }
  // A copy, because the manifest is const and held-back entries are erased from this listing
  // later.
  Manifest source = m.files;
  Manifest target = std::move(scan->files);

  QuarantineSet q;
  for (const PathTypeConflict& c : find_path_type_conflicts(source, target)) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] quarantined path type conflict: '{}'", c.path);
    // Holds back everything beneath the path as well, since the children of a directory cannot be
    // merged into a file. These conflicts go in first, which puts them first in the report.
    q.quarantine_subtree(
        c.path, "path_type_conflict",
        fmt::format("This path is a {} on the sending endpoint and a {} here, so the two cannot "
                    "be merged. Rename or remove one side, then sync again.",
                    c.source_is_dir ? "directory" : "file",
                    c.target_is_dir ? "directory" : "file"));
  }
  if (bidirectional) {
    for (const std::string& p : find_legacy_equal_timestamp_conflicts(source, target, snapshot,
                                                                      has_high_res_times(source))) {
      EP_LOG_WARN(kSyncLogTarget,
                  "[FolderSync] quarantined equal-timestamp conflict from legacy peer: '{}'", p);
      q.quarantine_subtree(p, "ambiguous_equal_timestamp", kAmbiguousEqualTimestamp);
    }
  }
  // Names from both sides go into one list, because a collision can pair a name here with one
  // there, such as "docs" and "Docs". A path present on both sides appears twice in it.
  std::vector<std::string> all_paths;
  all_paths.reserve(source.size() + target.size());
  for (const auto& e : source) all_paths.push_back(e.path);
  for (const auto& e : target) all_paths.push_back(e.path);
  for (const CollisionPair& c : find_case_collisions(all_paths)) {
    EP_LOG_WARN(kSyncLogTarget,
                "[FolderSync] quarantined name collision on case-insensitive target: '{}' vs '{}'",
                c.first, c.other);
    const std::string detail = fmt::format(
        "'{}' and '{}' collide on this endpoint's case-insensitive filesystem. Rename one of "
        "them (or remove the duplicate), then sync again.",
        c.first, c.other);
    // Both spellings are held back with the same text, so neither side's version is picked over
    // the other.
    q.quarantine_subtree(c.first, "name_collision", detail);
    q.quarantine_subtree(c.other, "name_collision", detail);
  }

  // A file the scan could not read is missing from the listing and would look deleted. One scan
  // error therefore turns off deletions for the whole round, and the proof step below with them.
  bool deletes_allowed = m.sync_delete && scan->errors.empty();
  if (m.sync_delete && !scan->errors.empty()) {
    EP_LOG_WARN(kSyncLogTarget,
                "[FolderSync] Target scan had {} errors — suppressing deletion propagation this "
                "round",
                scan->errors.size());
  }

  if (bidirectional && deletes_allowed) {
    // Candidates left unproven are held back first, in their order, then the copies here whose
    // full-content proof failed.
    std::vector<std::string> ambiguous;
    std::vector<std::string> unproven;
    for (const DeleteVerification& v : compare_manifests(source, target, snapshot)) {
      // Without a full-content hash in the snapshot there is nothing to compare the survivor with,
      // wherever it is.
      if (!v.strong_hash) {
        ambiguous.push_back(v.path);
      } else if (v.side == 1) {  // the surviving copy is here: prove it
        Result<fs::path> local = resolve_local_sync_path(root, v.path);
        // This initial error remains if hashing throws, so the path falls through to the unproven
        // list.
        Result<std::string> proof = Error(Errc::kInternal, "no proof");
        try {
          blocking_job_fault_point("sync delete proof");
          proof = local ? blake3_file_hex(*local) : Result<std::string>(local.error());
        } catch (...) {
          // A proof that could not be made leaves the deletion unproven, like a read error.
        }
        // The file is hashed now and must match the snapshot's hash exactly; just then does the
        // deletion remain in play for the planner.
        if (proof && *proof == *v.strong_hash) {
          EP_LOG_INFO(kSyncLogTarget,
                      "[FolderSync] delete of '{}' authorized by full-content proof", v.path);
        } else {
          unproven.push_back(v.path);
        }
      } else if (m.verifies_planned_deletes) {
        // The survivor is on the requester's side and cannot be hashed from here, so the delete is
        // planned only if the manifest says the requester verifies planned deletes itself.
        EP_LOG_INFO(kSyncLogTarget,
                    "[FolderSync] planning remote-survivor delete of '{}' for requester-side "
                    "verification",
                    v.path);
      } else {
        ambiguous.push_back(v.path);
      }
    }
    ambiguous.insert(ambiguous.end(), unproven.begin(), unproven.end());
    for (const std::string& p : ambiguous) {
      EP_LOG_WARN(kSyncLogTarget,
                  "[FolderSync] quarantined ambiguous large-file edit-vs-delete: '{}'", p);
      // With its snapshot entry gone, the survivor looks like a new file, so the planner copies it
      // instead of deleting the last copy.
      snapshot.files.erase(p);
      // Unlike quarantine_subtree, quarantine_path names the path in the report without holding it
      // back: the copy is still sent. The test skips paths already held back for another reason.
      if (!q.is_quarantined(p)) q.quarantine_path(p, "ambiguous_edit_delete", kAmbiguousEditDelete);
    }
  }
  if (!q.entries().empty()) {
    EP_LOG_INFO(kSyncLogTarget, "[FolderSync] {} path(s) quarantined — planning the rest",
                q.quarantined_root_count());
  }
  auto held_back = [&](const protocols::FileMetadata& e) { return q.is_quarantined(e.path); };
  // Both listings lose the entry together; dropped from one alone, the path would look deleted or
  // new on that side.
  std::erase_if(source, held_back);
  std::erase_if(target, held_back);

  protocols::SyncPlan plan;
  std::vector<std::string> edits_over_deletes;
  if (pull) {
    // For a pull the roles swap: this share is the planner's source and the requester its target.
    // The "on target" lists are thus work for the requester and go into files_to_delete and
    // dirs_to_create.
    const auto actions = plan_one_way(target, source, snapshot, deletes_allowed);
    plan.files_to_send = copy_to_target_paths(actions);
    plan.files_to_delete = delete_on_target_paths(actions);
    plan.dirs_to_create = create_dir_on_target_paths(actions);
    // Set to an empty list rather than left unset, because the filter loop below dereferences it.
    plan.deletes_on_target = std::vector<std::string>{};
  } else {
    // Depends on the two share ids alone, not on times or contents: "a-share" against "b-share"
    // gives true. It is passed to the two-way planner only.
    const bool tie = m.source_share_id <= m.target_share_id;
    const auto actions = bidirectional
                             ? plan_bidirectional(source, target, snapshot, deletes_allowed, tie)
                             : plan_one_way(source, target, snapshot, deletes_allowed);
    const auto conflicts = plan_conflicts(actions);
    for (const auto& [path, resolution] : conflicts) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncManifest] Conflict auto-resolved for '{}': {}", path,
                  to_string(resolution));
      if (resolution == ConflictResolution::kEditWinsOverDelete) {
        // Kept aside until the final filter is done, because these paths are reported but must
        // still be copied.
        edits_over_deletes.push_back(path);
      } else if (resolution == ConflictResolution::kSourceWinsLWW) {
        // The requester's version is going to replace the copy here, so that copy is saved before
        // the plan goes out. If saving fails, the quarantine makes the final filter drop the path
        // from files_needed, and the copy stays as it is.
        Result<void> backup = backup_conflict_copy(root, path);
        if (!backup) {
          EP_LOG_ERROR(kSyncLogTarget, "[SyncManifest] {}", backup.error().message);
          q.quarantine_subtree(path, "conflict_backup_failed",
                               backup.error().message +
                                   ". The local copy lost the conflict but could not be backed "
                                   "up first, so it was left untouched.");
        }
      } else if (resolution == ConflictResolution::kTargetWinsLWW) {
        // Here the requester's copy loses, so the plan tells the requester which files to back up.
        plan.backup_paths.push_back(path);
      }
    }
    if (!conflicts.empty()) {
      EP_LOG_INFO(kSyncLogTarget, "[SyncManifest] {} conflict(s) auto-resolved in sync plan",
                  conflicts.size());
    }
    // In this branch the target is this share and the source is the requester: copies to the
    // target are files needed from the requester, and deletes on the source are work for it.
    plan.files_needed = copy_to_target_paths(actions);
    plan.files_to_send = copy_to_source_paths(actions);
    plan.files_to_delete = delete_on_source_paths(actions);
    plan.dirs_needed = create_dir_on_target_paths(actions);
    plan.deletes_on_target = delete_on_target_paths(actions);
    plan.dirs_to_create = create_dir_on_source_paths(actions);
    // Filtered ahead of the general loop because the next call changes the disk; a path
    // quarantined by a failed backup must not be created.
    drop_held_back(plan.dirs_needed, q);
    create_needed_dirs(root, plan.dirs_needed);
  }
  // Both branches above have set deletes_on_target, which the dereference relies on.
  for (auto* list :
       {&plan.files_needed, &plan.files_to_send, &plan.files_to_delete, &plan.dirs_needed,
        &*plan.deletes_on_target, &plan.dirs_to_create, &plan.backup_paths}) {
    drop_held_back(*list, q);
  }
  // Run after the filter, so no hashing or signature budget is spent on paths that were dropped.
  plan.file_signatures = delta_signatures(root, plan.files_needed, source, target);
  // Files to send are read from this share in every direction, so their sizes come from its own
  // scan. The keys are views into target, which must stay unchanged until the lookups are done.
  std::map<std::string_view, std::uint64_t> file_sizes;
  for (const auto& e : target) {
    if (!e.is_dir) file_sizes.emplace(e.path, e.size);
  }
  for (const std::string& p : plan.files_to_send) {
    if (auto it = file_sizes.find(p); it != file_sizes.end())
      plan.files_to_send_sizes[p] = it->second;
  }
  // Taken only after the last is_quarantined call. The edits that won are appended to the plan
  // directly, so they never act as a hold on their own path.
  plan.quarantined = q.take_quarantined();
  // An edit that won over a delete travels to the side that deleted it; the requester reports
  // it, so that whoever deleted the file learns why it came back.
  for (std::string& path : edits_over_deletes) {
    plan.quarantined.push_back(
        {std::move(path), "ambiguous_edit_delete", std::string(kEditKeptOverDelete)});
  }
  EP_LOG_INFO(kSyncLogTarget,
              "[FolderSync] v2 SyncPlan: {} files needed, {} to send back, {} to delete, {} dirs, "
              "{} delta signatures",
              plan.files_needed.size(), plan.files_to_send.size(), plan.files_to_delete.size(),
              plan.dirs_needed.size(), plan.file_signatures.size());
  protocols::FolderSyncResponse out;
  out.success = true;
  out.data = std::move(plan);
  return out;
}

// Sets success whatever the summary holds, so the requester has to read the deleted count and the
// preserved paths to learn what happened.
protocols::FolderSyncResponse serve_delete_files(const fs::path& root,
                                                 const protocols::DeleteFiles& request) {
  EP_LOG_INFO(kSyncLogTarget, "[FolderSync] v2 DeleteFiles for pair {}: {} files",
              request.sync_pair_id, request.files.size());
  DeleteSummary summary = delete_sync_paths(root, request.files);
  EP_LOG_INFO(kSyncLogTarget, "[FolderSync] Deleted {}/{} files in share {}", summary.deleted_count,
              request.files.size(), request.target_share_id);
  protocols::FolderSyncResponse out;
  out.success = true;
  out.data = protocols::FilesDeleted{summary.deleted_count, std::move(summary.preserved_paths)};
  return out;
}

}  // namespace tarnbeck::sync
