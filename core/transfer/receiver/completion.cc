// Complete: verifying a received transfer, moving it into place, and the asynchronous verifier
// with its completion receipts.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/async/notify.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/api_client.h"
#include "core/cloud/transfer_ops.h"
#include "core/transfer/receiver/finalize_rename.h"
#include "core/transfer/receiver/io/bundle_unpack.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::transfer_error_response;
using protocols::TransferResponse;

namespace {

// Progress reports are advisory: the transfer goes on whatever their outcome, but a failed one
// is logged rather than dropped unseen.
void log_progress_failure(std::string_view what, const std::string& transfer_id,
                          const Result<void>& outcome) {
  if (outcome) return;
  EP_LOG_WARN(kReceiverTarget, "[Receiver] Progress {} for transfer {} failed: {}", what,
              transfer_id, outcome.error().to_string());
}

}  // namespace

namespace detail {

// The arguments are taken by value because the coroutine frame must own them across its
// suspensions. A null sink ends it at once, and the flush is tried even when the report before it
// failed.
asio::awaitable<void> report_completed_to_sink(std::shared_ptr<ProgressSink> sink,
                                               std::string transfer_id, std::uint64_t bytes,
                                               std::uint32_t completed, std::uint32_t total) {
  if (!sink) co_return;
  KvBody body;
  body.transfer_id = transfer_id;
  body.status = "completed";
  body.bytes_transferred = bytes;
  body.completed_chunks = completed;
  body.total_chunks = total;
  Result<void> reported = co_await sink->report(std::move(body));
  log_progress_failure("report", transfer_id, reported);
  Result<void> flushed = co_await sink->flush();
  log_progress_failure("flush", transfer_id, flushed);
}

}  // namespace detail

namespace {

// The true flag is what on_complete tests to tell a finished transfer from a success that is still
// verifying.
TransferResponse completed(std::string checksum) {
  return detail::success_response(protocols::TransferCompleted{true, std::move(checksum)});
}

// A success that is not a completion: on_complete keeps the sync leg open on it, and the sender
// has to ask again.
TransferResponse verifying() {
  return detail::success_response(protocols::TransferVerifying{true});
}

// Runs |verifier| and rings |done| when it ends, whichever way.
asio::awaitable<void> verifier_then_notify(asio::awaitable<void> verifier,
                                           std::shared_ptr<Notify> done) {
  // The destructor rings on a normal end and on an exception alike, so a waiter need not sit out
  // its whole bound after a verifier that threw. The reference stays valid because the coroutine's
  // own parameter holds the Notify.
  struct Ring {
    Notify& done;
    ~Ring() { done.notify_one(); }
  } ring{*done};
  co_await std::move(verifier);
}

// True when |done| rang within |bound|.
asio::awaitable<bool> wait_for_verifier(std::shared_ptr<Notify> done,
                                        std::chrono::milliseconds bound) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, bound);
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto rung = done->wait();
  // The order of the arguments fixes the indexes read below: 0 means the timer ran out first, 1
  // that the verifier rang. A wait that ended without a value does not count as a ring.
  auto first = co_await select(std::move(tick), std::move(rung));
  co_return first.index() == 1 && std::get<1>(first).has_value();
}

asio::awaitable<void> completion_report_task(cloud::ApiClient client, std::string transfer_id,
                                             std::optional<std::uint64_t> elapsed_ms,
                                             std::uint64_t file_size, std::uint32_t total_chunks) {
  // The transfer is delivered either way; a report that failed after its retries is logged.
  auto reported = co_await cloud::report_transfer_completed_with_retry(
      std::move(client), transfer_id, elapsed_ms, file_size, total_chunks);
  if (!reported) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Completion report for {} failed: {}", transfer_id,
                reported.error());
  }
}

}  // namespace

