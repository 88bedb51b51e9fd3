/*
 * Runs one folder sync between this machine, as the source, and a linked peer. A planning stage
 * checks the source root, loads the base snapshot, scans the folder, links the peer and trades a
 * manifest for a plan; a text returned there ends the run. After that, failures are recorded in
 * the outcome and the run goes on: local preparation, sending, fetching back, deletions, then a
 * snapshot commit. All stages share one RunState, and the order counts, because the commit is
 * built from what the earlier stages left there. Disk work runs as jobs on a pool, so the
 * coroutines only wait for it.
 */
#include "core/sync/direct/direct_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/codec/codec.h"
#include "core/config/rate_limiter.h"
#include "core/crypto/key_agreement.h"
#include "core/sync/direct/file_transfer.h"
#include "core/sync/direct/local_apply.h"
#include "core/sync/engine/bandwidth_limit.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/large_deletion.h"
#include "core/sync/files/quarantine_set.h"
#include "core/sync/files/snapshot_commit.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_backfill.h"
#include "core/sync/files/sync_path.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

WallTime now() { return std::chrono::system_clock::now(); }

// A clock set before 1970 gives 0; casting the negative count directly would wrap to a huge
// unsigned value.
std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Everything one run carries from the plan to its end.
struct RunState {
  DirectRunContext ctx;
  SyncPairConfig pair;
  SyncRunReporter run{"", nullptr};
  std::string run_id;
  fs::path root;
  std::string root_text;
  // The pair's source_reader: only what it could read is scanned and sent. Null: the agent's
  // own rights.
  std::shared_ptr<const platform::AccountAccess> reader;
  // Loaded once in plan_run and not changed afterwards. Deletions, the manifest and the commit all
  // compare against this same copy.
  SyncSnapshot base;
  // The scan the peer planned from. It serves again as the final scan when the plan changes
  // nothing locally.
  std::vector<protocols::FileMetadata> first_scan;
  // The peer's answer to the manifest. prepare_local_side may erase entries from files_to_send, so
  // the later stages see a shorter list than the one announced in the live view.
  protocols::SyncPlan plan;
  p2p::PeerId peer;
  // Bytes per second, set only when the pair has its own positive limit. It shapes the local
  // limiter and is also passed to the peer for files it sends back.
  std::optional<std::uint64_t> own_rate;
  std::uint64_t files_moved = 0;
  std::uint64_t bytes_moved = 0;
  // Entries removed on both sides: delete_on_target and delete_locally each add to it.
  std::uint64_t deleted = 0;
  // Path and hash of each file the transfer tally reports as transferred. The hash may be empty,
  // in which case finish_run confirms the path without noting a hash.
  std::vector<std::pair<std::string, std::string>> arrived;
  // This list and the two below hold deletions that did not take effect. finish_run hands them to
  // the commit, so it can tell them from deletions that were carried out.
  std::vector<std::string> unapplied_target_deletes;
  std::vector<std::string> preserved_target_dirs;
  std::vector<std::string> refused_local_deletes;
  SyncRunOutcome outcome;
};

std::string debug_text_of(const protocols::FolderSyncResponseData& data) {
  return codec::debug(data);
}

