/*
 * Turns one folder-sync request and its answer into activity events for the requester's run.
 * begin_inbound_report notes what the request will need later, together with the paths already
 * being sent to that pair, and emits the opening events. After the request is served,
 * finish_inbound_report first takes those paths out of the answer and then emits the outcome from
 * what is left. The InboundReport passed between the two holds all the state, and both must be
 * given the same reporter. Everything reaches the reporter through emit, in call order and with
 * the time the caller passed in.
 */
#include "core/sync/serving/inbound_run_report.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/log.h"
#include "core/node/tarn_node.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_path.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

// The comparison is exact, so "PULL" or an unknown word such as "sideways" counts as push; no text
// is refused.
SyncDirection inbound_direction(std::string_view text) {
  if (text == "bidirectional") return SyncDirection::kBidirectional;
  if (text == "pull") return SyncDirection::kPull;
  return SyncDirection::kPush;
}

// The string alternative means that the path was not accepted as an activity record. It is dropped
// here, which shortens the view but leaves the plan untouched.
void add_entry(std::vector<SyncPlannedFile>& files,
               std::variant<SyncPlannedFile, std::string> entry) {
  if (auto* planned = std::get_if<SyncPlannedFile>(&entry)) files.push_back(std::move(*planned));
}

// The size of the file |path| names under |root|, when its metadata can be read.
std::optional<std::uint64_t> local_file_size(const fs::path& root, std::string_view path) {
  // A path that does not resolve under the root and a file that has vanished since the plan was
  // made both end as "no size". The error_code form of file_size keeps the second case from
  // throwing.
  Result<fs::path> local = resolve_local_sync_path(root, path);
  if (!local) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*local, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void emit(SyncActivityReporter& reporter, const std::string& run_id, WallTime now,
          decltype(SyncActivityEvent::body) body) {
  reporter.record_activity(SyncActivityEvent{run_id, now, std::move(body)});
}

// The answer holds a count and the preserved paths, but no result per path, so each path's state
// is inferred. For a.txt and d with a count of 2 and d preserved, a.txt is completed and d
// skipped. With a count of 1, a.txt is failed and d is still skipped.
void report_deletes(const InboundReport::DeleteReport& report,
                    const protocols::FolderSyncResponse& response, SyncActivityReporter& reporter,
                    WallTime now) {
  const auto* deleted =
      response.success ? std::get_if<protocols::FilesDeleted>(&response.data) : nullptr;
  // A short count does not tell which path is missing, so every path that was not preserved is
  // then reported as failed.
  const bool full = deleted != nullptr && deleted->deleted_count == report.files.size();
  for (const std::string& path : report.files) {
    FileUpdatedByPath update;
    update.relative_path = path;
    // This is tested before the count, because a preserved directory can be included in a full
    // count and would otherwise show as completed.
    if (deleted != nullptr &&
        std::find(deleted->preserved_paths.begin(), deleted->preserved_paths.end(), path) !=
            deleted->preserved_paths.end()) {
      update.state = SyncFileState::kSkipped;
    } else if (full) {
      update.state = SyncFileState::kCompleted;
    } else {
      update.state = SyncFileState::kFailed;
      // A successful answer with a short count brings no error of its own, so the fixed text
      // stands in; a refused request passes on its own error.
      update.error = response.error.value_or(std::string(kDeleteIncompleteText));
    }
    emit(reporter, report.sync_run_id, now, std::move(update));
  }
}

// "verifying" is reported even when the answer is a failure, so that a run ends by the same steps
// either way.
void report_completion(const std::string& run_id, const protocols::FolderSyncResponse& response,
                       SyncActivityReporter& reporter, WallTime now) {
  emit(reporter, run_id, now, PhaseChanged{SyncRunPhase::kVerifying});
  emit(reporter, run_id, now,
       RunFinished{response.success ? SyncRunPhase::kCompleted : SyncRunPhase::kFailed,
                   response.error});
}

}  // namespace

std::optional<InboundSyncRun> describe_inbound_sync_run(
    const protocols::FolderSyncRequest& request,
    const std::optional<p2p::LocalShare>& target_share) {
  const auto* manifest = std::get_if<protocols::SyncManifest>(&request);
  if (manifest == nullptr || !manifest->sync_run_id) return std::nullopt;
  InboundSyncRun run;
  run.sync_run_id = *manifest->sync_run_id;
  run.started.sync_pair_id = manifest->sync_pair_id;
  run.started.method = SyncMethod::kP2p;
  run.started.local_role = SyncLocalRole::kTarget;
  run.started.direction = inbound_direction(manifest->direction);
  run.started.source_share_name = manifest->source_share_name.value_or(manifest->source_share_id);
  run.started.target_share_name = target_share ? target_share->name : manifest->target_share_id;
  for (const protocols::FileMetadata& file : manifest->files) {
    // emplace does not overwrite, so "a.txt" listed with 5 and again with 9 stays at 5.
    if (!file.is_dir) run.receive_sizes.emplace(file.path, file.size);
  }
  if (target_share) run.local_root = fs::path(target_share->path);
  return run;
}

// The three events carry the same time, so only the order of these calls tells which came first.
void report_inbound_sync_start(const InboundSyncRun& run, SyncActivityReporter& reporter,
                               WallTime now) {
  emit(reporter, run.sync_run_id, now, run.started);
  emit(reporter, run.sync_run_id, now, LeaseSet{kInboundRunLeaseSecs});
  emit(reporter, run.sync_run_id, now, PhaseChanged{SyncRunPhase::kScanning});
}