void TransferReceiver::spawn_completion_report(const asio::any_io_executor& ex,
                                               std::string transfer_id,
                                               std::optional<std::uint64_t> elapsed_ms,
                                               std::uint64_t file_size,
                                               std::uint32_t total_chunks) {
  // The context is copied under the lock, so one set later does not affect a report already being
  // built, and the lock is free before the task is spawned.
  std::optional<CompletionContext> context;
  {
    std::shared_lock lock(slots_mu_);
    context = completion_context_;
  }
  if (!context || !context->transport) return;
  // A measured time of 0 ms is sent as 1, while an unknown time stays unset, so the two remain
  // distinct.
  if (elapsed_ms && *elapsed_ms == 0) elapsed_ms = 1;
  cloud::ApiClient client(context->base_url, context->endpoint_token, context->transport);
  auto task = completion_report_task(std::move(client), std::move(transfer_id), elapsed_ms,
                                     file_size, total_chunks);
  // Detached, so the answer to the sender does not wait for the report and its retries.
  spawn_detached(ex, std::move(task), "receiver completion report");
}

asio::awaitable<TransferResponse> TransferReceiver::on_complete(
    protocols::TransferComplete request) {
  // The leg is copied before handle_complete runs, because a verifier started there erases the map
  // entry when it ends and the reports below still need the context.
  const std::optional<SyncLegEntry> leg = sync_leg_for(request.transfer_id);
  if (leg) report_sync_leg(leg->context, SyncLegStatus::kVerifying, leg->file_size, std::nullopt);
  TransferResponse answer = co_await handle_complete(request.transfer_id, request.checksum);
  if (!leg) co_return answer;
  // Three outcomes follow: a completion closes the leg as completed, a success without completion
  // leaves it open, and an error closes it as failed with the answer's text.
  const bool done = std::holds_alternative<protocols::TransferCompleted>(answer.data) &&
                    std::get<protocols::TransferCompleted>(answer.data).completed;
  if (answer.success && !done) co_return answer;  // verifying, or another success: leg stays
  bool removed = false;
  {
    std::unique_lock lock(sync_mu_);
    removed = sync_contexts_.erase(request.transfer_id) > 0;
  }
  // The verifier may have closed the leg already; it is reported once.
  if (removed) {
    if (done) {
      report_sync_leg(leg->context, SyncLegStatus::kCompleted, leg->file_size, std::nullopt);
    } else {
      report_sync_leg(leg->context, SyncLegStatus::kFailed, std::nullopt, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_complete(std::string transfer_id,
                                                                    std::string expected) {
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Complete request for transfer {}", transfer_id);
  // The active map is asked before the receipts, matching the verifier, which stores the receipt
  // before it erases the active entry. A Complete repeated after delivery thus gets the same
  // checksum again instead of an error.
  auto state = lookup_active_transfer(transfer_id);
  if (!state) {
    if (auto receipt = lookup_completion_receipt(transfer_id)) {
      co_return completed(receipt->final_checksum);
    }
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", transfer_id);
    co_return transfer_error_response("Transfer not found");
  }
  {
    // Testing the state and claiming it happen under one lock. Of two Completes arriving together,
    // the first sets it to running and the second sees that, so a transfer is never verified twice
    // at once. A verdict already reached is simply answered again.
    std::lock_guard lock(state->verify_state.mu);
    VerifyState& slot = state->verify_state.value;
    if (const auto* v = std::get_if<VerifyVerified>(&slot)) co_return completed(v->final_checksum);
    if (const auto* f = std::get_if<VerifyFailed>(&slot))
      co_return transfer_error_response(f->error);
    if (std::holds_alternative<VerifyRunning>(slot)) {
      if (state->supports_async_complete) co_return verifying();
      co_return transfer_error_response("Transfer verification already in progress");
    }
    slot = VerifyRunning{};
  }
  stamp_transfer_activity(*state);

  // The state is already marked as running, so another Complete handled while these reports are
  // awaited cannot start a second verification.
  auto sink = progress_sink_for(transfer_id);
  if (sink) {
    KvBody body;
    body.transfer_id = transfer_id;
    body.status = "verifying";
    body.completed_chunks = state->total_chunks;
    body.total_chunks = state->total_chunks;
    body.bytes_transferred = state->file_size;
    Result<void> reported = co_await sink->report(std::move(body));
    log_progress_failure("report", transfer_id, reported);
    Result<void> flushed = co_await sink->flush();
    log_progress_failure("flush", transfer_id, flushed);
  }

  if (state->supports_async_complete) {
    // The verifier gets its own copy of the leg, since it can outlive this request.
    std::optional<SyncLegEntry> leg = sync_leg_for(transfer_id);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Notify>();
    // The verifier holds strong pointers to the receiver and the state, so both last until it ends
    // even if this request has long been answered.
    auto verifier =
        run_async_verifier(shared_from_this(), state, std::move(expected), std::move(leg));
    auto task = verifier_then_notify(std::move(verifier), done);
    spawn_detached(ex, std::move(task), "receiver verifier");
    // A verifier done within the bound answers now; a longer one is polled for by the sender.
    // Only a verifier that has ended has reported the transfer's sync leg; one still running
    // would report it a second time after this answer.
    const bool ended = co_await wait_for_verifier(done, complete_answer_wait_);
    if (!ended) co_return verifying();
    const VerifyState slot = state->verify_snapshot();
    // Only a verified transfer answers with its checksum here. One that failed within the bound is
    // also answered as verifying; its error text comes with the next Complete or Status, which
    // read the stored verdict.
    if (const auto* v = std::get_if<VerifyVerified>(&slot)) co_return completed(v->final_checksum);
    co_return verifying();
  }

  // Verification within the request: this request owns the transfer from here on.
  bool owned = false;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(transfer_id);
    // The pointer is compared as well as the id, because the reports above suspended: a cancel may
    // have removed the state meanwhile, or another state may stand under the same id, and that one
    // must not be erased.
    if (it != active_transfers_.end() && it->second == state) {
      active_transfers_.erase(it);
      owned = true;
    }
  }
  if (!owned) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", transfer_id);
    co_return transfer_error_response("Transfer not found");
  }
  // The false selects the rules for a state that nobody can ask about again: a failed direct pack
  // loses its staging at once.
  CompleteOutcome outcome = co_await complete_transfer(state, std::move(expected), false);
  release_receive_state(*state);
  if (!outcome.ok) {
    // What the failure keeps on the disk (a partial file or a bundle, and its sidecar, for a
    // later Initiate to resume from) stays charged to the peer until taken up or removed.
    note_left_receive(*state);
    co_return transfer_error_response(std::move(outcome.text));
  }
  co_await detail::report_completed_to_sink(sink, transfer_id, state->file_size,
                                            state->received_count.load(), state->total_chunks);
  // Within the request only a direct-pack or bundle completion is reported to the cloud here; a
  // single file moved into place is reported by its sender.
  if (state->direct_pack.load() || state->bundle_manifest) {
    auto ex = co_await asio::this_coro::executor;
    spawn_completion_report(ex, transfer_id, receive_elapsed_ms(*state), state->file_size,
                            state->total_chunks);
  }
  co_return completed(std::move(outcome.text));
}

// The stages shared by both ways of completing: flush, count check, then either the direct-pack
// route or a whole-file checksum followed by the move. The outcome's text is the checksum when ok
// and the error message otherwise. async_path changes only logging and whether a failure removes
// direct-pack staging, not what is checked.
asio::awaitable<TransferReceiver::CompleteOutcome> TransferReceiver::complete_transfer(
    std::shared_ptr<ReceiveState> state, std::string expected, bool async_path) {
  auto fail = [](std::string text) { return CompleteOutcome{false, std::move(text)}; };
  // After a failure within the request the state is gone, so its DirectPack staging goes too; a
  // failed asynchronous verification keeps the state and its staging for a later attempt.
  auto clean_staging = [&] {
    if (!async_path) clean_direct_pack_staging(*state);
  };

  // The job copies the file pointer, so a cancel that resets temp_file cannot close the file under
  // it. A bundle is left out, as its temp file is only the source for the unpack. A failed flush
  // is logged and does not stop the completion.
  if (auto file = state->temp_file.load(); file && !state->bundle_manifest) {
    // Flushing a whole file to the device is blocking work: it runs on the pool.
    auto sync_job = [file] { return file->sync(); };
    Result<Result<void>> synced =
        co_await run_blocking_job(*pool_, std::move(sync_job), "sync task failed");
    if (!synced || !*synced) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to sync file: {}",
                  synced ? (*synced).error().message : synced.error().message);
    }
  }
  const std::uint32_t received = state->received_count.load();
  // With 7 of 8 chunks a direct pack loses its staging when this runs within the request, while a
  // single file or a bundle keeps its partial file and saves its record for a resume.
  if (received != state->total_chunks) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Incomplete transfer: {}/{} chunks", received,
                 state->total_chunks);
    if (state->direct_pack.load()) {
      clean_staging();
    } else {
      // The record on disk keeps what a resume can use; a save that fails here leaves the
      // last one in place, and the failure is already reported as the incomplete transfer.
      auto save_job = [state] { return save_transfer_progress(*state); };
      (void)co_await run_blocking_job(*pool_, std::move(save_job), "progress save task failed");
    }
    co_return fail(fmt::format("Incomplete transfer: {}/{} chunks", received, state->total_chunks));
  }

  // A direct pack leaves here because it has its own verification and commit; the checksum and the
  // move below serve single files and bundles.
  if (state->direct_pack.load()) {
    co_return co_await complete_direct_pack(state, std::move(expected), async_path);
  }

  auto checksum_job = [state]() { return compute_final_checksum(*state); };
  Result<Result<std::string>> computed =
      co_await run_blocking_job(*pool_, std::move(checksum_job), "checksum task failed");
  // The job failing to run and the checksum failing to compute are treated alike: same cleanup,
  // same text to the sender.
  if (!computed || !*computed) {
    std::string text = "Checksum calculation failed: " +
                       (computed ? (*computed).error().message : computed.error().message);
    if (!async_path) EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    cleanup_failed_verification(*state, text);
    co_return fail(std::move(text));
  }
  std::string digest = std::move(**computed);
  // The checksums are compared as text, so a difference in letter case alone is a mismatch: the
  // sender must write its checksum in the form that compute_final_checksum returns.
  if (digest != expected) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}: expected {}, got {}", "Final checksum mismatch",
                 expected, digest);
    cleanup_failed_verification(*state, "Final checksum mismatch");
    co_return fail("Final checksum mismatch");
  }
  // Hashing a large file can take long without any chunk arriving. The stamp restarts the idle
  // time, so that the reaper does not take a state still in the active map while its file is being
  // moved.
  stamp_transfer_activity(*state);
  co_return co_await move_into_place(std::move(state), std::move(digest), async_path);
}

