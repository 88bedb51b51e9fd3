// The receiver's background tasks: the idle reaper and the progress ticker.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receipt_store.h"
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::TransferRequest;
using protocols::TransferResponse;

// ------------------------------------------------------------------ background tasks

void TransferReceiver::reap_idle_transfers_once(std::uint64_t now) {
  // Ids are gathered under receipts_mu_ and their files removed after it is released, so holders
  // of that lock never wait for the disk.
  std::vector<std::string> expired;
  {
    std::unique_lock lock(receipts_mu_);
    // A receipt ends in the very second it names: with now at 500, one expiring at 500 is dropped
    // and one expiring at 501 stays.
    std::erase_if(completion_receipts_, [now, &expired](const auto& entry) {
      if (entry.second.expires_at_secs > now) return false;
      expired.push_back(entry.first);
      return true;
    });
  }
  if (auto dir = receipt_dir()) {
    for (const std::string& id : expired) remove_completion_receipt(*dir, id);
  }
  // Idle states are moved out of the map under active_mu_ and cleaned up after it is released; the
  // moved shared_ptr keeps each one alive until its cleanup is over.
  std::vector<std::pair<std::string, std::shared_ptr<ReceiveState>>> reaped;
  {
    std::unique_lock lock(active_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      const std::uint64_t last = it->second->last_activity_secs.load();
      // A stamp newer than now counts as no idle time. With now 100 and last 102, the plain
      // unsigned subtraction would wrap to a huge number and reap a receive that is busy.
      const std::uint64_t idle = now > last ? now - last : 0;
      if (idle > kIdleLimitSecs) {
        reaped.emplace_back(it->first, std::move(it->second));
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, state] : reaped) {
    release_receive_state(*state);
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] Reaping idle transfer {} — no chunk activity for over {}s (sender "
                "cancelled or died); removing temp files (peer {})",
                id, kIdleLimitSecs,
                state->initiator ? state->initiator->to_base58() : std::string("unknown"));
    // Taking the entry out under sync_mu_ leaves a later cancel or Status nothing to report for
    // this leg, and the report itself is made without the lock.
    std::optional<SyncLegEntry> leg;
    {
      std::unique_lock lock(sync_mu_);
      auto it = sync_contexts_.find(id);
      if (it != sync_contexts_.end()) {
        leg = std::move(it->second);
        sync_contexts_.erase(it);
      }
    }
    if (leg) {
      // A receive can go quiet after its verdict, so the verdict decides the report: a verified
      // one closes as completed with the leg's full size, anything else as failed. The byte count
      // is capped, so 1200 bytes done of a 1000 byte file are reported as 1000.
      const VerifyState verify = state->verify_snapshot();
      const std::uint64_t bytes = std::min(state->file_size, state->bytes_done.load());
      if (const auto* failed = std::get_if<VerifyFailed>(&verify)) {
        report_sync_leg(leg->context, SyncLegStatus::kFailed, bytes, failed->error);
      } else if (std::holds_alternative<VerifyVerified>(verify)) {
        report_sync_leg(leg->context, SyncLegStatus::kCompleted, leg->file_size, std::nullopt);
      } else {
        report_sync_leg(leg->context, SyncLegStatus::kFailed, bytes,
                        fmt::format("transfer inactive for over {} seconds; sender cancelled or "
                                    "died",
                                    kIdleLimitSecs));
      }
    }
    if (!state->temp_path.empty() || !state->progress_path.empty()) {
      clean_direct_pack_staging(*state);
    }
  }
}

