/*
 * Keeps a receiver's view of its sender fresh without flooding the cloud. A poll reads the
 * transfer record and then the progress, and merges both counts into the cached snapshot that
 * callers get back. Either request may fail without stopping the other.
 */
#include "core/objectstore/sender_status.h"

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/log_target.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

SenderStateSnapshot merge_sender_progress(SenderStateSnapshot poll,
                                          std::optional<std::uint32_t> other) {
  if (poll.progress) {
    // Counts of 4 and 7 give 7; if both are missing, the result stays empty.
    if (other && *other > *poll.progress) poll.progress = other;
  } else {
    poll.progress = other;
  }
  return poll;
}

asio::awaitable<SenderStateSnapshot> SenderStatePoller::poll_sender_state() {
  // Held across both requests, so callers arriving meanwhile queue here and then find the fresh
  // cache.
  auto guard = co_await lock_.write();
  if (!guard) co_return cached_;
  const SteadyTime now = clock_.steady_now();
  if (last_refresh_ && now - *last_refresh_ < std::chrono::seconds(5)) co_return cached_;
  // Stamped before the requests, so a failed poll also holds off the next one for 5 s.
  last_refresh_ = now;
  SenderStateSnapshot next = cached_;
  auto record = co_await cloud::get_transfer(api_, transfer_id_);
  if (!record) {
    EP_LOG_DEBUG(kLogTarget, "[R2Receiver] status poll failed: {}",
                 redact_secrets(cloud::describe_api_error(record.error())));
  } else if (const cloud::Transfer* t = record->payload()) {
    next.status = t->status;
    // Checked before the cast: -1 would become 4294967295 and win every merge.
    if (t->completed_chunks < 0) {
      next.progress.reset();
    } else {
      next.progress = static_cast<std::uint32_t>(t->completed_chunks);
    }
  }
  std::optional<std::uint32_t> reported;
  auto progress = co_await cloud::get_transfer_progress(api_, transfer_id_);
  if (!progress) {
    EP_LOG_DEBUG(kLogTarget, "[R2Receiver] progress poll failed: {}",
                 redact_secrets(cloud::describe_api_error(progress.error())));
  } else if (const cloud::TransferProgressSnapshot* p = progress->payload()) {
    reported = p->completed_chunks;
  } else {
    EP_LOG_DEBUG(kLogTarget, "[R2Receiver] progress poll returned no usable data: {}",
                 progress->success ? std::string("Response success but no data")
                                   : progress->error.value_or("Unknown error"));
  }
  cached_ = merge_sender_progress(std::move(next), reported);
  co_return cached_;
}

}  // namespace tarnbeck::objectstore
