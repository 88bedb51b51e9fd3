/*
 * Turns a received file into a last-synced entry and writes it to its leg's snapshot, either at
 * once or in batches. In the batching recorder, record() checks the file on the calling thread and
 * queues the entry; the writer thread empties the queues. One mutex guards the queues and
 * counters, and one condition variable serves both directions: it wakes the writer for work and
 * wakes flush() callers when their work is done.
 */
#include "core/sync/files/received_proof.h"

#include <algorithm>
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

// A time before the epoch becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_seconds(WallTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

namespace {

// The entry of |proof|, or none (logged) when the file no longer matches what was received.
std::optional<FileSyncState> proof_entry_state(const transfer::SyncProof& proof,
                                               const Clock& clock) {
  std::optional<FileSyncState> state = received_file_state(proof, clock.wall_now());
  if (!state) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] not recording sync proof for {}: file changed during "
                "promotion",
                proof.final_path.string());
  }
  return state;
}

void write_proof_entries(const std::filesystem::path& dir, const std::string& leg,
                         const std::vector<std::pair<std::string, FileSyncState>>& entries) {
  if (Result<void> written = record_leg_snapshot(dir, leg, entries); !written) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] failed to record sync proof into {}: {}", leg,
                written.error().message);
  }
}

}  // namespace

std::optional<FileSyncState> received_file_state(const transfer::SyncProof& proof, WallTime now) {
  Result<platform::FileStatus> st = platform::stat_file(proof.final_path);
  // The cheap checks come first, so a file that is missing, not regular or of another size is
  // never read for its fingerprint.
  if (!st || !st->regular || st->size != proof.size) return std::nullopt;
  std::optional<std::string> fingerprint = quick_content_hash(proof.final_path, proof.size);
  if (!fingerprint) return std::nullopt;
  const ScanTimes times = scan_times(st->mtime_sec, st->mtime_nsec);
  FileSyncState state;
  state.size = proof.size;
  state.mtime = times.mtime;
  state.mtime_ns = times.mtime_ns;
  state.content_hash = std::move(fingerprint);
  // The strong hash is carried over from the proof; only the fingerprint is computed here.
  state.strong_hash = proof.digest;
  state.synced_at = unix_seconds(now);
  return state;
}

void record_received_proof(const std::filesystem::path& dir, const transfer::SyncProof& proof,
                           const Clock& clock) {
  std::optional<FileSyncState> state = proof_entry_state(proof, clock);
  if (!state) return;
  const std::vector<std::pair<std::string, FileSyncState>> entries{
      {proof.relative_path, std::move(*state)}};
  write_proof_entries(dir, proof.leg_id, entries);
}

LegSnapshotProofRecorder::LegSnapshotProofRecorder(std::filesystem::path dir)
    : LegSnapshotProofRecorder(std::move(dir), Options{}) {}

// The thread starts in the initializer list and uses the other members at once. That works because
// writer_ is declared last and so is constructed after them; keep it last.
LegSnapshotProofRecorder::LegSnapshotProofRecorder(std::filesystem::path dir, Options options)
    : dir_(std::move(dir)), options_(options), writer_([this] { run(); }) {}

LegSnapshotProofRecorder::~LegSnapshotProofRecorder() {
  {
    // Setting the flag under the lock means the writer cannot miss it between its check and its
    // wait. The join then lasts until the writer has emptied the queue.
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void LegSnapshotProofRecorder::record(const transfer::SyncProof& proof) {
  // The file is read before the lock is taken, so slow disk work does not block other callers or
  // the writer.
  std::optional<FileSyncState> state = proof_entry_state(proof, real_clock());
  if (!state) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    legs_[proof.leg_id].entries.emplace_back(proof.relative_path, std::move(*state));
    // The first entry starts the writer's quiet timer; a full batch is written at once.
    wake = queued_++ == 0 || batch_full();
    // Every proof pushes the quiet deadline back, even when it does not wake the writer.
    last_queued_ = std::chrono::steady_clock::now();
  }
  if (wake) wake_.notify_all();
}

void LegSnapshotProofRecorder::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // Each call takes its own number. Callers holding 1 and 2 are both released once a round that
  // began with flush_asked_ at 2 sets flush_done_ to 2.
  const std::uint64_t ticket = ++flush_asked_;
  wake_.notify_all();
  wake_.wait(lock, [&] { return flush_done_ >= ticket; });
}

std::size_t LegSnapshotProofRecorder::snapshot_writes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return writes_;
}

bool LegSnapshotProofRecorder::batch_full() const {
  for (const auto& [leg, queue] : legs_) {
    // The threshold grows with what the leg has already written. With min_batch 512 and batches
    // taken exactly when full, they hold 512, 512, 1,024 and 2,048 entries, so the total doubles
    // from the second batch on.
    if (queue.entries.size() >= std::max(options_.min_batch, queue.written)) return true;
  }
  return false;
}

void LegSnapshotProofRecorder::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const bool flush_wanted = flush_done_ < flush_asked_;
    if (stopping_ || flush_wanted || batch_full()) {
      // Both values are read before write_queued releases the lock. A flush that arrives during
      // the write gets a higher number and waits for the next round, since its entries may not be
      // in this one.
      const std::uint64_t asked = flush_asked_;
      const bool stop = stopping_;
      write_queued(lock);
      flush_done_ = asked;
      wake_.notify_all();
      // Entries queued while the last write ran with the lock released keep the loop going for
      // another round.
      if (stop && queued_ == 0) return;
      continue;
    }
    if (queued_ == 0) {
      wake_.wait(lock);
      continue;
    }
    const auto due = last_queued_ + options_.quiet;
    if (std::chrono::steady_clock::now() >= due) {
      write_queued(lock);
      continue;
    }
    // Later proofs may have moved the deadline without a wake-up, so after waking, the loop
    // computes it again. With a quiet time of 250 ms, proofs at 0 and 100 ms wake the writer at
    // 250 and lead to a write at 350.
    wake_.wait_until(lock, due);
  }
}

// Takes every queued entry and writes it with |lock| released, leg by leg.
void LegSnapshotProofRecorder::write_queued(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, FileSyncState>>>> taken;
  for (auto& [leg, queue] : legs_) {
    if (queue.entries.empty()) continue;
    queue.written += queue.entries.size();
    taken.emplace_back(leg, std::move(queue.entries));
    // A moved-from vector has no guaranteed content, so clearing it makes the queue certainly
    // empty for the next batch.
    queue.entries.clear();
  }
  queued_ = 0;
  if (taken.empty()) return;
  // The batch is now local, so record() can go on queuing while the files are written. The
  // counters must not be touched until the lock is held again.
  lock.unlock();
  for (const auto& [leg, entries] : taken) write_proof_entries(dir_, leg, entries);
  lock.lock();
  writes_ += taken.size();
}

}  // namespace tarnbeck::sync
