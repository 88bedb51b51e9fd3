/*
 * Runs one share-link task from its first attempt to its clean-up, while a detached heartbeat
 * tells the cloud that the task is alive. The attempts yield either nothing, for success, or a
 * final failure, which is logged and sent before the heartbeat is told to stop. That result then
 * decides what is removed: the pending task file first, then perhaps the package checkpoint. File
 * work goes to the blocking pool and comes back as a result, so a failed step does not cut the
 * sequence short. The staging id is released last from the mutex-guarded set of active uploads.
 */
#include "core/sharelink/upload_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/async/notify.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/sharelink/checkpoint_exposure.h"
#include "core/sharelink/log.h"
#include "core/sharelink/pending_store.h"
#include "core/sharelink/upload_attempts.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;

bool ActiveUploads::claim(const std::string& staging_id) {
  std::lock_guard lock(mu_);
  // False when the id is already in the set; test and insert happen under one lock, so of two
  // simultaneous claims just one wins.
  return ids_.insert(staging_id).second;
}

void ActiveUploads::release(const std::string& staging_id) {
  std::lock_guard lock(mu_);
  ids_.erase(staging_id);
}

bool ActiveUploads::contains(const std::string& staging_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(staging_id);
}

namespace {

// Removes the staging id's pending task file on the blocking pool and logs how that went; a file
// that was already gone logs nothing.
asio::awaitable<void> remove_pending_task(std::shared_ptr<const ShareLinkUploadContext> ctx,
                                          std::string staging_id) {
  // Copies the directory and the id, because the job runs on a pool thread and should not lean on
  // this coroutine's variables.
  auto remove = [dir = ctx->pending_dir, id = staging_id] {
    return remove_pending_task_file(dir, id);
  };
  Result<RemoveOutcome> removed =
      co_await run_blocking_job(*ctx->pool, std::move(remove), "", "share-link pending removal");
  // Two levels of failure: an empty outer result means the job itself did not complete, while the
  // inner error is what the removal reported.
  std::optional<std::string> remove_error =
      removed ? removed->error : std::optional<std::string>("background task failed");
  if (remove_error) {
    EP_LOG_WARN(kLogTarget, "[ShareLink] Failed to remove pending upload task {}: {}",
                pending_share_link_file(ctx->pending_dir, staging_id).string(), *remove_error);
  } else if (removed->removed) {
    EP_LOG_DEBUG(kLogTarget, "[ShareLink] Removed pending upload task: stagingId={}", staging_id);
  }
}

}  // namespace

asio::awaitable<void> run_share_link_heartbeat(std::shared_ptr<const ShareLinkUploadContext> ctx,
                                               std::string staging_id,
                                               std::shared_ptr<Notify> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed grid: ticks that fell due while the runtime was busy follow at once.
  auto next = std::chrono::steady_clock::now();
  // The period is added before the first wait, so the first beat goes out one scaled period after
  // the start, not at once.
  for (;;) {
    next += ctx->scaled(kHeartbeatPeriod);
    timer.expires_at(next);
    // as_tuple hands a cancelled wait back as an error code instead of an exception, so whichever
    // wait loses the select does not throw into the loop.
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop->async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await select(std::move(tick), std::move(stopped));
    // Index 1 is the stop signal, the second argument of the select; it ends the loop without a
    // last beat.
    if (first.index() == 1) co_return;
    // The send result is dropped: one failed beat does not end the heartbeat.
    signaling::SignalingMessage beat = signaling::msg::ShareLinkHeartbeat{staging_id};
    (void)co_await ctx->signaling->send_message(std::move(beat));
  }
}

asio::awaitable<void> run_share_link_upload_task(std::shared_ptr<const ShareLinkUploadContext> ctx,
                                                 signaling::ShareLinkUploadRequest request,
                                                 std::string share_root, ShareReader reader,
                                                 std::shared_ptr<ActiveUploads> active,
                                                 RunningUnit running) {
  // Copied now, because the request is moved into the attempts below and the id is needed until
  // the end.
  const std::string staging_id = request.staging_id;
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<Notify>();
  // The heartbeat is detached, so it shares ownership of the context and the stop signal instead
  // of borrowing them from this coroutine.
  spawn_detached(ex, run_share_link_heartbeat(ctx, staging_id, stop), "share-link-heartbeat");

  auto attempts = run_share_link_upload_attempts(ctx, std::move(request), std::move(share_root),
                                                 std::move(reader));
  std::optional<FinalFailure> failure = co_await std::move(attempts);
  if (failure) {
    EP_LOG_ERROR(kLogTarget, "[ShareLink] Upload failed: stagingId={} error={}", staging_id,
                 failure->message);
    signaling::SignalingMessage error =
        signaling::msg::ShareLinkError{staging_id, failure->message};
    (void)co_await ctx->signaling->send_message(std::move(error));
  }
  stop->notify_one();

  // Each clean-up step's failure, a job that threw included, is logged and the next step still
  // runs: the staging id must be let go whatever happened before.
  const bool keep_pending = failure && failure->keep_pending;
  // Entered on success and on a failure that does not ask to be kept. Otherwise both the task file
  // and the checkpoint stay on disk.
  if (!keep_pending) {
    auto removal = remove_pending_task(ctx, staging_id);
    co_await std::move(removal);
    // Success drops the checkpoint without a probe; after a failure it goes only if the probe ran
    // and answered kNotExposed.
    bool drop_checkpoint = !failure;
    if (!drop_checkpoint) {
      // The probe reads the checkpoint's files: blocking work, kept off the event loop. A probe
      // that could not run is a doubt, and a doubt keeps the checkpoint.
      auto probe = [dir = ctx->pending_dir, id = staging_id] {
        return read_checkpoint_exposure(dir, id);
      };
      Result<CheckpointExposure> exposure =
          co_await run_blocking_job(*ctx->pool, std::move(probe), "", "share-link exposure probe");
      drop_checkpoint = exposure && *exposure == CheckpointExposure::kNotExposed;
    }
    if (drop_checkpoint) {
      auto remove_dir = [dir = package_checkpoint_dir(ctx->pending_dir, staging_id)] {
        // With an error code remove_all reports filesystem errors without throwing; on error its
        // count is the largest value, not 0, so the code is examined before the count.
        std::error_code ec;
        const auto count = fs::remove_all(dir, ec);
        return std::make_pair(count, ec);
      };
      auto dropped = co_await run_blocking_job(*ctx->pool, std::move(remove_dir), "",
                                               "share-link checkpoint removal");
      if (!dropped ||
          (dropped->second && dropped->second != std::errc::no_such_file_or_directory)) {
        EP_LOG_WARN(kLogTarget, "[ShareLink] Failed to remove package checkpoint: stagingId={}",
                    staging_id);
      } else if (dropped->first > 0) {
        EP_LOG_DEBUG(kLogTarget, "[ShareLink] Removed package checkpoint: stagingId={}",
                     staging_id);
      }
    }
  }
  // Until here a claim for the same staging id fails, so a new run that claims it first cannot
  // have its task file or checkpoint deleted by this clean-up.
  active->release(staging_id);
  (void)running;
}

}  // namespace tarnbeck::sharelink
