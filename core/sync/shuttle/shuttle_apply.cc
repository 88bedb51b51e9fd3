/*
 * Takes a pending manifest through to a finished receive on this endpoint. It fetches the pair
 * record from the cloud, refuses unless record, gate, local share and key all fit, and returns
 * early for versions already applied. Only then does it announce a run, call the receiver and
 * report the result. Refusals therefore leave no live activity and send no run report. On success
 * the order is cloud report, local commit, completed state; a failure in either of the first two
 * ends the run as failed.
 */
#include "core/sync/shuttle/shuttle_apply.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/cloud/sync_ops.h"
#include "core/config/env.h"
#include "core/crypto/key_agreement.h"
#include "core/sync/engine/failure_text.h"
#include "core/sync/shuttle/object_download.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/send_params.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/shuttle_receiver.h"
#include "core/tasks/sync_auth_scope.h"
#include "platform/machine_facts.h"

namespace tarnbeck::shuttle {
namespace asio = boost::asio;
namespace {

// Turned-down manifests carry kPermission, while cloud trouble gives kUnavailable or kProtocol and
// index trouble kIo, so a caller can tell them apart by code.
Error refusal(std::string text) { return Error(Errc::kPermission, std::move(text)); }

std::string now_text() { return cloud::sync_report_time_text(std::chrono::system_clock::now()); }

// The live view keys a run by its run key; the cloud's run report carries the fresh UUID.
struct ShuttleRunIds {
  std::string run_key;
  std::string run_id;
};

// The run key depends only on its inputs: a second attempt at version 12 of pair p7 has the key
// shuttle:p7:12 again, but a new run id.
ShuttleRunIds shuttle_run_ids(std::string_view pair_id, std::uint64_t version) {
  return {fmt::format("shuttle:{}:{}", pair_id, version), platform::random_uuid_v4()};
}

}  // namespace

std::string canonical_payload_prefix(std::string_view pair_id, std::string_view endpoint_id,
                                     std::uint64_t version) {
  return generation_payload_prefix(pair_id, endpoint_id, version);
}

// A manifest without a prefix passes. A prefix that is present must equal the one rebuilt from the
// manifest's own pair, publisher and version, so it cannot point the receiver at the objects of
// another pair or version.
bool payload_prefix_is_canonical(const cloud::PendingManifest& manifest) {
  return !manifest.payload_prefix ||
         *manifest.payload_prefix == canonical_payload_prefix(manifest.sync_pair_id,
                                                              manifest.peer_endpoint_id,
                                                              manifest.version);
}

// The inputs are taken by value so that the coroutine frame owns them across every suspension; the
// references m and pair_id point into that copy and would dangle if it were a borrowed temporary.
asio::awaitable<Result<void>> apply_shuttle_signal(ShuttleApplyInputs in) {
  const cloud::PendingManifest& m = in.manifest;
  const std::string& pair_id = m.sync_pair_id;
  auto fetched = co_await cloud::get_sync_pair(*in.api, pair_id);
  if (!fetched) {
    co_return Error(Errc::kUnavailable, fmt::format("get_sync_pair({}): {}", pair_id,
                                                    cloud::describe_api_error(fetched.error())));
  }
  if (!fetched->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable, fmt::format("get_sync_pair({}): {}", pair_id,
                                                    fetched->error.value_or("unknown error")));
  }
  // Points into fetched, which must stay alive and unchanged for as long as pair is used, down to
  // the receiver call.
  const cloud::SyncPairDetail* pair = fetched->payload();
  if (pair == nullptr) {
    co_return Error(Errc::kProtocol, fmt::format("get_sync_pair({}): empty response", pair_id));
  }
  // The record must answer for the id that was asked for, because the checks below read the record
  // while the key and the cursor use the manifest's id.
  if (pair->id != pair_id) co_return refusal("shuttle apply rejected mismatched pair identity");
  if (pair->sync_method != "shuttle" || pair->status != "active") {
    co_return refusal(
        fmt::format("shuttle apply rejected inactive or non-Shuttle pair {}", pair_id));
  }
  // Ties the manifest's publisher to the pair's source; the cursor, the payload prefix and the
  // receiver call below all use this endpoint id.
  if (pair->source_endpoint_id != m.peer_endpoint_id) {
    co_return refusal(
        fmt::format("shuttle apply rejected manifest publisher outside signed pair {}", pair_id));
  }
  // Without a gate this whole step is skipped. With one, a block reason refuses even when
  // enforcement is off, while an authorization is demanded only when it is on.
  if (in.gate) {
    if (auto blocked = co_await in.gate->epk_block_reason()) co_return refusal(*blocked);
    if (co_await in.gate->epk_enforced()) {
      if (!pair->epk_task_auth) {
        co_return refusal(fmt::format(
            "EPK_TASK_AUTH_REQUIRED: Shuttle pair {} has no TarnSignet authorization", pair_id));
      }
      // Revision 0 counts as absent. The revision is also an argument of the authorization check
      // below.
      if (pair->epk_task_revision == 0) {
        co_return refusal(fmt::format(
            "EPK_TASK_AUTH_INVALID: Shuttle pair {} has no authorization revision", pair_id));
      }
      // Both sides must be named in full, and the target must be this very endpoint (its
      // peer id and key too), before the signature over them means anything.
      const tasks::OwnSyncIdentity self{in.endpoint_id, in.peer_id, in.x25519_b64};
      auto scope = tasks::shuttle_sync_auth_scope(*pair, self);
      // The scope call yields either a reason as text or the JSON scope. The text case leaves
      // here, which is what allows the plain std::get below.
      if (auto* why = std::get_if<std::string>(&scope)) co_return refusal(*why);
      auto denied = co_await in.gate->task_auth_error_message(*pair->epk_task_auth, "sync", pair_id,
                                                              std::get<nlohmann::json>(scope),
                                                              pair->epk_task_revision);
      if (denied) co_return refusal(*denied);
    }
  }
  // Both branches refuse; the inner test only separates being the pair's sender from having no
  // part in it.
  if (pair->target_endpoint_id != in.endpoint_id) {
    if (pair->source_endpoint_id == in.endpoint_id) {
      co_return refusal(fmt::format(
          "shuttle apply skipped: pair {} sender == us; bidi not yet supported", pair_id));
    }
    co_return refusal(
        fmt::format("shuttle apply skipped: pair {} doesn't reference this endpoint", pair_id));
  }
  // The pair gives only a share id. The directory written to comes from this local lookup, not
  // from the cloud's record.
  auto share = in.find_share(pair->target_share_id);
  if (!share) {
    co_return refusal(
        fmt::format("shuttle apply skipped: target share {} not in heartbeat snapshot yet",
                    pair->target_share_id));
  }
  if (!pair->source_x25519_public_key) {
    co_return refusal(fmt::format(
        "shuttle apply skipped: peer endpoint x25519 public key missing for pair {}", pair_id));
  }
  // Combines this endpoint's secret, the source's public key and the bytes of the pair id; the
  // receiver gets the result as its pair key.
  auto key = crypto::derive_shuttle_pair_key(
      in.x25519_secret, *pair->source_x25519_public_key,
      std::span(reinterpret_cast<const std::uint8_t*>(pair_id.data()), pair_id.size()));
  if (!key) co_return refusal(fmt::format("failed to derive shuttle pair key for {}", pair_id));
  // Has to precede the copy of the prefix into the receive context further down.
  if (!payload_prefix_is_canonical(m)) {
    co_return refusal(
        fmt::format("shuttle apply rejected non-canonical payload prefix for pair {} version {}",
                    pair_id, m.version));
  }
  auto read_cursor = [&] {
    return in.index->applied_manifest_version(pair_id, m.peer_endpoint_id);
  };
  // The index is read on the pool rather than in this coroutine. The lambda borrows locals by
  // reference, which works because the frame waits here for the result.
  auto cursor = co_await in.pool->run(std::move(read_cursor));
  if (!cursor) {
    co_return Error(Errc::kIo, "last_applied_version: " + cursor.error().to_string());
  }
  // With a cursor of 12, versions 11 and 12 end here as success, without activity or report, and
  // 13 goes on. A repeated signal thus costs only the checks.
  if (m.version <= *cursor) co_return ok();