void append_planned_deletes(std::vector<SyncPlannedFile>& files,
                            const std::optional<std::vector<std::string>>& paths) {
  // A plan without a delete list and one with an empty list both add nothing.
  if (!paths) return;
  for (const std::string& path : *paths) {
    add_entry(files, planned_file_without_size(path, SyncFileDirection::kDelete));
  }
}

// The order is receives, sends, deletes, each in the plan's own order. Send sizes are what the
// disk holds now: a file planned at 3 bytes that has 8 when this runs is reported with 8.
std::vector<SyncPlannedFile> inbound_planned_files(const InboundSyncRun& run,
                                                   const protocols::SyncPlan& plan) {
  std::vector<SyncPlannedFile> files;
  for (const std::string& path : plan.files_needed) {
    auto size = run.receive_sizes.find(path);
    // Planned receives come from the requester's own list; one that is missing there gets no
    // made-up size.
    add_entry(files, size != run.receive_sizes.end()
                         ? planned_file_with_size(path, size->second, SyncFileDirection::kReceive)
                         : planned_file_without_size(path, SyncFileDirection::kReceive));
  }
  for (const std::string& path : plan.files_to_send) {
    std::optional<std::uint64_t> size;
    if (run.local_root) size = local_file_size(*run.local_root, path);
    add_entry(files, size ? planned_file_with_size(path, *size, SyncFileDirection::kSend)
                          : planned_file_without_size(path, SyncFileDirection::kSend));
  }
  append_planned_deletes(files, plan.deletes_on_target);
  return files;
}

void report_inbound_sync_plan(const InboundSyncRun& run,
                              const protocols::FolderSyncResponse& answer,
                              SyncActivityReporter& reporter, WallTime now) {
  if (!answer.success) {
    emit(reporter, run.sync_run_id, now, RunFinished{SyncRunPhase::kFailed, answer.error});
    return;
  }
  // A successful answer that is not a plan leaves the run in "scanning", with no further event
  // from here.
  const auto* plan = std::get_if<protocols::SyncPlan>(&answer.data);
  if (plan == nullptr) return;
  // The files are reported ahead of the phase change, so a reader that sees "transferring" already
  // has the list.
  emit(reporter, run.sync_run_id, now, FilesPlanned{inbound_planned_files(run, *plan)});
  emit(reporter, run.sync_run_id, now, PhaseChanged{SyncRunPhase::kTransferring});
}

InboundReport begin_inbound_report(const protocols::FolderSyncRequest& request,
                                   const std::optional<p2p::LocalShare>& target_share,
                                   SyncActivityReporter* reporter, WallTime now) {
  InboundReport report;
  // An empty report makes the finishing step do nothing, so callers need no check of their own for
  // a missing reporter.
  if (reporter == nullptr) return report;
  if (const auto* manifest = std::get_if<protocols::SyncManifest>(&request)) {
    // The paths in flight are read before the request is served and do not depend on a run id: a
    // manifest without one goes unreported but still has its send-backs trimmed.
    report.skip = InboundReport::SkipSet{manifest->sync_pair_id,
                                         reporter->active_send_paths(manifest->sync_pair_id)};
    report.run = describe_inbound_sync_run(request, target_share);
  } else if (const auto* done = std::get_if<protocols::SyncComplete>(&request)) {
    report.completion_run_id = done->sync_run_id;
  } else if (const auto* deletes = std::get_if<protocols::DeleteFiles>(&request)) {
    if (deletes->sync_run_id) {
      // The paths are copied, so the report stays valid after the request has been moved away.
      report.deletes = InboundReport::DeleteReport{*deletes->sync_run_id, deletes->files};
    }
  }
  if (report.run) report_inbound_sync_start(*report.run, *reporter, now);
  if (report.deletes) {
    emit(*reporter, report.deletes->sync_run_id, now, PhaseChanged{SyncRunPhase::kDeleting});
  }
  return report;
}

// Files are read only to size the send-backs of a plan. Failures, deletes and completions just
// emit events, so they can finish on the calling thread.
bool needs_blocking_finish(const InboundReport& report,
                           const protocols::FolderSyncResponse& response) {
  return report.run && response.success &&
         std::holds_alternative<protocols::SyncPlan>(response.data);
}

void finish_inbound_report(const InboundReport& report, protocols::FolderSyncResponse& response,
                           SyncActivityReporter* reporter, WallTime now) {
  // This has to come before the run is reported, so that the planned files match the trimmed
  // answer. If local.txt and busy.txt would go back and busy.txt is in flight, only local.txt is
  // both answered and reported.
  if (report.skip && response.success) {
    const std::size_t skipped = p2p::remove_in_flight_send_backs(response.data, report.skip->paths);
    if (skipped > 0) {
      EP_LOG_INFO(kSyncLogTarget,
                  "[FolderSync] Skipping {} send-back(s) for pair {} already in flight on our own "
                  "push leg",
                  skipped, report.skip->sync_pair_id);
    }
  }
  if (reporter == nullptr) return;
  // At most one of these three applies, as begin_inbound_report fills them from different kinds of
  // request.
  if (report.run) report_inbound_sync_plan(*report.run, response, *reporter, now);
  if (report.deletes) report_deletes(*report.deletes, response, *reporter, now);
  if (report.completion_run_id) {
    report_completion(*report.completion_run_id, response, *reporter, now);
  }
}

}  // namespace tarnbeck::sync