// Checks the byte count, verifies the staged output and only then commits it, so nothing reaches
// its destination before the verification of the pack has passed.
asio::awaitable<TransferReceiver::CompleteOutcome> TransferReceiver::complete_direct_pack(
    std::shared_ptr<ReceiveState> state, std::string expected, bool async_path) {
  const std::string& id = state->transfer_id;
  auto fail = [](std::string text) { return CompleteOutcome{false, std::move(text)}; };
  auto clean_staging = [&] {
    if (!async_path) clean_direct_pack_staging(*state);
  };
  // The chunk count already matched, so this is a second, finer check: 8 of 8 chunks with only 900
  // of 1000 bytes still fails.
  const std::uint64_t bytes = state->bytes_done.load();
  if (bytes < state->file_size) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Direct-pack incomplete bytes: {}/{}", bytes,
                 state->file_size);
    clean_staging();
    co_return fail(fmt::format("Direct-pack incomplete bytes: {}/{}", bytes, state->file_size));
  }
  // With no chunks there is nothing to hash, and the sender's own checksum is returned.
  std::string digest = expected;
  if (state->total_chunks > 0) {
    auto job = [state, expected]() { return verify_direct_pack_output(*state, expected); };
    Result<Result<std::string>> verified =
        co_await run_blocking_job(*pool_, std::move(job), "DirectPack verify task failed");
    // Folds both levels of failure, the job's and the verification's, into one text so that they
    // share a single exit.
    std::optional<std::string> failure;
    if (!verified) {
      failure = verified.error().message;
    } else if (!*verified) {
      failure = verified->error().message;
    }
    if (failure) {
      if (!async_path) EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", *failure);
      clean_staging();
      co_return fail(std::move(*failure));
    }
    digest = std::move(**verified);
    // The stamp separates the two long steps, giving the commit a fresh idle limit after the
    // verification.
    stamp_transfer_activity(*state);
    // Moving every packed file into place is file work for the pool.
    auto commit_job = [state] { return commit_direct_pack(*state); };
    Result<Result<void>> committed =
        co_await run_blocking_job(*pool_, std::move(commit_job), "DirectPack commit task failed");
    if (!committed || !*committed) {
      std::string text = committed ? (*committed).error().message : committed.error().message;
      if (!async_path) EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
      clean_staging();
      co_return fail(std::move(text));
    }
    // After a successful commit the staging goes on both paths, unlike after a failure: the packed
    // files are in place and no later attempt needs it.
    clean_direct_pack_staging(*state);
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Direct-pack transfer {} completed ({} bytes)", id,
              state->file_size);
  co_return CompleteOutcome{true, std::move(digest)};
}