  const ShuttleRunIds ids = shuttle_run_ids(pair_id, m.version);
  const std::string run_key = ids.run_key;
  const std::string run_uuid = ids.run_id;
  const std::string started_at = now_text();
  sync::SyncActivityFinisher finisher(run_key, in.activity);
  sync::RunStarted started;
  started.sync_pair_id = pair_id;
  started.method = sync::SyncMethod::kShuttle;
  // Any text other than pull or bidirectional is shown as push.
  started.direction = pair->direction == "pull"            ? sync::SyncDirection::kPull
                      : pair->direction == "bidirectional" ? sync::SyncDirection::kBidirectional
                                                           : sync::SyncDirection::kPush;
  started.local_role = sync::SyncLocalRole::kTarget;
  started.source_endpoint_id = pair->source_endpoint_id;
  started.target_endpoint_id = pair->target_endpoint_id;
  started.source_share_name = pair->source_share_name.value_or(pair->source_share_id);
  started.target_share_name = share->name;
  started.source_endpoint_name = pair->source_endpoint_name;
  started.target_endpoint_name = pair->target_endpoint_name;
  finisher.run().emit_run_started(started, std::chrono::system_clock::now());
  finisher.run().emit_phase(sync::SyncRunPhase::kApplying, std::chrono::system_clock::now());

  // The agent's object-store client, or one of this task's own when the agent has none.
  std::shared_ptr<cloud::HttpClient> http = in.object_http;
  if (!http) {
    auto built = shuttle_object_client(config::process_env());
    if (!built) {
      co_return Error(Errc::kInternal, "build http client: " + built.error().to_string());
    }
    http = std::move(*built);
  }

