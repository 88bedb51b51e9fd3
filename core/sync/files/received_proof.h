// OVERVIEW: recording a file that the transfer receiver delivered for a folder-sync leg as that
// leg's last-synced state, so that the leg's next run sees the file as already in step.
//
// The entry is built from the file as it is on disk when the recording runs: it must still be a
// regular file (links followed) of the received size whose fingerprint can be taken; its times
// and fingerprint are those a scan would record, its proof the digest the receiver verified.
//
// Blocking file work; thread-safe. Writes go through the snapshot store's per-leg lock, so they
// never interleave with a commit or a backfill of the same leg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/base/clock.h"
#include "core/sync/files/sync_snapshot.h"
#include "core/transfer/receiver/io/sync_proof.h"

namespace tarnbeck::sync {

// The entry for |proof| at wall-clock time |now|; none when the file at its final path is no
// longer a regular file of |proof.size| bytes or cannot be fingerprinted.
std::optional<FileSyncState> received_file_state(const transfer::SyncProof& proof, WallTime now);

// Writes |proof| into its leg's snapshot in the state directory |dir|. Logs at warning level
// "[Receiver] not recording sync proof for <path>: file changed during promotion" when the file
// no longer matches, "[Receiver] failed to record sync proof into <leg>: <error>" when the write
// fails; records nothing in either case.
void record_received_proof(const std::filesystem::path& dir, const transfer::SyncProof& proof,
                           const Clock& clock = real_clock());

// The recorder the agent installs in its transfer receiver: proofs go to the leg snapshots in
// |dir| (the state directory, see sync_state_dir).
class LegSnapshotProofRecorder final : public transfer::SyncProofRecorder {
 public:
  explicit LegSnapshotProofRecorder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void record(const transfer::SyncProof& proof) override { record_received_proof(dir_, proof); }

 private:
  const std::filesystem::path dir_;
};

}  // namespace tarnbeck::sync