// Planned-file rows for the live view; returns the index of each sent path.
std::map<std::string, std::uint64_t, std::less<>> publish_planned_files(RunState& s) {
  std::vector<SyncPlannedFile> rows;
  std::set<std::string, std::less<>> listed;
  std::map<std::string, std::uint64_t, std::less<>> sent_index;
  // The keys are views into first_scan, which stays unmodified for as long as this map lives.
  std::unordered_map<std::string_view, std::uint64_t> scanned_sizes;
  for (const auto& e : s.first_scan) {
    if (!e.is_dir) scanned_sizes.emplace(e.path, e.size);
  }
  // A planned_file_* helper gives either a row or a text. Only a row is appended and marked as
  // listed, so after a true result the new row's index is rows.size() - 1.
  auto add = [&](std::variant<SyncPlannedFile, std::string> row, const std::string& path) {
    auto* file = std::get_if<SyncPlannedFile>(&row);
    if (file == nullptr) return false;
    rows.push_back(std::move(*file));
    listed.insert(path);
    return true;
  };
  for (const std::string& path : s.plan.files_needed) {
    auto size = scanned_sizes.find(path);
    const bool added =
        size != scanned_sizes.end()
            ? add(planned_file_with_size(path, size->second, SyncFileDirection::kSend), path)
            : add(planned_file_without_size(path, SyncFileDirection::kSend), path);
    // Only sent files get an index, since send_files is the one consumer. With rows for "a" and
    // "b" already added, a third sent path "c" maps to 2. A path that got no row is missing from
    // the map, and a repeated path keeps its first index.
    if (added) sent_index.emplace(path, rows.size() - 1);
  }
  for (const std::string& path : s.plan.files_to_send) {
    auto size = s.plan.files_to_send_sizes.find(path);
    if (size != s.plan.files_to_send_sizes.end()) {
      add(planned_file_with_size(path, size->second, SyncFileDirection::kReceive), path);
    } else {
      add(planned_file_without_size(path, SyncFileDirection::kReceive), path);
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> skipped;
  for (const protocols::QuarantinedPath& q : s.plan.quarantined) {
    // A quarantined path that already has a send or receive row gets no second one, so it is not
    // shown as skipped while it still travels.
    if (listed.contains(q.path)) continue;
    if (add(planned_file_without_size(q.path, SyncFileDirection::kSend), q.path)) {
      skipped.emplace_back(rows.size() - 1, q.detail);
    }
  }
  s.run.emit_files_planned(std::move(rows), now());
  // These updates refer to rows by index, so they must follow emit_files_planned, which publishes
  // the rows.
  for (auto& [index, detail] : skipped) {
    s.run.emit_file_update(index, SyncFileState::kSkipped, 0, 0, std::move(detail), now());
  }
  return sent_index;
}

// Must finish before fetch_back, which can bring in files that belong in the new directories or
// replace copies that need a backup first. No failure here stops the run; each one is recorded and
// the loop moves on.
asio::awaitable<void> prepare_local_side(RunState& s) {
  for (const protocols::QuarantinedPath& q : s.plan.quarantined) {
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] peer quarantined '{}' ({}): {}", q.path, q.code,
                q.detail);
    record_run_error(s.outcome, peer_quarantine_error(q));
  }
  for (const std::string& dir : s.plan.dirs_to_create) {
    // The job runs on a pool thread, so it owns copies of the root and the path instead of
    // references into this coroutine.
    auto make = [root = s.root, dir] { return make_sync_dir(root, dir); };
    Result<void> made = co_await s.ctx.pool->run(std::move(make));
    if (!made) {
      if (made.error().code == Errc::kInvalidInput) {
        EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Invalid dir path {}: {}", dir,
                    made.error().message);
      } else {
        EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Failed to create dir {}: {}", dir,
                    made.error().message);
      }
      record_run_error(s.outcome, fmt::format("mkdir {}: {}", dir, made.error().message));
    }
  }
  for (const std::string& path : s.plan.backup_paths) {
    auto keep = [root = s.root, path] { return backup_conflict_copy(root, path); };
    Result<void> kept = co_await s.ctx.pool->run(std::move(keep));
    if (!kept) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] quarantined '{}': conflict backup failed: {}", path,
                  kept.error().message);
      record_run_error(s.outcome,
                       fmt::format("[code:conflict_backup_failed] {}: {}. The local copy was "
                                   "left untouched.",
                                   path, kept.error().message));
      // Without a backup the incoming version must not replace the local copy. Erasing the path
      // keeps fetch_back from asking for it, and also takes it out of the fetched paths given to
      // the commit.
      std::erase(s.plan.files_to_send, path);
    }
  }
}

// Fills a shared scope for the transfer, waits for sync_transfer_files to end, and only then reads
// the tally into the run's totals. Per-file failures become run errors, not an early end.
asio::awaitable<void> send_files(RunState& s,
                                 std::map<std::string, std::uint64_t, std::less<>> index) {
  std::shared_ptr<config::RateLimiter> limiter;
  // The limiter stays null when sync_unthrottled says so; the answer may depend on whether the
  // pair has a rate of its own.
  if (!sync_unthrottled(s.own_rate.has_value())) {
    limiter = config::new_unit_weight_rate_limiter(s.own_rate);
  }
  if (s.plan.files_needed.empty()) co_return;
  auto scope = std::make_shared<FileTransferScope>();
  scope->node = s.ctx.node;
  scope->pool = s.ctx.pool;
  scope->pair = s.pair;
  scope->run_id = s.run_id;
  scope->reporter = s.run;
  scope->source_root = s.root;
  // Files are read with the same account access the scan used, so both see the source with the
  // same rights.
  scope->reader = s.reader;
  scope->peer = s.peer;
  scope->file_index = std::move(index);
  for (const auto& [path, sig] : s.plan.file_signatures) scope->signatures.emplace(path, sig);
  scope->data_channel = s.ctx.data_channel;
  scope->limiter = limiter;
  scope->first_retry_wait = s.ctx.first_retry_wait;
  // A copy, because finish_run still needs files_needed for the commit and for the choice of
  // carried-over paths.
  std::vector<std::string> paths = s.plan.files_needed;
  co_await sync_transfer_files(scope, std::move(paths));
  s.files_moved += scope->tally.sent_files.load();
  s.bytes_moved += scope->tally.sent_bytes.load();
  for (std::string& failure : scope->tally.failures()) {
    record_run_error(s.outcome, std::move(failure));
  }
  s.arrived = scope->tally.transferred();
}

// A folder-sync request that ran out of time or lost its connection ("Folder sync request
// failed: Timeout", ": ConnectionClosed", ": Io(...)"): the connection it went on may be dead
// while it still counts as connected (a target killed and started again on new ports).
bool sync_request_lost_link(std::string_view text) {
  return text.ends_with(": Timeout") || text.ends_with(": ConnectionClosed") ||
         text.find(" failed: Io(") != std::string_view::npos;
}

