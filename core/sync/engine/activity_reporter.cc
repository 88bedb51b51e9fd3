/*
 * Turns each step of a run into one SyncActivityEvent and passes it to the shared reporter. The
 * emitters differ only in the body they wrap; all go through dispatch_activity_event, which is the
 * one place that checks for a missing reporter. SyncActivityFinisher sits on top with a flag, so
 * an explicit finish and the destructor together report one end. File progress takes the same path
 * after chunk_progress_bytes has scaled units to bytes.
 */
#include "core/sync/engine/activity_reporter.h"

#include <algorithm>

namespace tarnbeck::sync {

void dispatch_activity_event(const std::shared_ptr<SyncActivityReporter>& reporter,
                             SyncActivityEvent event) {
  if (reporter) reporter->record_activity(std::move(event));
}

void SyncRunReporter::emit_run_started(RunStarted started, WallTime at) const {
  dispatch_activity_event(reporter_, SyncActivityEvent{activity_id_, at, std::move(started)});
}
void SyncRunReporter::emit_phase(SyncRunPhase phase, WallTime at) const {
  dispatch_activity_event(reporter_, SyncActivityEvent{activity_id_, at, PhaseChanged{phase}});
}
void SyncRunReporter::emit_lease(std::uint64_t seconds, WallTime at) const {
  dispatch_activity_event(reporter_, SyncActivityEvent{activity_id_, at, LeaseSet{seconds}});
}
void SyncRunReporter::emit_files_planned(std::vector<SyncPlannedFile> files, WallTime at) const {
  dispatch_activity_event(reporter_,
                          SyncActivityEvent{activity_id_, at, FilesPlanned{std::move(files)}});
}
void SyncRunReporter::emit_file_update(std::uint64_t index, SyncFileState state,
                                       std::uint64_t bytes, std::uint32_t retry_count,
                                       std::optional<std::string> error, WallTime at) const {
  dispatch_activity_event(reporter_, SyncActivityEvent{activity_id_, at,
                                                       FileUpdated{index, state, bytes, retry_count,
                                                                   std::move(error)}});
}
void SyncRunReporter::emit_bytes_transferred(std::uint64_t bytes, WallTime at) const {
  dispatch_activity_event(reporter_, SyncActivityEvent{activity_id_, at, BytesTransferred{bytes}});
}
void SyncRunReporter::emit_run_finished(SyncRunPhase phase, std::optional<std::string> error,
                                        WallTime at) const {
  dispatch_activity_event(
      reporter_, SyncActivityEvent{activity_id_, at, RunFinished{phase, std::move(error)}});
}

SyncActivityFinisher::~SyncActivityFinisher() {
  if (!finished_) {
    // Going out of scope early, for example through a return or an exception, lands here; no
    // caller supplies a time, so the system clock does.
    run_.emit_run_finished(SyncRunPhase::kFailed, std::string(kRunAbortedText),
                           std::chrono::system_clock::now());
  }
}

void SyncActivityFinisher::finish_sync_activity(SyncRunPhase phase,
                                                std::optional<std::string> error, WallTime at) {
  if (finished_) return;
  // Set before the emit, so that if reporting throws, the destructor does not send a second end.
  finished_ = true;
  run_.emit_run_finished(phase, std::move(error), at);
}

std::uint64_t chunk_progress_bytes(std::uint64_t completed_units, std::uint64_t total_units,
                                   std::uint64_t file_size) {
  if (total_units == 0) return 0;
  // The cast comes before the multiplication, which would otherwise wrap in 64 bits. 6 of 8 units
  // of a 1,001-byte file give 6006 / 8 = 750.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(completed_units) * file_size / total_units;
  return bytes > file_size ? file_size : static_cast<std::uint64_t>(bytes);
}

void file_progress_callback(const FileProgressCallback& state, std::uint64_t completed_units,
                            WallTime at) {
  // The byte count is the file's total so far, not an increment, so repeating a call adds nothing.
  // Passing no error clears one left on the row by an earlier attempt.
  state.run.emit_file_update(
      state.row_index, SyncFileState::kTransferring,
      chunk_progress_bytes(completed_units, state.total_units, state.file_size), state.retry_count,
      std::nullopt, at);
}

}  // namespace tarnbeck::sync