  ShuttleReceiveContext ctx;
  // A limit of 8 becomes 1,000,000 bytes per second; 0 or a missing one leaves this field empty.
  ctx.bandwidth_limit = mbps_to_bytes_per_sec(pair->max_bandwidth_mbps);
  ctx.run_key = run_key;
  ctx.activity = in.activity;
  ctx.pair_key = *key;
  // The context takes bare pointers to api, index and http. Their owners, in and the local http,
  // stay in this frame until the awaited receiver has returned.
  ctx.api = in.api.get();
  ctx.index = in.index.get();
  ctx.http = http.get();
  ctx.pool = in.pool;
  ctx.dest_root = share->local_path;
  ctx.endpoint_id = in.endpoint_id;
  ctx.payload_prefix = m.payload_prefix;
  ctx.jitter = in.jitter;
  // Kept outside the outcome, since a failed outcome carries only an error; the failure report
  // reads here what was done before the stop.
  ShuttleReceiveCounters counters;
  auto outcome = co_await run_shuttle_receiver(pair_id, m.peer_endpoint_id, m.r2_key, m.version,
                                               ctx, counters, pair->sync_delete);
  if (!outcome) {
    // One text serves both the live view and the cloud report, so they give the same reason.
    const std::string text = sync::report_sync_failure(outcome.error());
    // Closed before the cloud call, so the live view shows the failure even when the report cannot
    // be sent.
    finisher.finish_sync_activity(sync::SyncRunPhase::kFailed, text,
                                  std::chrono::system_clock::now());
    cloud::SyncRunReport report;
    report.sync_pair_id = pair_id;
    report.trigger = "shuttle_receive";
    report.status = "failed";
    report.files_transferred = static_cast<std::uint32_t>(counters.files_written.load());
    report.files_deleted = static_cast<std::uint32_t>(counters.files_deleted.load());
    report.bytes_transferred = counters.bytes.load();
    report.error_message = text;
    report.started_at = started_at;
    report.completed_at = now_text();
    report.run_id = run_uuid;
    auto sent = co_await cloud::report_sync_run(*in.api, report);
    // Only logged, so that the caller gets the receiver's own error and not one about reporting.
    if (!sent) {
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] Failed to report receiver sync failure: {}",
                  cloud::describe_api_error(sent.error()));
    }
    co_return std::move(outcome).error();
  }
  finisher.run().emit_bytes_transferred(outcome->bytes, std::chrono::system_clock::now());
  cloud::SyncRunReport report;
  report.sync_pair_id = pair_id;
  report.trigger = "shuttle_receive";
  report.status = "completed";
  report.files_transferred = static_cast<std::uint32_t>(outcome->files_written);
  report.files_deleted = static_cast<std::uint32_t>(outcome->files_deleted);
  report.bytes_transferred = outcome->bytes;
  report.started_at = started_at;
  report.completed_at = now_text();
  report.run_id = run_uuid;
  // A manifest without a payload prefix is reported as completed but with no applied version.
  if (m.payload_prefix) report.applied_manifest_version = outcome->version;
  auto sent = co_await cloud::report_sync_run(*in.api, report);
  // Unlike on the failure path, a lost report fails the run here. Returning now skips the commit
  // below, so the version is not recorded by it as applied.
  if (!sent) {
    const std::string text = fmt::format("report completed shuttle receive: {}",
                                         cloud::describe_api_error(sent.error()));
    finisher.finish_sync_activity(sync::SyncRunPhase::kFailed, text,
                                  std::chrono::system_clock::now());
    co_return Error(Errc::kUnavailable, text);
  }
  // Records the version and the applied manifest in one call. It stays behind the report because
  // later signals at or below this version return early, and would then never send the report.
  auto commit = [&] {
    return in.index->commit_applied_manifest(pair_id, m.peer_endpoint_id, outcome->version,
                                             outcome->applied_manifest);
  };
  auto committed = co_await in.pool->run(std::move(commit));
  // The completed report has already gone out at this point; the live view and the caller still
  // get a failure, because the local record was not confirmed.
  if (!committed) {
    const std::string text =
        fmt::format("commit applied shuttle manifest: {}", committed.error().to_string());
    finisher.finish_sync_activity(sync::SyncRunPhase::kFailed, text,
                                  std::chrono::system_clock::now());
    co_return Error(Errc::kIo, text);
  }
  // Reached only after the commit, so a completed run in the live view means that both the report
  // and the commit went through.
  finisher.finish_sync_activity(sync::SyncRunPhase::kCompleted, std::nullopt,
                                std::chrono::system_clock::now());
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] Applied manifest v{} for pair {}: {} files written, {} deleted, {} "
              "chunks fetched",
              outcome->version, pair_id, outcome->files_written, outcome->files_deleted,
              outcome->chunks_fetched);
  co_return ok();
}

}  // namespace tarnbeck::shuttle
