// OVERVIEW: how a peer's folder-sync run against this endpoint shows in the local sync activity.
// The run belongs to the requester, but this endpoint's users see it in the live view (and the
// cloud in "sync-progress") as a "p2p" run in the "target" role, keyed by the requester's run id.
//
// Per request, around the serving (FolderSyncServing::handle):
//   begin_inbound_report   before serving: notes what the request will report and reports the
//                          start ("sync_manifest" with a run id: run started, a 3600 s lease,
//                          "scanning"; "delete_files" with a run id: "deleting"), and takes the
//                          paths of the pair that this endpoint's own push leg is sending;
//   finish_inbound_report  after serving: drops those in-flight paths from the plan's send-backs
//                          (they are on their way already), then reports the planned files and
//                          "transferring" (or the failure), each deleted, kept or failed path,
//                          or the end of the run for "sync_complete".
// A request without "syncRunId" is served the same way and never reported; without a reporter
// nothing is reported and no send-back is dropped. Paths that the activity records refuse
// (validate_activity_path) are left out of the view and stay in the answer.
//
// finish_inbound_report reads file metadata under the share: run it on the blocking pool when
// needs_blocking_finish() says so. Pure otherwise; thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/local_share.h"
#include "core/sync/engine/activity_reporter.h"

namespace tarnbeck::sync {

inline constexpr std::uint64_t kInboundRunLeaseSecs = 3600;
inline constexpr std::string_view kDeleteIncompleteText = "delete did not complete";

// One inbound run as a "sync_manifest" describes it.
struct InboundSyncRun {
  std::string sync_run_id;
  RunStarted started;
  // Sizes of the requester's files (directories left out), for the files this endpoint receives.
  std::map<std::string, std::uint64_t, std::less<>> receive_sizes;
  // The registered target share's folder, for the sizes of the files it sends back.
  std::optional<std::filesystem::path> local_root;
};

// The run of a "sync_manifest" that carries a "syncRunId", or nothing. |target_share| is the
// registered share of the request's "targetShareId", when there is one: its name and folder
// (else the id stands as the name and the sizes of send-backs stay unknown). The direction is
// "bidirectional" or "pull" when spelled exactly so, else push; the source share is named by
// "sourceShareName", else "sourceShareId"; a path listed twice keeps its first size.
std::optional<InboundSyncRun> describe_inbound_sync_run(
    const protocols::FolderSyncRequest& request,
    const std::optional<p2p::LocalShare>& target_share);

// Run started, the lease, then "scanning".
void report_inbound_sync_start(const InboundSyncRun& run, SyncActivityReporter& reporter,
                               WallTime now);

// Appends a "delete" entry (size unknown) for each accepted path of |paths|, in order.
void append_planned_deletes(std::vector<SyncPlannedFile>& files,
                            const std::optional<std::vector<std::string>>& paths);

// The planned files of |plan|: "receive" for filesNeeded (the requester's sizes), "send" for
// filesToSend (sizes read under the local root, else the plan's filesToSendSizes; unknown
// without a local root), then "delete" for deletesOnTarget. Blocking.
std::vector<SyncPlannedFile> inbound_planned_files(const InboundSyncRun& run,
                                                   const protocols::SyncPlan& plan);

// A failed answer ends the run as "failed" with its error; a plan reports its planned files and
// then "transferring"; any other successful answer reports nothing. Blocking (see above).
void report_inbound_sync_plan(const InboundSyncRun& run,
                              const protocols::FolderSyncResponse& answer,
                              SyncActivityReporter& reporter, WallTime now);

// What one request reports, noted before it is served.
struct InboundReport {
  struct SkipSet {
    std::string sync_pair_id;
    std::set<std::string> paths;
  };
  struct DeleteReport {
    std::string sync_run_id;
    std::vector<std::string> files;
  };
  std::optional<SkipSet> skip;
  std::optional<InboundSyncRun> run;
  std::optional<std::string> completion_run_id;
  std::optional<DeleteReport> deletes;
};

// Notes what |request| reports and reports its start to |reporter| (null: none, and nothing is
// noted). |target_share| as for describe_inbound_sync_run.
InboundReport begin_inbound_report(const protocols::FolderSyncRequest& request,
                                   const std::optional<p2p::LocalShare>& target_share,
                                   SyncActivityReporter* reporter, WallTime now);

// True when finish_inbound_report would read files (a successful plan of a described run).
bool needs_blocking_finish(const InboundReport& report,
                           const protocols::FolderSyncResponse& response);

// Drops the skip set's paths from |response|'s send-backs (logging how many), then reports the
// outcome to |reporter| (null: none).
void finish_inbound_report(const InboundReport& report, protocols::FolderSyncResponse& response,
                           SyncActivityReporter* reporter, WallTime now);

}  // namespace tarnbeck::sync