// Works on copies of the sink and the state pointers taken under short shared locks, because no
// lock may be held across a co_await. A receive removed meanwhile therefore stays valid until the
// pass ends.
asio::awaitable<void> TransferReceiver::progress_tick() {
  end_storage_failed_receives();
  std::shared_ptr<ProgressSink> sink;
  {
    std::shared_lock lock(slots_mu_);
    sink = progress_sink_;
  }
  std::vector<std::shared_ptr<ReceiveState>> states;
  {
    std::shared_lock lock(active_mu_);
    states.reserve(active_transfers_.size());
    for (const auto& [id, state] : active_transfers_) states.push_back(state);
  }
  for (const auto& state : states) {
    if (!state->direct_pack.load()) {
      auto save = [state] { return save_unsaved_progress(*state); };
      // The outer Result says whether the job ran, the inner one whether the save worked. Either
      // failure is logged and the pass goes on to the next receive.
      Result<Result<bool>> saved =
          co_await run_blocking_job(*pool_, std::move(save), "progress save task failed");
      if (!saved || !*saved) {
        EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save progress of transfer {}: {}",
                    state->transfer_id, saved ? (*saved).error().message : saved.error().message);
      }
    }
  }
  // The sidecars are on record: a receive gone quiet lets its file close.
  park_quiet_receives(monotonic_now_secs());
  for (const auto& state : states) {
    // Running, verified and failed all count as started.
    const bool started = !std::holds_alternative<VerifyNotStarted>(state->verify_snapshot());
    auto record = receive_progress_update(*state, started);
    if (!record) continue;
    // A sync transfer reports to its leg's context and never to the sink; one whose leg is already
    // gone is passed over.
    if (!is_sync_transfer_id(state->transfer_id)) {
      if (sink) (void)co_await sink->report(std::move(*record));
      continue;
    }
    if (auto leg = sync_leg_for(state->transfer_id)) {
      report_sync_leg(leg->context, SyncLegStatus::kTransferring,
                      std::min(record->bytes_transferred, leg->file_size), std::nullopt);
    }
  }
}

// The added seconds make everything look older to the reaper. With the clock at 1000 and 600
// ahead, a receive stamped at 900 counts as 700 seconds idle; receipts expire by the same shifted
// time.
std::uint64_t TransferReceiver::reaper_now_secs() const {
  return monotonic_now_secs() + reaper_clock_ahead_secs_.load();
}

// Holds the receiver strongly only during a pass, so a sleeping task does not keep it alive and
// ends at the first wake-up after it is gone. The first pass runs at once, before any wait.
asio::awaitable<void> TransferReceiver::reap_idle_transfers(std::weak_ptr<TransferReceiver> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Removing a reaped receive's files (a whole staging folder for a direct pack) is disk
      // work: it runs on the pool, never on the loop. |self| outlives the job.
      TransferReceiver* receiver = self.get();
      // The time is read before the job is queued, so a chunk that arrives while the job waits for
      // a pool thread can only make its receive look fresher.
      auto pass = [receiver, now = self->reaper_now_secs()] {
        receiver->reap_idle_transfers_once(now);
      };
      Result<void> done =
          co_await run_blocking_job(*self->pool_, std::move(pass), "idle reaper pass failed");
      if (!done) EP_LOG_WARN(kReceiverTarget, "[Receiver] {}", done.error().message);
    }
    timer.expires_after(kReapPeriod);
    // as_tuple hands a cancelled wait back as an error code instead of throwing, and that ends the
    // loop.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> TransferReceiver::run_progress_ticker(std::weak_ptr<TransferReceiver> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      // The timer is set only after the tick has ended, so two ticks never overlap; a slow one
      // pushes the next one back.
      co_await self->progress_tick();
    }
    timer.expires_after(kTickPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void TransferReceiver::start_receiver_tasks(const asio::any_io_executor& ex) {
  // The receiver must already be owned by a shared_ptr here: otherwise the weak pointer is empty
  // and both tasks end at their first lock.
  std::weak_ptr<TransferReceiver> weak = weak_from_this();
  spawn_detached(ex, reap_idle_transfers(weak), "receiver idle reaper");
  spawn_detached(ex, run_progress_ticker(weak), "receiver progress ticker");
}

}  // namespace tarnbeck::transfer