// One folder-sync request to the target. After one that lost its link the connection is
// closed, so that the next link dials the target's current addresses instead of reusing it.
asio::awaitable<Result<protocols::FolderSyncResponse>> folder_sync_request(
    RunState& s, protocols::FolderSyncRequest request) {
  Result<protocols::FolderSyncResponse> answer =
      co_await s.ctx.node.send_folder_sync_request(s.peer, std::move(request));
  // An answer with success set to false did arrive over a working link, so it leaves the
  // connection open. Only an error whose text points to a lost link closes it.
  if (!answer && sync_request_lost_link(answer.error().message)) {
    EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Closing the connection to {} after: {}",
                s.peer.to_base58(), answer.error().message);
    co_await s.ctx.node.close_peer(s.peer);
  }
  co_return answer;
}

// Derives the public half from the run's secret and returns it as hex text. Without a secret the
// result is empty, and the request then carries no key.
std::optional<std::string> requester_key_hex(const DirectRunContext& ctx) {
  if (!ctx.x25519_secret) return std::nullopt;
  const crypto::Key32 pub = crypto::x25519_public_key(*ctx.x25519_secret);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

// Asks for one path per request, so a refusal or a lost answer is charged to that path alone and
// the loop continues with the next. The answers supply the counts added to the run's totals.
asio::awaitable<void> fetch_back(RunState& s) {
  if (s.plan.files_to_send.empty()) co_return;
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Requesting {} files back from target",
              s.plan.files_to_send.size());
  const std::optional<std::string> key = requester_key_hex(s.ctx);
  for (const std::string& path : s.plan.files_to_send) {
    protocols::SendFiles ask;
    ask.sync_pair_id = s.pair.id;
    ask.sync_run_id = s.run.activity_id();
    ask.source_share_id = s.pair.source_share_id;
    ask.target_share_id = s.pair.target_share_id;
    ask.files = {path};
    ask.requester_x25519_public_key = key;
    // The peer does the sending here, so the pair's rate has to travel in the request. It is empty
    // when the pair sets no limit.
    ask.max_bandwidth_bytes_per_sec = s.own_rate;
    protocols::FolderSyncRequest request(std::move(ask));
    Result<protocols::FolderSyncResponse> answer =
        co_await folder_sync_request(s, std::move(request));
    if (!answer) {
      record_run_error(s.outcome, fmt::format("send-back request error for {}: {}", path,
                                              answer.error().message));
      continue;
    }
    if (!answer->success) {
      record_run_error(s.outcome, fmt::format("send-back failed for {}: {}", path,
                                              answer->error.value_or("unknown error")));
      continue;
    }
    // The answer's data is a variant, so a success flag alone does not prove that it holds a
    // FilesSent.
    const auto* sent = std::get_if<protocols::FilesSent>(&answer->data);
    if (sent == nullptr) {
      record_run_error(s.outcome, fmt::format("unexpected response while receiving {}", path));
      continue;
    }
    s.files_moved += sent->files_sent;
    s.bytes_moved += sent->bytes_sent;
    EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Received {} back from target ({} bytes, {} failed)",
                path, sent->bytes_sent, sent->files_failed);
    // A successful answer can still report files that failed on the peer, so these count as errors
    // beside the files that were sent.
    if (sent->files_failed > 0) {
      s.outcome.errors_total += sent->files_failed;
      s.outcome.errors.push_back(fmt::format("send-back file failed on peer: {}", path));
    }
  }
}

