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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
//
// record() checks the file at once (as record_received_proof does) and queues its entry; a
// writer thread of the recorder puts the queued entries of each leg into that leg's snapshot in
// one write (one durable replace of the file) when a leg has as many queued as its snapshot took
// from this recorder so far (at least |min_batch|), when no proof came for |quiet|, on flush()
// and when the recorder is destroyed. A folder of n received files therefore costs O(log n)
// whole-snapshot writes instead of n. An entry still queued when the process dies is only lost
// to the snapshot: the next run of the leg hashes that file again.
//
// Thread-safe.
class LegSnapshotProofRecorder final : public transfer::SyncProofRecorder {
 public:
  struct Options {
    std::size_t min_batch = 512;
    std::chrono::milliseconds quiet{250};
  };

  explicit LegSnapshotProofRecorder(std::filesystem::path dir);
  LegSnapshotProofRecorder(std::filesystem::path dir, Options options);
  ~LegSnapshotProofRecorder() override;
  LegSnapshotProofRecorder(const LegSnapshotProofRecorder&) = delete;
  LegSnapshotProofRecorder& operator=(const LegSnapshotProofRecorder&) = delete;

  void record(const transfer::SyncProof& proof) override;
  // Writes every queued entry before it returns.
  void flush();
  // Snapshot writes made so far (one per leg and batch).
  std::size_t snapshot_writes() const;

 private:
  struct LegQueue {
    std::vector<std::pair<std::string, FileSyncState>> entries;
    std::size_t written = 0;  // entries this recorder put into the leg's snapshot so far
  };

  void run();
  bool batch_full() const;  // REQUIRES: mu_ held
  void write_queued(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path dir_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, LegQueue> legs_;               // guarded by mu_
  std::size_t queued_ = 0;                             // guarded by mu_
  std::size_t writes_ = 0;                             // guarded by mu_
  std::uint64_t flush_asked_ = 0;                      // guarded by mu_
  std::uint64_t flush_done_ = 0;                       // guarded by mu_
  std::chrono::steady_clock::time_point last_queued_;  // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread writer_;
};

}  // namespace tarnbeck::sync
