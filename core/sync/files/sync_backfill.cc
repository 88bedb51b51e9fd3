/*
 * Adds missing BLAKE3 proofs to a leg's base, working from one snapshot loaded at the start. Each
 * candidate is resolved to a local path, compared with its recorded state, hashed and compared
 * again, then queued; full batches and the last partial one go through flush_proof_batch.
 */
#include "core/sync/files/sync_backfill.h"

#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/sync/files/file_checksum.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/files/sync_path.h"
#include "platform/file_reader.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

using Batch = std::vector<std::pair<std::string, FileSyncState>>;

// The batch is emptied on failure too, so its files are not retried in this run and stay in the
// remaining count.
void flush_proof_batch(const fs::path& dir, std::string_view leg, Batch& batch,
                       std::uint64_t& recorded) {
  if (batch.empty()) return;
  Result<std::size_t> n = record_sync_proofs(dir, leg, batch);
  if (n) {
    recorded += *n;
  } else {
    EP_LOG_WARN(kSyncLogTarget, "[SyncBackfill] failed to record proofs for {}: {}", leg,
                n.error().message);
  }
  batch.clear();
}

}  // namespace

bool file_matches_sync_state(const fs::path& path, const FileSyncState& state) {
  Result<platform::FileStatus> st = platform::stat_file(path);
  if (!st || !st->regular || st->size != state.size) return false;
  if (st->mtime_sec < 0 || st->mtime_sec != state.mtime) return false;
  if (state.mtime_ns) {
    const ScanTimes t = scan_times(st->mtime_sec, st->mtime_nsec);
    if (!t.mtime_ns || *t.mtime_ns != *state.mtime_ns) return false;
  }
  // The content is read last, only when size and times already agree.
  return quick_content_hash(path, state.size) == state.content_hash;
}

BackfillSummary run_sync_backfill(const fs::path& dir, std::string_view leg, const fs::path& root,
                                  std::uint64_t budget) {
  const SyncSnapshot base = load_sync_snapshot(dir, leg);
  const auto candidates = strong_hash_candidates(base.files);
  if (candidates.empty()) return {};
  std::uint64_t hashed = 0;
  std::uint64_t recorded = 0;
  Batch batch;
  for (const auto& [state, path] : candidates) {
    // The first proof ignores the budget, so a file larger than it can still be proven. Stopping
    // is enough because candidates come smallest first.
    if (hashed > 0 && hashed + state.size > budget) break;
    Result<fs::path> local = resolve_local_sync_path(root, path);
    if (!local || !file_matches_sync_state(*local, state)) continue;
    Result<std::string> proof = blake3_file_hex(*local);
    // The second check catches a file that changed while it was being hashed, whose checksum would
    // not belong to the recorded state.
    if (!proof || !file_matches_sync_state(*local, state)) continue;
    FileSyncState proven = state;
    proven.strong_hash = std::move(*proof);
    batch.emplace_back(path, std::move(proven));
    hashed += state.size;
    if (batch.size() == kProofBatch) flush_proof_batch(dir, leg, batch, recorded);
  }
  flush_proof_batch(dir, leg, batch, recorded);
  const BackfillSummary out{recorded, hashed, candidates.size() - recorded};
  EP_LOG_INFO(kSyncLogTarget,
              "[SyncBackfill] {}: recorded {} proof(s) ({} MiB hashed), {} candidate(s) remaining",
              leg, out.recorded, out.hashed_bytes / 1048576, out.remaining);
  return out;
}

}  // namespace tarnbeck::sync