// Every path out after the request was sent either counts the deletions or keeps the list in
// unapplied_target_deletes, so the commit does not take a failed deletion for a finished one.
asio::awaitable<void> delete_on_target(RunState& s) {
  std::vector<std::string> list;
  // A list from the peer is used as it stands, and an empty one asks for no file deletions. Only
  // when the plan has no list are they worked out here: files in the base that the scan no longer
  // has. With base {a, b, c} and scan {a, c} the list is [b].
  if (s.plan.deletes_on_target) {
    list = *s.plan.deletes_on_target;
  } else {
    std::unordered_set<std::string_view> scanned;
    for (const auto& e : s.first_scan) scanned.insert(e.path);
    for (const auto& [path, state] : s.base.files) {
      if (!scanned.contains(path)) list.push_back(path);
    }
  }
  // Counted before the directories are appended, and compared with the number of files in the
  // base, so that file deletions are measured against files.
  const std::uint64_t planned_files = count_snapshot_file_deletions(s.base, list);
  // In a push, directories that vanished from the source are added here by comparing base and
  // scan. They come after the files in the list.
  if (s.pair.direction == "push") {
    std::vector<std::string> gone = removed_source_dirs(s.base, s.first_scan);
    list.insert(list.end(), gone.begin(), gone.end());
  }
  if (list.empty()) co_return;
  // The large-deletion check only writes a log entry; the request goes out either way.
  if (is_large_deletion(planned_files, s.base.files.size())) {
    EP_LOG_INFO(kSyncLogTarget,
                "[SyncEngine] Large deletion pair={} side=target planned_files={} "
                "previously_synced_files={}",
                s.pair.id, planned_files, s.base.files.size());
  }
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Requesting deletion of {} entries on target",
              list.size());
  protocols::DeleteFiles del;
  del.sync_pair_id = s.pair.id;
  del.sync_run_id = s.run.activity_id();
  del.target_share_id = s.pair.target_share_id;
  // Copied, not moved: the list is still needed to match the preserved paths, to compare counts
  // and to record unapplied entries.
  del.files = list;
  protocols::FolderSyncRequest request(std::move(del));
  Result<protocols::FolderSyncResponse> answer =
      co_await folder_sync_request(s, std::move(request));
  if (!answer) {
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] DeleteFiles request error: {}",
                answer.error().message);
    record_run_error(s.outcome, fmt::format("target deletion error: {}", answer.error().message));
    // Without an answer there is no telling which entries the target deleted, so the whole list
    // counts as unapplied.
    s.unapplied_target_deletes = std::move(list);
    co_return;
  }
  if (!answer->success) {
    const std::string why = answer->error.value_or("unknown");
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] DeleteFiles failed: {}", why);
    record_run_error(s.outcome, fmt::format("target deletion failed: {}", why));
    s.unapplied_target_deletes = std::move(list);
    co_return;
  }
  const auto* deleted = std::get_if<protocols::FilesDeleted>(&answer->data);
  if (deleted == nullptr) {
    record_run_error(s.outcome, "unexpected response to DeleteFiles");
    s.unapplied_target_deletes = std::move(list);
    co_return;
  }
  std::vector<std::string> preserved = filter_preserved_paths(list, deleted->preserved_paths);
  const std::uint64_t count = deleted->deleted_count;
  // The target's count includes directories it preserved, so they are taken off: 5 processed with
  // 2 preserved adds 3. The comparison keeps the unsigned subtraction from wrapping when the count
  // is not larger.
  s.deleted += count > preserved.size() ? count - preserved.size() : 0;
  if (!preserved.empty()) {
    EP_LOG_INFO(kSyncLogTarget,
                "[SyncEngine] Target preserved {} non-empty director(ies); keeping them in the "
                "base so the delete is retried",
                preserved.size());
    s.preserved_target_dirs = std::move(preserved);
  }
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Deleted {}/{} requested entries on target", count,
              list.size());
  // The count does not say which entries were left out. With 7 of 10 processed, all 10 therefore
  // go into unapplied_target_deletes, although the 7 still add to the run's total.
  if (count < list.size()) {
    record_run_error(
        s.outcome, fmt::format("target deletion incomplete: {}/{} processed", count, list.size()));
    s.unapplied_target_deletes = std::move(list);
  }
}

// Carries out the deletions the plan asks for on this side, one job per path. Each result is
// sorted into removed, harmless, refused or failed, and no single path stops the others.
asio::awaitable<void> delete_locally(RunState& s) {
  if (s.plan.files_to_delete.empty()) co_return;
  const std::uint64_t planned_files = count_snapshot_file_deletions(s.base, s.plan.files_to_delete);
  if (is_large_deletion(planned_files, s.base.files.size())) {
    EP_LOG_INFO(kSyncLogTarget,
                "[SyncEngine] Large deletion pair={} side=local planned_files={} "
                "previously_synced_files={}",
                s.pair.id, planned_files, s.base.files.size());
  }
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Deleting {} entries locally (plan-mandated)",
              s.plan.files_to_delete.size());
  std::vector<std::string> paths = s.plan.files_to_delete;
  std::sort(paths.begin(), paths.end());
  std::uint64_t removed = 0;
  // One shared, read-only copy of the base serves every job, so a large snapshot is not copied
  // again for each path.
  auto base = std::make_shared<const SyncSnapshot>(s.base);
  for (const std::string& path : paths) {
    auto remove = [root = s.root, path, base] { return delete_local_entry(root, path, *base); };
    Result<LocalDeleteResult> ran =
        co_await run_blocking_job(*s.ctx.pool, std::move(remove), "", "local delete");
    // A verification that could not finish proves nothing: the file stays, as for a refusal.
    LocalDeleteResult result =
        ran ? std::move(*ran)
            : LocalDeleteResult{LocalDeleteKind::kRefused,
                                fmt::format("verify task failed: {}", ran.error().message)};
    switch (result.kind) {
      case LocalDeleteKind::kRemoved:
        ++removed;
        break;
      case LocalDeleteKind::kAbsent:
        break;
      // An invalid path is logged and skipped, but it does not become a run error.
      case LocalDeleteKind::kInvalid:
        EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Skipping invalid source delete path {}: {}", path,
                    result.text);
        break;
      // A refusal means the file stays although the plan wanted it gone. Besides the run error,
      // the path is kept in refused_local_deletes, which finish_run adds to the commit's
      // carried-over paths.
      case LocalDeleteKind::kRefused:
        EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] refusing planned local delete of {}: {}", path,
                    result.text);
        record_run_error(s.outcome,
                         fmt::format("[code:ambiguous_edit_delete] {}: {}", path, result.text));
        s.refused_local_deletes.push_back(path);
        break;
      case LocalDeleteKind::kPreserved:
        EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Preserving {}: {} (not a run failure)", path,
                    result.text);
        break;
      case LocalDeleteKind::kFailed:
        EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Failed to delete local {}: {}", path,
                    result.text);
        record_run_error(s.outcome, fmt::format("local delete {}: {}", path, result.text));
        break;
    }
  }
  EP_LOG_INFO(kSyncLogTarget,
              "[SyncEngine] Local deletion finished pair={} deleted={} planned_entries={}",
              s.pair.id, removed, paths.size());
  s.deleted += removed;
}

