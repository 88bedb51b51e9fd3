// OVERVIEW: SyncActivityTracker, the agent's one in-memory store of what its sync runs are doing.
// Run code reports SyncActivityEvent records (through SyncActivityReporter); the tracker keeps a
// live record per run with at most 10,000 file rows, computes counters, rates (5 s sample window)
// and estimates, fails runs whose lease ran out ("sync run lease expired after producer
// inactivity"), keeps terminal runs live for 600 s (at most 5 of them) and then the last run of
// each pair in a history (32 entries, 7 days). It answers the live view (list_sync_runs), the
// per-run file list (query_sync_run_files), the status count (count_active_sync_runs) and offers
// the descriptor of every changed run to the "sync-progress" queue without waiting.
//
// Nothing is persisted. Every operation takes the time as an argument (the event's own time for
// events), so tests step it by hand.
//
// Thread-safe: one reader-writer lock guards the state, another the publisher slot; the
// descriptor is offered after the state lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/async/channel.h"
#include "core/sync/engine/activity_records.h"
#include "core/sync/engine/activity_reporter.h"

namespace tarnbeck::sync {

inline constexpr std::size_t kMaxFileRows = 10'000;
inline constexpr std::size_t kMaxActiveFiles = 4;
inline constexpr std::chrono::seconds kTerminalLiveFor{600};
inline constexpr std::size_t kMaxTerminalLive = 5;
inline constexpr std::size_t kMaxHistory = 32;
inline constexpr std::chrono::seconds kHistoryKeptFor{604'800};
inline constexpr std::size_t kMaxErrorBytes = 512;
inline constexpr std::size_t kProgressQueueCapacity = 256;
inline constexpr std::string_view kLeaseExpiredText =
    "sync run lease expired after producer inactivity";

using ProgressQueue = Channel<SyncRunDescriptor>;

// URL queries and secrets redacted (redact_failure_text), control characters (U+0000 to U+001F,
// U+007F to U+009F) removed, then cut to at most 512 bytes at a character boundary.
std::string sanitize_activity_text(std::string_view text);

class SyncActivityTracker final : public SyncActivityReporter {
 public:
  SyncActivityTracker() = default;

  void record_activity(SyncActivityEvent event) override;
  std::set<std::string> active_send_paths(std::string_view pair_id) const override;

  // Replaces the queue that receives changed descriptors (null: none).
  void set_progress_publisher(std::shared_ptr<ProgressQueue> queue);

  std::vector<SyncRunDescriptor> list_sync_runs(WallTime now);
  // The page, or none when the run is not live.
  std::optional<SyncFilePage> query_sync_run_files(std::string_view run_id,
                                                   const SyncFileQuery& query, WallTime now);
  std::uint64_t count_active_sync_runs(WallTime now);
  void expire_inactive_sync_leases(WallTime now);

 private:
  struct RateSampler {
    std::optional<std::uint64_t> rate;
    std::deque<std::pair<WallTime, std::uint64_t>> samples;
  };
  struct SyncFileRow {
    std::string path;
    std::string lower_path;
    std::uint64_t size = 0;
    bool size_known = false;
    SyncFileDirection direction = SyncFileDirection::kSend;
    std::optional<std::string> error;
    std::uint64_t bytes = 0;
    WallTime updated_at;
    std::uint32_t retry_count = 0;
    SyncFileState state = SyncFileState::kQueued;
  };
  struct LiveSyncRun {
    RateSampler send;
    RateSampler receive;
    std::optional<std::chrono::seconds> lease;
    RunStarted info;
    std::string run_id;
    std::vector<SyncFileRow> rows;
    std::optional<std::string> error;
    std::unordered_map<std::string, std::size_t> index;
    std::set<std::size_t> in_progress;  // the rows whose state is_in_progress, in row order
    std::uint64_t planned_files = 0, planned_receive_files = 0, completed_files = 0,
                  completed_receive_files = 0, failed_files = 0, skipped_files = 0,
                  planned_bytes = 0, bytes_transferred = 0, planned_receive_bytes = 0,
                  received_bytes = 0;
    WallTime started_at, updated_at;
    bool receive_only = false;
    SyncRunPhase phase = SyncRunPhase::kQueued;
  };

  static void update_rate_sample(RateSampler& s, WallTime now, std::uint64_t bytes);
  static void apply_file_update(LiveSyncRun& run, std::size_t index, SyncFileState state,
                                std::uint64_t bytes, std::uint32_t retry_count,
                                const std::optional<std::string>& error, WallTime now);
  static SyncRunDescriptor build_run_descriptor(const LiveSyncRun& run, WallTime now);
  // Each row's path to its index; on equal paths the later row wins.
  static std::unordered_map<std::string, std::size_t> build_file_index(
      const std::vector<SyncFileRow>& rows);
  void apply(LiveSyncRun& run, SyncActivityEvent& event, WallTime now);
  void expire_locked(WallTime now);

  mutable std::shared_mutex mu_;
  std::map<std::string, LiveSyncRun, std::less<>> live_;
  std::map<std::string, SyncRunDescriptor, std::less<>> history_;
  mutable std::shared_mutex publisher_mu_;
  std::shared_ptr<ProgressQueue> publisher_;
};

}  // namespace tarnbeck::sync