// Delivers data whose checksum already matched: a bundle is unpacked beside its final path, a
// single file is dated and renamed onto it. It must not be called before that check, since nothing
// here looks at the content again.
asio::awaitable<TransferReceiver::CompleteOutcome> TransferReceiver::move_into_place(
    std::shared_ptr<ReceiveState> state, std::string digest, bool async_path) {
  const std::string& id = state->transfer_id;
  auto fail = [](std::string text) { return CompleteOutcome{false, std::move(text)}; };

  const fs::path& final_path = state->final_path;
  // Every byte is verified; the open handle is needed only to date the file.
  std::shared_ptr<platform::PositionedFile> handle = state->temp_file.load();
  state->temp_file.reset();
  if (state->bundle_manifest) {
    // The unpack works from the temp path, so a bundle drops the handle before the job starts.
    handle.reset();
    // For a final path of in/pack.bin the files go to in; a bare pack.bin has no parent and is
    // itself used as the directory.
    const fs::path dest_dir = final_path.has_parent_path() ? final_path.parent_path() : final_path;
    // The captured state keeps the manifest and the folder alive, which the unpack receives by
    // reference and by pointer.
    auto job = [state, dest_dir, writers = receiver_tuning().io_readers]() {
      return unpack_received_bundle(state->temp_path, state->progress_path, dest_dir,
                                    *state->bundle_manifest, writers, &state->folder);
    };
    Result<Result<UnpackOutcome>> unpacked = co_await run_blocking_job(*pool_, std::move(job), "");
    // Again two levels: first the task itself, then the unpack, each with its own message so that
    // the sender can tell them apart.
    if (!unpacked) {
      const std::string unpack_join = unpacked.error().message;
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle {} unpack task failed: {}", id, unpack_join);
      co_return fail("Bundle unpack task failed: " + unpack_join);
    }
    if (!*unpacked) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle {} unpack failed: {}", id,
                   unpacked->error().message);
      co_return fail("Bundle unpack failed: " + unpacked->error().message);
    }
    stamp_transfer_activity(*state);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Bundle {} unpacked: {} files to {} in {:.3f}s", id,
                (*unpacked)->files, dest_dir.string(),
                std::chrono::duration<double>((*unpacked)->elapsed).count());
    co_return CompleteOutcome{true, std::move(digest)};
  }

  // The job takes over the handle and is mutable so that it can close it itself before the rename.
  auto finalize_job = [state, final_path, handle = std::move(handle)]() mutable {
    // With no share folder recorded, plain paths are used. The time is set on the temp file first,
    // since a rename within a file system keeps it.
    if (state->folder.empty()) {
      set_file_mtime(state->temp_path, state->mtime);
      return rename_recreating_parent(state->temp_path, final_path);
    }
    // Dated through the open handle and renamed inside the folder reached afresh from the share
    // root, so a folder swapped for a link since Initiate cannot redirect either.
    if (handle && state->mtime) {
      // A date that cannot be set is only logged: the content is verified, so the file is
      // delivered anyway.
      if (auto set = handle->set_modification_time(*state->mtime); !set) {
        EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to set mtime on {}: {}",
                    state->temp_path.string(), set.error().message);
      }
    }
    // Closed before the rename, because some platforms refuse to rename a file that is still open.
    handle.reset();
    return rename_in_share_folder(state->folder, state->temp_path.filename().string(),
                                  final_path.filename().string());
  };
  Result<FinalizeRename> finalized =
      co_await run_blocking_job(*pool_, std::move(finalize_job), "finalize task failed");
  // This error means that the task itself failed. An error of the rename travels inside
  // FinalizeRename and is checked separately below.
  if (!finalized) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to move file to {}: {} (temp: {})",
                 final_path.string(), finalized.error().message, state->temp_path.string());
    co_return fail("Failed to finalize file: " + finalized.error().message);
  }
  const FinalizeRename renamed = *finalized;
  const std::error_code rename_error = renamed.error;
  const bool recreated = renamed.recreated;
  if (rename_error && !recreated) {
    std::error_code ec;
    // The error code for renaming a file onto a directory differs between platforms, so the file
    // system is asked directly in order to give the sender a clear name conflict. If that query
    // fails it returns false, and the general message is used.
    if (fs::is_directory(final_path, ec)) {
      if (async_path) {
        EP_LOG_ERROR(kReceiverTarget,
                     "[Receiver] Destination {} is a directory — refusing to "
                     "replace it",
                     final_path.string());
      } else {
        EP_LOG_ERROR(kReceiverTarget,
                     "[Receiver] Destination {} is a directory; refusing to overwrite it with a "
                     "file",
                     final_path.string());
      }
      co_return fail(dest_name_conflict_message(final_path));
    }
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to move file to {}: {} (temp: {})",
                 final_path.string(), rename_error.message(), state->temp_path.string());
    co_return fail("Failed to finalize file: " + rename_error.message());
  }
  {
    // Under the sidecar lock: a save that checked before the last chunk came lands first.
    std::lock_guard lock(state->sidecar_mu);
    remove_beside_destination(*state, state->progress_path);
  }
  // What this peer's other receives of the same file still hold will never be used.
  drop_receives_toward(*state);
  if (recreated) {
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Transfer {} completed (dest dir recreated), file saved "
                "to {}",
                id, final_path.string());
  } else {
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Transfer {} completed, file saved to {}", id,
                final_path.string());
  }
  co_return CompleteOutcome{true, std::move(digest)};
}