// Tells the peer that the run is over, obtains a final picture of the source and commits the new
// snapshot. It must run last, because it reads the lists that all the other stages fill.
asio::awaitable<void> finish_run(RunState& s) {
  protocols::SyncComplete done;
  done.transfer_id = s.run_id;
  done.sync_run_id = s.run.activity_id();
  // The message field has 32 bits, so a larger count is capped rather than wrapped: 5,000,000,000
  // files are reported as 4,294,967,295.
  done.total_files = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.files_moved, UINT32_MAX));
  done.total_bytes = s.bytes_moved;
  // The answer to this message is ignored, so a failure does not count as a run error. A lost link
  // still closes the connection through folder_sync_request.
  protocols::FolderSyncRequest complete(std::move(done));
  (void)co_await folder_sync_request(s, std::move(complete));

  s.run.emit_phase(SyncRunPhase::kVerifying, now());
  // This looks at what was planned, not at what succeeded, so even a failed attempt leads to a new
  // scan. Planned local deletions count only with sync_delete, because otherwise delete_locally
  // does not run.
  const bool changed_locally = !s.plan.dirs_to_create.empty() || !s.plan.files_to_send.empty() ||
                               (s.pair.sync_delete && !s.plan.files_to_delete.empty());
  std::optional<std::vector<protocols::FileMetadata>> final_scan;
  if (!changed_locally) {
    final_scan = s.first_scan;
  } else {
    auto rescan = [root = s.root, files = s.base.files, reader = s.reader] {
      return scan_folder_with_snapshot(root, files, reader);
    };
    Result<Result<ScanResult>> ran =
        co_await run_blocking_job(*s.ctx.pool, std::move(rescan), "", "final source scan");
    // There are two layers of failure: the job may not finish, or the scan inside it may fail.
    // Both are folded into one result, while ran is still tested first to give the task failure
    // its own message.
    Result<ScanResult> scanned = ran ? std::move(*ran) : Result<ScanResult>(ran.error());
    if (!ran) {
      const std::string text = fmt::format(
          "final source scan task failed after local sync mutations: {}", ran.error().message);
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] {}", text);
      record_run_error(s.outcome, text);
    } else if (!scanned) {
      const std::string text = fmt::format(
          "final source scan failed after local sync mutations: {}", scanned.error().message);
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] {}", text);
      record_run_error(s.outcome, text);
    } else if (!scanned->errors.empty()) {
      const std::string text =
          fmt::format("final source scan incomplete after local sync mutations: {} error(s)",
                      scanned->errors.size());
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] {}", text);
      record_run_error(s.outcome, text);
    } else {
      final_scan = std::move(scanned->files);
    }
  }
  bool committed = false;
  // Without a complete scan no snapshot is committed for this run, and the backfill below is
  // skipped as well.
  if (!final_scan) {
    EP_LOG_WARN(kSyncLogTarget,
                "[SyncEngine] Skipping snapshot update for {} because the local scan was "
                "incomplete",
                s.pair.id);
  } else {
    SnapshotCommit commit;
    commit.leg_id = s.pair.id;
    commit.base = s.base;
    commit.final_scan = std::move(*final_scan);
    commit.first_scan = s.first_scan;
    commit.sent_paths = s.plan.files_needed;
    commit.fetched_paths = s.plan.files_to_send;
    commit.created_dirs = s.plan.dirs_to_create;
    for (const auto& [path, hash] : s.arrived) {
      commit.confirmed_paths.insert(path);
      if (!hash.empty()) commit.transfer_hashes[path] = hash;
    }
    commit.unapplied_target_deletes = s.unapplied_target_deletes;
    commit.preserved_target_dirs = s.preserved_target_dirs;
    // Uses files_to_send as it stands now. A path dropped after a failed backup no longer counts
    // as travelling, so its quarantine entry is carried over.
    commit.carryover_paths =
        select_quarantine_carryover(s.plan.quarantined, s.plan.files_needed, s.plan.files_to_send);
    commit.carryover_paths.insert(commit.carryover_paths.end(), s.refused_local_deletes.begin(),
                                  s.refused_local_deletes.end());
    // The commit is moved into the job, which runs on a pool thread. unix_now is called inside the
    // job, so the stamp is taken when the write starts.
    auto write = [dir = s.ctx.state_dir, commit = std::move(commit)] {
      return commit_sync_snapshot(dir, commit, unix_now());
    };
    Result<Result<void>> ran =
        co_await run_blocking_job(*s.ctx.pool, std::move(write), "", "snapshot commit");
    Result<void> written = ran ? std::move(*ran) : Result<void>(std::move(ran).error());
    if (!written) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] {}", written.error().message);
      record_run_error(s.outcome, fmt::format("snapshot save failed: {}", written.error().message));
    } else {
      committed = true;
    }
  }
  // The backfill works on the stored state of this leg, so it waits for a successful commit. Its
  // failure is only logged and leaves the outcome unchanged.
  if (committed && s.pair.direction == "bidirectional" && s.pair.sync_delete) {
    auto backfill = [dir = s.ctx.state_dir, leg = s.pair.id, root = s.root] {
      return run_sync_backfill(dir, leg, root);
    };
    Result<BackfillSummary> filled =
        co_await run_blocking_job(*s.ctx.pool, std::move(backfill), "", "sync backfill");
    if (!filled) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] backfill task failed for {}: {}", s.pair.id,
                  filled.error().message);
    }
  }
}

