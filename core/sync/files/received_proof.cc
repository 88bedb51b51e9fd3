#include "core/sync/files/received_proof.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "core/transfer/receiver/io/log_target.h"
#include "platform/file_reader.h"

namespace tarnbeck::sync {
namespace {

using transfer::detail::kReceiverTarget;

std::uint64_t unix_seconds(WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::optional<FileSyncState> received_file_state(const transfer::SyncProof& proof, WallTime now) {
  Result<platform::FileStatus> st = platform::stat_file(proof.final_path);
  if (!st || !st->regular || st->size != proof.size) return std::nullopt;
  std::optional<std::string> fingerprint = quick_content_hash(proof.final_path, proof.size);
  if (!fingerprint) return std::nullopt;
  const ScanTimes times = scan_times(st->mtime_sec, st->mtime_nsec);
  FileSyncState state;
  state.size = proof.size;
  state.mtime = times.mtime;
  state.mtime_ns = times.mtime_ns;
  state.content_hash = std::move(fingerprint);
  state.strong_hash = proof.digest;
  state.synced_at = unix_seconds(now);
  return state;
}

void record_received_proof(const std::filesystem::path& dir, const transfer::SyncProof& proof,
                           const Clock& clock) {
  std::optional<FileSyncState> state = received_file_state(proof, clock.wall_now());
  if (!state) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] not recording sync proof for {}: file changed during "
                "promotion",
                proof.final_path.string());
    return;
  }
  const std::vector<std::pair<std::string, FileSyncState>> entries{
      {proof.relative_path, std::move(*state)}};
  if (Result<void> written = record_leg_snapshot(dir, proof.leg_id, entries); !written) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] failed to record sync proof into {}: {}", proof.leg_id,
                written.error().message);
  }
}

}  // namespace tarnbeck::sync
