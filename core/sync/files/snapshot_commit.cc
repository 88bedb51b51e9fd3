/*
 * Builds a leg's next snapshot in passes whose order matters. The final scan becomes fresh
 * entries, proofs are put back where they still hold, and paths the run cannot account for are
 * dropped. Failed sends and deletions then get their base state back, and carried-over paths are
 * removed last, so they win over anything restored before. Loading, merging and saving happen
 * under one lock per snapshot file.
 */
#include "core/sync/files/snapshot_commit.h"

#include <algorithm>

#include "core/sync/files/snapshot_store.h"
#include "core/sync/files/sync_path.h"

namespace tarnbeck::sync {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The proof of |from| still holds for |e|.
const std::optional<std::string>* kept_proof(const std::map<std::string, FileSyncState>& files,
                                             const std::string& path, const FileSyncState& e) {
  auto it = files.find(path);
  if (it == files.end()) return nullptr;
  const FileSyncState& b = it->second;
  // A missing fingerprint on either side counts as changed. The time in whole seconds is not
  // compared, only mtime_ns.
  if (!b.strong_hash || !b.content_hash || !e.content_hash || *b.content_hash != *e.content_hash ||
      b.mtime_ns != e.mtime_ns || b.size != e.size) {
    return nullptr;
  }
  // Points into |files|, so it is valid only while that map stays unchanged.
  return &b.strong_hash;
}

}  // namespace

void rebuild_from_scan(SyncSnapshot& snapshot, const std::vector<protocols::FileMetadata>& entries,
                       std::uint64_t now) {
  snapshot.files.clear();
  snapshot.dirs.clear();
  for (const protocols::FileMetadata& m : entries) {
    if (m.is_dir) {
      snapshot.dirs.push_back(m.path);
      continue;
    }
    FileSyncState s;
    s.size = m.size;
    s.mtime = m.mtime;
    s.mtime_ns = m.mtime_ns;
    s.content_hash = m.content_hash;
    s.synced_at = now;
    snapshot.files[m.path] = std::move(s);
  }
  snapshot.last_synced_at = now;
}

Result<void> commit_sync_snapshot(const std::filesystem::path& dir, const SnapshotCommit& c,
                                  std::uint64_t now) {
  if (!is_valid_leg_id(c.leg_id)) {
    return Error(Errc::kInvalidInput, "refusing snapshot write for suspicious leg id " + c.leg_id);
  }
  EP_ASSIGN_OR_RETURN(std::filesystem::path path, snapshot_path_for_leg(dir, c.leg_id));
  std::shared_ptr<std::mutex> mu = snapshot_file_lock(path);
  // |mu| is declared first so that the mutex outlives the guard. The load must come after locking,
  // or a proof recorded in between would be lost on saving.
  std::lock_guard<std::mutex> hold(*mu);
  const SyncSnapshot current = load_sync_snapshot(dir, c.leg_id);

  SyncSnapshot next = c.base;
  // Taken from the file and not from the base, which may be older than the stored source root.
  next.source_root_path = current.source_root_path;
  next.source_root_is_mount = current.source_root_is_mount;
  rebuild_from_scan(next, c.final_scan, now);

  for (auto& [p, e] : next.files) {
    // A hash from this run's transfer comes first, then the base's proof, then one recorded in the
    // file since.
    if (auto h = c.transfer_hashes.find(p); h != c.transfer_hashes.end()) {
      e.strong_hash = h->second;
    } else if (const auto* b = kept_proof(c.base.files, p, e)) {
      e.strong_hash = *b;
    } else if (const auto* cur = kept_proof(current.files, p, e)) {
      e.strong_hash = *cur;
    }
  }

  std::set<std::string> keep_paths;
  for (const protocols::FileMetadata& m : c.first_scan) keep_paths.insert(m.path);
  keep_paths.insert(c.fetched_paths.begin(), c.fetched_paths.end());
  keep_paths.insert(c.created_dirs.begin(), c.created_dirs.end());
  keep_paths.insert(c.confirmed_paths.begin(), c.confirmed_paths.end());
  std::erase_if(next.files, [&](const auto& kv) { return !keep_paths.contains(kv.first); });
  std::erase_if(next.dirs, [&](const std::string& d) { return !keep_paths.contains(d); });

  for (const std::string& p : c.sent_paths) {
    if (c.confirmed_paths.contains(p)) continue;
    // With the old state back, the next run sees the difference again. A file the base never had
    // is dropped, so it still counts as new.
    if (auto b = c.base.files.find(p); b != c.base.files.end()) {
      next.files[p] = b->second;
    } else {
      next.files.erase(p);
    }
  }
  for (const std::string& p : c.unapplied_target_deletes) {
    if (auto b = c.base.files.find(p); b != c.base.files.end()) {
      // The base decides whether the path was a file or a folder. The check against next.dirs
      // avoids duplicates when a path is listed twice.
      next.files[p] = b->second;
    } else if (contains(c.base.dirs, p) && !contains(next.dirs, p)) {
      next.dirs.push_back(p);
    }
  }
  for (const std::string& p : c.preserved_target_dirs) {
    if (contains(c.base.dirs, p) && !contains(next.dirs, p)) next.dirs.push_back(p);
  }
  for (const std::string& carried : c.carryover_paths) {
    // Carrying "q" removes "q" and "q/a" but leaves "qq/b".
    std::erase_if(next.files,
                  [&](const auto& kv) { return is_same_or_descendant(kv.first, carried); });
    std::erase_if(next.dirs,
                  [&](const std::string& d) { return is_same_or_descendant(d, carried); });
  }
  return save_sync_snapshot(path, next);
}

}  // namespace tarnbeck::sync