// The fields are filled by position, so this order must match the declaration of
// SnapshotFileState; reordering either one could mix up values of the same type without an error.
std::vector<protocols::SnapshotFileState> snapshot_files_of(const SyncSnapshot& base) {
  std::vector<protocols::SnapshotFileState> out;
  out.reserve(base.files.size());
  for (const auto& [path, state] : base.files) {
    out.push_back(protocols::SnapshotFileState{path, state.size, state.mtime, state.synced_at,
                                               state.content_hash, state.strong_hash});
  }
  return out;
}

// Steps before the plan; a text ends the run.
asio::awaitable<std::optional<std::string>> plan_run(RunState& s, bool link_first) {
  // Links before the scan, so an unreachable peer is noticed before a long scan is spent on it.
  // Only an error matters here; s.peer comes from the link made after the scan.
  if (link_first) {
    s.run.emit_phase(SyncRunPhase::kConnecting, now());
    std::variant<p2p::PeerId, std::string> early =
        co_await link_peer_for_sync(s.ctx.connector, s.pair);
    if (auto* text = std::get_if<std::string>(&early)) co_return std::move(*text);
  }
  s.run.emit_phase(SyncRunPhase::kScanning, now());
  if (!s.pair.source_local_path) co_return std::string("Source local path not resolved");
  s.root_text = *s.pair.source_local_path;
  s.root = fs::path(s.root_text);
  if (s.pair.source_reader) {
    s.reader = std::make_shared<const platform::AccountAccess>(*s.pair.source_reader);
  }
  std::string code = "source_unavailable";
  std::string label = "Source";
  std::variant<PathAvailability, std::string> probe =
      co_await probe_path_availability(s.ctx.pool, s.root, std::move(code), std::move(label));
  if (auto* text = std::get_if<std::string>(&probe)) co_return std::move(*text);
  if (!std::get<PathAvailability>(probe).exists) {
    co_return fmt::format("Source path does not exist: {}", s.root_text);
  }
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Starting {} sync for pair {} ({})", s.pair.direction,
              s.pair.id, s.root_text);
  // Runs before the snapshot is loaded. A job failure gets its own prefix, while an error from the
  // check itself is returned word for word.
  auto check = [dir = s.ctx.state_dir, leg = s.pair.id] { return check_source_root(dir, leg); };
  Result<Result<void>> checked =
      co_await run_blocking_job(*s.ctx.pool, std::move(check), "", "source root check");
  if (!checked) co_return fmt::format("Source mount check failed: {}", checked.error().message);
  if (!*checked) co_return checked->error().message;
  auto load = [dir = s.ctx.state_dir, leg = s.pair.id] { return load_sync_snapshot(dir, leg); };
  s.base = co_await s.ctx.pool->run(std::move(load));

  // The mount guard: a root that was a mounted volume must not be synced as a plain directory.
  SourceMountState mount = SourceMountState::kUndetermined;
  // Without a probe the state stays undetermined, and it still passes through the check and the
  // record below.
  if (s.ctx.mount_probe) {
    auto test = [probe = s.ctx.mount_probe, root = s.root] { return probe(root); };
    mount = co_await s.ctx.pool->run(std::move(test));
  }
  if (std::optional<std::string> refused = check_source_mount(s.base, s.root_text, mount)) {
    co_return std::move(*refused);
  }
  // Recorded only after the check has accepted the state, so a refused mount state is not written.
  // A failed write is logged and the run continues.
  auto record = [dir = s.ctx.state_dir, leg = s.pair.id, path = s.root_text, mount] {
    return record_source_mount_state(dir, leg, path, mount);
  };
  Result<void> recorded = co_await s.ctx.pool->run(std::move(record));
  if (!recorded) {
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] failed to record source root mount state for {}: {}",
                s.pair.id, recorded.error().message);
  }

  auto scan = [root = s.root, files = s.base.files, reader = s.reader] {
    return scan_folder_with_snapshot(root, files, reader);
  };
  Result<Result<ScanResult>> ran =
      co_await run_blocking_job(*s.ctx.pool, std::move(scan), "", "source scan");
  if (!ran) co_return fmt::format("Scan task failed: {}", ran.error().message);
  Result<ScanResult> scanned = std::move(*ran);
  if (!scanned) co_return fmt::format("Failed to scan source: {}", scanned.error().message);
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Scanned {} files/dirs in source ({} errors)",
              scanned->files.size(), scanned->errors.size());
  // One unreadable entry is enough to stop. delete_on_target can treat a path absent from the scan
  // as deleted at the source, so a gap in the scan could remove good files on the target.
  if (!scanned->errors.empty()) {
    co_return fmt::format(
        "[code:source_scan_incomplete] Source scan had {} entry error(s); refusing to mutate "
        "either endpoint. First error: {}",
        scanned->errors.size(), scanned->errors.front());
  }
  s.first_scan = std::move(scanned->files);
  // Catches a source that looks emptied compared with the base before the peer is asked to plan
  // anything from it.
  if (std::optional<std::string> empty =
          check_source_not_emptied(s.base, s.first_scan, s.root_text)) {
    co_return std::move(*empty);
  }

  s.run.emit_phase(SyncRunPhase::kConnecting, now());
  std::variant<p2p::PeerId, std::string> linked =
      co_await link_peer_for_sync(s.ctx.connector, s.pair);
  if (auto* text = std::get_if<std::string>(&linked)) co_return std::move(*text);
  s.peer = std::get<p2p::PeerId>(linked);

  // This id names the transfer and goes out in SyncComplete as transfer_id. The requests carry the
  // reporter's activity id as sync_run_id, so the two are not interchangeable.
  s.run_id = fmt::format("sync-{}", platform::random_uuid_v4());
  // Checked before the manifest is built, so an oversized share ends the run without copying its
  // lists or sending a request.
  const std::uint64_t estimate = estimate_manifest_bytes(s.first_scan, s.base);
  if (estimate > kManifestSizeLimit) {
    co_return fmt::format(
        "[code:share_too_large] Sync manifest for {} files (~{}MB) exceeds the protocol limit. "
        "Hint: Split this share into smaller sync pairs.",
        s.first_scan.size(), estimate / 1'048'576);
  }

  s.run.emit_phase(SyncRunPhase::kPlanning, now());
  protocols::SyncManifest manifest;
  manifest.sync_pair_id = s.pair.id;
  manifest.sync_run_id = s.run.activity_id();
  manifest.direction = s.pair.direction;
  manifest.source_share_id = s.pair.source_share_id;
  manifest.source_share_name = s.pair.source_share_name;
  manifest.target_share_id = s.pair.target_share_id;
  manifest.files = s.first_scan;
  manifest.snapshot_files = snapshot_files_of(s.base);
  manifest.snapshot_dirs = s.base.dirs;
  manifest.sync_delete = s.pair.sync_delete;
  // States what delete_locally does: each planned deletion goes through delete_local_entry
  // together with the base snapshot, and may be refused there.
  manifest.verifies_planned_deletes = true;
  protocols::FolderSyncRequest request(std::move(manifest));
  Result<protocols::FolderSyncResponse> answer =
      co_await folder_sync_request(s, std::move(request));
  if (!answer) co_return fmt::format("FolderSync SyncManifest failed: {}", answer.error().message);
  if (!answer->success) {
    co_return fmt::format("FolderSync rejected: {}", answer->error.value_or(""));
  }
  auto* plan = std::get_if<protocols::SyncPlan>(&answer->data);
  if (plan == nullptr) {
    co_return fmt::format("unexpected folder-sync response variant to SyncManifest: {}",
                          debug_text_of(answer->data));
  }
  s.plan = std::move(*plan);
  co_return std::nullopt;
}

}  // namespace

