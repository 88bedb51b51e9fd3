// OVERVIEW: how run code reports what its runs do. SyncActivityReporter is the interface (the
// tracker, activity_tracker.h, is its implementation); components hold it as an optional shared
// reference and report nothing without one. SyncRunReporter is the small per-run handle whose
// emitters stamp the run's activity id into each event; SyncActivityFinisher reports a failed
// end ("sync run aborted before completion") when it is dropped unfinished;
// file_progress_callback turns a transfer's completed units into the file's bytes.
//
// Thread-safe: emitters may be called from any task or thread; each returns once the event is
// applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/engine/activity_records.h"

namespace tarnbeck::sync {

class SyncActivityReporter {
 public:
  virtual ~SyncActivityReporter() = default;
  virtual void record_activity(SyncActivityEvent event) = 0;
  // Relative paths of the unfinished send rows of the live active source runs of |pair_id|
  // (both legs of a pair count as one).
  virtual std::set<std::string> active_send_paths(std::string_view pair_id) const = 0;
};

// Hands |event| to |reporter|; without one the event is discarded.
void dispatch_activity_event(const std::shared_ptr<SyncActivityReporter>& reporter,
                             SyncActivityEvent event);

class SyncRunReporter {
 public:
  SyncRunReporter(std::string activity_id, std::shared_ptr<SyncActivityReporter> reporter)
      : activity_id_(std::move(activity_id)), reporter_(std::move(reporter)) {}

  const std::string& activity_id() const { return activity_id_; }

  void emit_run_started(RunStarted started, WallTime at) const;
  void emit_phase(SyncRunPhase phase, WallTime at) const;
  void emit_lease(std::uint64_t seconds, WallTime at) const;
  void emit_files_planned(std::vector<SyncPlannedFile> files, WallTime at) const;
  void emit_file_update(std::uint64_t index, SyncFileState state, std::uint64_t bytes,
                        std::uint32_t retry_count, std::optional<std::string> error,
                        WallTime at) const;
  void emit_bytes_transferred(std::uint64_t bytes, WallTime at) const;
  void emit_run_finished(SyncRunPhase phase, std::optional<std::string> error, WallTime at) const;

 private:
  std::string activity_id_;
  std::shared_ptr<SyncActivityReporter> reporter_;
};

inline constexpr std::string_view kRunAbortedText = "sync run aborted before completion";

// Reports RunFinished "failed" with kRunAbortedText when dropped before finish_sync_activity().
class SyncActivityFinisher {
 public:
  SyncActivityFinisher(std::string activity_id, std::shared_ptr<SyncActivityReporter> reporter)
      : run_(std::move(activity_id), std::move(reporter)) {}
  SyncActivityFinisher(const SyncActivityFinisher&) = delete;
  SyncActivityFinisher& operator=(const SyncActivityFinisher&) = delete;
  ~SyncActivityFinisher();

  const SyncRunReporter& run() const { return run_; }
  // Reports RunFinished; later calls and the drop report nothing more.
  void finish_sync_activity(SyncRunPhase phase, std::optional<std::string> error, WallTime at);

 private:
  SyncRunReporter run_;
  bool finished_ = false;
};

struct FileProgressCallback {
  SyncRunReporter run;
  std::uint64_t total_units = 0;
  std::uint64_t file_size = 0;
  std::uint64_t row_index = 0;
  std::uint32_t retry_count = 0;
};

// min(size, units × size / total) in exact 128-bit arithmetic; 0 when total is 0.
std::uint64_t chunk_progress_bytes(std::uint64_t completed_units, std::uint64_t total_units,
                                   std::uint64_t file_size);
// Reports the file's row as "transferring" with chunk_progress_bytes at |at|.
void file_progress_callback(const FileProgressCallback& state, std::uint64_t completed_units,
                            WallTime at);

}  // namespace tarnbeck::sync
