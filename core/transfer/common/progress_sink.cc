/*
 * Carries progress updates to the cloud, to an in-process cache, or to two sinks at once. The
 * cloud sink sends the first update of a transfer at once and holds back those that follow too
 * closely, keeping only the newest. No timer releases a held update, so producers must call flush
 * after their last report. The cache overwrites its entry on each report and relies on prune being
 * called to shrink. Both keep their map behind an awaitable lock, and delivery failures end in the
 * log.
 */
#include "core/transfer/common/progress_sink.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"

namespace tarnbeck::transfer {

using detail::kProgressTarget;

// Decides two things here: SignalingProgress lets these statuses past the throttle, and
// SharedProgress::prune gives them the shorter retention.
bool is_terminal_status(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kTerminal = {
      "ready", "failed", "expired", "deleted", "completed", "cancelled"};
  for (auto t : kTerminal) {
    if (status == t) return true;
  }
  return false;
}

// ---------------------------------------------------------------- SignalingProgress

SignalingProgress::SignalingProgress(std::shared_ptr<ProgressReporter> reporter, std::string source,
                                     const Clock& clock)
    : reporter_(std::move(reporter)), source_(std::move(source)), clock_(clock) {}

boost::asio::awaitable<void> SignalingProgress::send(const KvBody& update) {
  EP_LOG_DEBUG(kProgressTarget,
               "[SignalingProgress:{}] Sending progress: {}/{} chunks (status: {})", source_,
               update.completed_chunks, update.total_chunks, update.status);
  // With no reporter the update is dropped after the debug line, and the throttle state behaves as
  // usual.
  if (!reporter_) co_return;
  Result<void> sent = co_await reporter_->send_transfer_progress(update, source_);
  if (!sent) {
    EP_LOG_WARN(kProgressTarget, "[SignalingProgress:{}] Failed to send progress: {}", source_,
                sent.error().to_string());
  }
}

boost::asio::awaitable<Result<void>> SignalingProgress::report(KvBody update) {
  // The guard lives to the end of the coroutine, across the send, so reports go out in the order
  // in which they took the lock.
  auto guard = co_await state_lock_.write();
  if (!guard) co_return std::move(guard).error();
  const SteadyTime now = clock_.steady_now();
  // Drops transfers whose last send is an hour old or more; those that never report a terminal
  // status would otherwise stay in the map.
  std::erase_if(state_, [&](const auto& kv) { return now - kv.second.last_sent >= kIdleSweep; });
  if (is_terminal_status(update.status)) {
    // Removes any held update with the entry, so a later flush cannot pick up an older status of a
    // finished transfer.
    state_.erase(update.transfer_id);
  } else {
    auto it = state_.find(update.transfer_id);
    // The window runs from the last send, not the last report. After a send at 0 ms, reports at
    // 300 and 800 ms are held, the second replacing the first; one at 900 ms goes out.
    if (it != state_.end() && now - it->second.last_sent < kThrottle) {
      it->second.pending = std::move(update);
      co_return ok();
    }
    // Starts a new window and discards a held update, which this one supersedes. It is set before
    // the send, so a failed send uses up the window too.
    state_[update.transfer_id] = ThrottleEntry{now, std::nullopt};
  }
  co_await send(update);
  co_return ok();
}

boost::asio::awaitable<Result<void>> SignalingProgress::flush() {
  std::vector<KvBody> taken;
  {
    auto guard = co_await state_lock_.write();
    if (!guard) co_return std::move(guard).error();
    for (auto& [id, entry] : state_) {
      // The exchange empties the slot, so a second flush has nothing to repeat. last_sent stays as
      // it was, so flushing does not start a new window.
      if (entry.pending) taken.push_back(*std::exchange(entry.pending, std::nullopt));
    }
  }
  // The inner scope has released the lock by now, so reports need not wait for these sends.
  for (const auto& update : taken) co_await send(update);
  co_return ok();
}

// ---------------------------------------------------------------- SharedProgress

boost::asio::awaitable<Result<void>> SharedProgress::report(KvBody update) {
  auto guard = co_await lock_.write();
  if (!guard) co_return std::move(guard).error();
  // The id is copied first because the right side of the assignment is evaluated before the
  // subscript; by then |update| has been moved from.
  std::string id = update.transfer_id;
  entries_[std::move(id)] = ProgressCacheEntry{std::move(update), clock_.steady_now()};
  co_return ok();
}

// Nothing to deliver: report() stores each update straight away.
boost::asio::awaitable<Result<void>> SharedProgress::flush() { co_return ok(); }

// The id is taken by value, so the coroutine owns it while waiting for the lock. The result is
// copied under the lock and stays valid if the entry is replaced or pruned.
boost::asio::awaitable<std::optional<KvBody>> SharedProgress::latest(std::string transfer_id) {
  auto guard = co_await lock_.read();
  if (!guard) co_return std::nullopt;
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second.update;
}

boost::asio::awaitable<std::vector<KvBody>> SharedProgress::all() {
  std::vector<KvBody> out;
  auto guard = co_await lock_.read();
  if (!guard) co_return out;
  for (const auto& [id, entry] : entries_) out.push_back(entry.update);
  co_return out;
}

// Two passes, each under its own lock, so readers can get in between and logging happens unlocked.
// Age counts from the last report, and each new report restarts it.
boost::asio::awaitable<void> SharedProgress::prune() {
  std::size_t removed = 0;
  {
    auto guard = co_await lock_.write();
    if (!guard) co_return;
    const SteadyTime now = clock_.steady_now();
    removed = std::erase_if(entries_, [&](const auto& kv) {
      return is_terminal_status(kv.second.update.status) &&
             now - kv.second.stored >= kTerminalRetention;
    });
  }
  if (removed > 0) {
    EP_LOG_DEBUG(kProgressTarget, "[TransferMonitor] evicted {} terminal progress cache entries",
                 removed);
  }
  {
    auto guard = co_await lock_.write();
    if (!guard) co_return;
    // The clock is read again, as waiting for the lock a second time may have taken a while.
    const SteadyTime now = clock_.steady_now();
    removed = std::erase_if(entries_, [&](const auto& kv) {
      return !is_terminal_status(kv.second.update.status) &&
             now - kv.second.stored >= kStaleRetention;
    });
  }
  if (removed > 0) {
    EP_LOG_DEBUG(kProgressTarget,
                 "[TransferMonitor] evicted {} stale non-terminal progress cache entries", removed);
  }
}

// The coroutine holds its own shared_ptr, which keeps the cache alive until the lookup ends. A
// null |state| answers none.
boost::asio::awaitable<std::optional<KvBody>> shared_progress_snapshot(
    std::shared_ptr<SharedProgress> state, std::string transfer_id) {
  if (!state) co_return std::nullopt;
  auto op = state->latest(std::move(transfer_id));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> prune_progress_state(std::shared_ptr<SharedProgress> state) {
  if (!state) co_return;
  auto op = state->prune();
  co_await std::move(op);
}

// ---------------------------------------------------------------- TeeProgress

boost::asio::awaitable<Result<void>> TeeProgress::report(KvBody update) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  // Each sink takes its update by value, so one gets a copy and the other the original.
  KvBody copy = update;
  auto first = primary_->report(std::move(copy));
  auto second = secondary_->report(std::move(update));
  // Neither report has started yet: an awaitable runs once it is awaited. The combined one
  // finishes when both have, and an error Result from one does not cancel the other, as only an
  // exception would.
  auto both = std::move(first) && std::move(second);
  auto [a, b] = co_await std::move(both);
  if (!a) EP_LOG_WARN(kProgressTarget, "[TeeProgress] primary failed: {}", a.error().to_string());
  if (!b) EP_LOG_WARN(kProgressTarget, "[TeeProgress] secondary failed: {}", b.error().to_string());
  co_return ok();
}

// Both sinks are flushed even if one fails, and the caller sees success either way.
boost::asio::awaitable<Result<void>> TeeProgress::flush() {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto first = primary_->flush();
  auto second = secondary_->flush();
  auto both = std::move(first) && std::move(second);
  auto [a, b] = co_await std::move(both);
  if (!a)
    EP_LOG_WARN(kProgressTarget, "[TeeProgress] primary flush failed: {}", a.error().to_string());
  if (!b)
    EP_LOG_WARN(kProgressTarget, "[TeeProgress] secondary flush failed: {}", b.error().to_string());
  co_return ok();
}

}  // namespace tarnbeck::transfer