// Runs detached with strong pointers to the receiver and the state. The order matters: the verdict
// is stored first so that polls can see it, the reports follow, and only then does a receipt take
// the place of the active entry. From the stored verdict on, a Complete or Status for this
// transfer has something to answer from.
asio::awaitable<void> TransferReceiver::run_async_verifier(std::shared_ptr<TransferReceiver> self,
                                                           std::shared_ptr<ReceiveState> state,
                                                           std::string expected,
                                                           std::optional<SyncLegEntry> leg) {
  auto sink = self->progress_sink_for(state->transfer_id);
  CompleteOutcome outcome = co_await self->complete_transfer(state, std::move(expected), true);
  // The idle time starts afresh when verification ends, which leaves the sender the full limit to
  // come and ask for the verdict.
  stamp_transfer_activity(*state);
  {
    // Stored before any of the reports below are awaited, so a sender that polls does not wait for
    // them. The text is the checksum on success and the error on failure.
    std::lock_guard lock(state->verify_state.mu);
    if (outcome.ok) {
      state->verify_state.value = VerifyVerified{outcome.text};
    } else {
      state->verify_state.value = VerifyFailed{outcome.text};
    }
  }
  const std::string& id = state->transfer_id;
  if (!outcome.ok) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer {} from peer {} failed: {}", id,
                state->initiator ? state->initiator->to_base58() : std::string("unknown"),
                outcome.text);
  }
  if (outcome.ok) {
    co_await detail::report_completed_to_sink(sink, id, state->file_size,
                                              state->received_count.load(), state->total_chunks);
  }
  if (leg) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    {
      // Only a single file delivered at its final path is a proof of that path.
      std::lock_guard lock(state->verify_state.mu);
      // The pointer reaches into the stored verdict, so the lock is held for as long as it is
      // used.
      const auto* v = std::get_if<VerifyVerified>(&state->verify_state.value);
      if (v && !state->bundle_manifest && !state->direct_pack.load()) {
        self->maybe_record_sync_proof(ex, state->initiator, leg->context, state->final_path,
                                      state->file_size, v->final_checksum);
      }
    }
    if (outcome.ok) {
      self->report_sync_leg(leg->context, SyncLegStatus::kCompleted, leg->file_size, std::nullopt);
    } else {
      self->report_sync_leg(leg->context, SyncLegStatus::kFailed, std::nullopt, outcome.text);
    }
    std::unique_lock lock(self->sync_mu_);
    self->sync_contexts_.erase(id);
  }
  // A failed transfer stays registered (and counted) with its failure until a new Initiate, a
  // cancel or the idle reaper removes it.
  if (!outcome.ok) co_return;
  // Only a delivered transfer gets this far, so the cloud is never told here of a failed one as
  // completed.
  auto ex = co_await asio::this_coro::executor;
  self->spawn_completion_report(ex, id, receive_elapsed_ms(*state), state->file_size,
                                state->total_chunks);

  bool released = false;
  std::optional<CompletionReceipt> kept;
  {
    // active_mu_ is taken first and receipts_mu_ inside it. Code that needs both must keep this
    // order, or two threads could block each other.
    std::unique_lock lock(self->active_mu_);
    auto it = self->active_transfers_.find(id);
    // The awaits above let other requests run. If a cancel took the state out, or another state
    // now stands under this id, no receipt is made and the entry is left alone.
    if (it != self->active_transfers_.end() && it->second == state) {
      const VerifyState slot = state->verify_snapshot();
      if (const auto* v = std::get_if<VerifyVerified>(&slot)) {
        kept = receipt_of(*state, v->final_checksum);
        {
          std::unique_lock receipts(self->receipts_mu_);
          // The receipt goes in before the active entry is erased. The other way round, a Complete
          // between the two steps could find neither and answer that the transfer does not exist.
          // A receipt already kept for the same id is replaced.
          self->completion_receipts_.insert_or_assign(id, *kept);
        }
        self->active_transfers_.erase(it);
        released = true;
      }
    }
  }
  release_receive_state(*state);
  // Written out after both locks are released, since they must not be held across a co_await.
  // Until it is done, the receipt in memory already serves Complete and Status.
  if (kept) co_await self->persist_receipt(id, std::move(*kept));
  if (released) {
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Released delivered transfer {} resources; retained completion receipt",
                id);
  }
}

}  // namespace tarnbeck::transfer