// Each text falls into at most one class, and blocking is tested first, so a text that fits both
// counts as blocking. errors_total counts every call, while the list stops growing at
// kKeptRunErrors and can be shorter than the total.
void record_run_error(SyncRunOutcome& outcome, std::string text) {
  ++outcome.errors_total;
  if (is_blocking_failure(text)) {
    ++outcome.blocked_errors;
  } else if (is_transient_failure(text)) {
    ++outcome.transient_errors;
  }
  if (outcome.errors.size() < kKeptRunErrors) outcome.errors.push_back(std::move(text));
}

// Adds a fixed amount per entry to the length of its path. A file with a 44-byte path that is in
// both the scan and the base counts 300 + 332 = 632 bytes. This is an estimate, not the encoded
// size.
std::uint64_t estimate_manifest_bytes(const std::vector<protocols::FileMetadata>& scan,
                                      const SyncSnapshot& base) {
  std::uint64_t total = 0;
  for (const auto& e : scan) total += e.path.size() + 256;
  for (const auto& [path, state] : base.files) total += path.size() + 288;
  for (const std::string& dir : base.dirs) total += dir.size() + 8;
  return total;
}

// Only directory entries of the scan count as present, so a directory replaced by a file of the
// same name is still reported. With base dirs {a, b} and a scan that has only directory a, the
// result is [b]. The output is sorted.
std::vector<std::string> removed_source_dirs(const SyncSnapshot& base,
                                             const std::vector<protocols::FileMetadata>& scan) {
  std::unordered_set<std::string_view> dirs;
  for (const auto& e : scan) {
    if (e.is_dir) dirs.insert(e.path);
  }
  std::vector<std::string> out;
  for (const std::string& dir : base.dirs) {
    if (!dirs.contains(dir)) out.push_back(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts from the peer's answer and passes it through retain_listed with the requested paths.
// delete_on_target subtracts the size of the result from the target's count.
std::vector<std::string> filter_preserved_paths(const std::vector<std::string>& requested,
                                                const std::vector<std::string>& preserved) {
  const std::set<std::string, std::less<>> asked(requested.begin(), requested.end());
  std::vector<std::string> out = preserved;
  retain_listed(out, asked);
  return out;
}

namespace {

constexpr std::array<std::string_view, 5> kPlanQuarantineCodes = {
    "path_type_conflict", "ambiguous_equal_timestamp", "name_collision", "ambiguous_edit_delete",
    "conflict_backup_failed"};

// Turns the opening bracket of each marker into a parenthesis: "[code:x] text" becomes "(code:x]
// text". Swapping one character for another keeps the length, so the search can go on from the
// next position.
std::string without_markers(std::string text) {
  for (std::string_view marker : {std::string_view("[code:"), std::string_view("[sync_method_")}) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      text[at] = '(';
    }
  }
  return text;
}

}  // namespace

// The text comes from the peer, so only codes in the fixed list pass through and any other becomes
// peer_quarantined. Path and detail lose their markers, which leaves the leading code as the only
// marker in the line.
std::string peer_quarantine_error(const protocols::QuarantinedPath& q) {
  const bool known = std::ranges::find(kPlanQuarantineCodes, q.code) != kPlanQuarantineCodes.end();
  return fmt::format("[code:{}] {}: {}", known ? std::string_view(q.code) : "peer_quarantined",
                     without_markers(q.path), without_markers(q.detail));
}

// Picks the quarantined paths the commit must carry over. An ambiguous_edit_delete path that is
// also sent or fetched is left out, since this run moves the file anyway; with any other code the
// path stays in, even if it travels.
std::vector<std::string> select_quarantine_carryover(
    const std::vector<protocols::QuarantinedPath>& quarantined,
    const std::vector<std::string>& files_needed, const std::vector<std::string>& files_to_send) {
  const std::unordered_set<std::string_view> needed(files_needed.begin(), files_needed.end());
  const std::unordered_set<std::string_view> sent_back(files_to_send.begin(), files_to_send.end());
  std::vector<std::string> out;
  for (const protocols::QuarantinedPath& q : quarantined) {
    const bool travels = needed.contains(q.path) || sent_back.contains(q.path);
    if (q.code == "ambiguous_edit_delete" && travels) continue;
    out.push_back(q.path);
  }
  return out;
}

std::uint64_t count_snapshot_file_deletions(const SyncSnapshot& base,
                                            const std::vector<std::string>& paths) {
  // The set holds views into base.dirs, so it is only valid during this call. It lets the count
  // tell directories from files by the base, not by the disk.
  const std::unordered_set<std::string_view> dirs(base.dirs.begin(), base.dirs.end());
  return count_file_deletions(paths, [&dirs](std::string_view p) { return dirs.contains(p); });
}

// Gives back a text when planning fails, and otherwise an outcome, even if later stages recorded
// errors. Callers therefore have to look at the error counts as well as at which kind of result
// they got.
asio::awaitable<SyncRunResult> run_p2p_sync(DirectRunContext context, DirectRunRequest request) {
  RunState s;
  s.ctx = std::move(context);
  s.pair = std::move(request.pair);
  s.run = SyncRunReporter(request.activity_id, s.ctx.reporter);
  // One megabit per second is 125,000 bytes per second, so a limit of 8 becomes 1,000,000.
  // Widening to 64 bits first keeps the product from overflowing. A missing or zero limit leaves
  // own_rate empty.
  if (s.pair.max_bandwidth_mbps && *s.pair.max_bandwidth_mbps > 0) {
    s.own_rate = std::uint64_t{*s.pair.max_bandwidth_mbps} * 125'000;
  }
  std::optional<std::string> failed = co_await plan_run(s, request.link_first);
  if (failed) co_return SyncRunResult(std::move(*failed));

  if (!s.plan.file_signatures.empty()) {
    EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] Received {} delta signatures from peer",
                s.plan.file_signatures.size());
  }
  EP_LOG_INFO(kSyncLogTarget,
              "[SyncEngine] Peer needs {} files, will send back {} files, {} dirs, {} deletes on "
              "source",
              s.plan.files_needed.size(), s.plan.files_to_send.size(), s.plan.dirs_needed.size(),
              s.plan.files_to_delete.size());
  // Built before prepare_local_side can shorten the plan, so a file whose backup fails later still
  // has its row in the live view.
  std::map<std::string, std::uint64_t, std::less<>> index = publish_planned_files(s);

  s.run.emit_phase(SyncRunPhase::kTransferring, now());
  co_await prepare_local_side(s);
  co_await send_files(s, std::move(index));
  co_await fetch_back(s);
  if (s.pair.sync_delete) {
    s.run.emit_phase(SyncRunPhase::kDeleting, now());
    // A pull does not ask the target to delete anything, but local deletions from the plan still
    // apply.
    if (s.pair.direction != "pull") co_await delete_on_target(s);
    co_await delete_locally(s);
  }
  co_await finish_run(s);

  // The totals are copied only after finish_run, when no stage can add to them any more, and
  // before the outcome is moved into the result.
  s.outcome.files_transferred += s.files_moved;
  s.outcome.bytes_transferred += s.bytes_moved;
  s.outcome.files_deleted += s.deleted;
  co_return SyncRunResult(std::move(s.outcome));
}

}  // namespace tarnbeck::sync
