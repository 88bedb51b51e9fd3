// Cancel and Status: ending a transfer at the sender's request and answering where it stands.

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
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::TransferRequest;
using protocols::TransferResponse;

// ------------------------------------------------------------------ cancel and status

asio::awaitable<TransferResponse> TransferReceiver::handle_cancel(
    protocols::TransferCancel request) {
  // The leg and the active state are looked up independently, and an id found in neither still
  // gets a success answer, so a repeated cancel does no harm.
  std::optional<SyncLegEntry> leg;
  {
    std::unique_lock lock(sync_mu_);
    auto it = sync_contexts_.find(request.transfer_id);
    if (it != sync_contexts_.end()) {
      leg = std::move(it->second);
      sync_contexts_.erase(it);
    }
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Cancel request for transfer {}: {}", request.transfer_id,
              request.reason ? fmt::format("Some(\"{}\")", *request.reason) : std::string("None"));
  // Once the state is out of the map, a request arriving later can no longer find it by id; this
  // pointer keeps it alive for the cleanup below.
  std::shared_ptr<ReceiveState> removed;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(request.transfer_id);
    if (it != active_transfers_.end()) {
      removed = std::move(it->second);
      active_transfers_.erase(it);
    }
  }
  if (removed) {
    release_receive_state(*removed);
    {
      // No chunk job still at work saves the sidecar again once it is removed.
      std::lock_guard lock(removed->sidecar_mu);
      removed->discarded = true;
    }
    // Closed now, not when the last holder of the state lets it go (a stream of a sender that
    // gave up, say); a job still writing keeps its own handle until it ends.
    removed->temp_file.reset();
    {
      // The staging directory handle has its own mutex and is let go before the directory itself
      // is removed.
      std::lock_guard lock(removed->staging_dir.mu);
      removed->staging_dir.value.reset();
    }
    if (!removed->temp_path.empty()) {
      // Removes the partial file, or the staging directory of a DirectPack transfer, and the
      // sidecar; a missing one is fine.
      clean_direct_pack_staging(*removed);
    } else if (!removed->progress_path.empty()) {
      std::error_code ec;
      fs::remove(removed->progress_path, ec);
    }
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Transfer {} cancelled and cleaned up",
                request.transfer_id);
  }
  // Reported last, after the files are gone, and also when only the leg was found. No bytes are
  // credited to a cancelled leg.
  if (leg) {
    report_sync_leg(leg->context, SyncLegStatus::kFailed, 0, std::string("transfer cancelled"));
  }
  co_return detail::success_response(protocols::TransferEmpty{});
}

// The active state is asked first, then the receipt, both under active_mu_. The verifier stores a
// receipt before it erases the active entry while holding that lock exclusively, so a transfer
// just being delivered is found in one place or the other and not reported as missing.
TransferResponse TransferReceiver::handle_status(const protocols::TransferStatusRequest& request) {
  TransferResponse answer;
  {
    std::shared_lock lock(active_mu_);
    auto it = active_transfers_.find(request.transfer_id);
    if (it != active_transfers_.end()) {
      ReceiveState& state = *it->second;
      // A poll counts as activity: a sender that keeps asking during a long verification keeps the
      // idle reaper away.
      stamp_transfer_activity(state);
      const VerifyState verify = state.verify_snapshot();
      protocols::TransferStatusData data;
      data.completed_chunks = state.received_count.load();
      data.total_chunks = state.total_chunks;
      // Chunk counts decide only until verification starts. Of 8 chunks, 0 received is pending,
      // while 3 and even all 8 are in progress until a Complete arrives.
      if (std::holds_alternative<VerifyNotStarted>(verify)) {
        data.status = data.completed_chunks == 0 ? protocols::TransferStatus::kPending
                                                 : protocols::TransferStatus::kInProgress;
      } else if (std::holds_alternative<VerifyRunning>(verify)) {
        data.status = protocols::TransferStatus::kVerifying;
      } else if (std::holds_alternative<VerifyVerified>(verify)) {
        data.status = protocols::TransferStatus::kCompleted;
      } else {
        // A failed verification is answered as an error carrying its text, and this return skips
        // the closing of the sync leg below.
        return protocols::transfer_error_response(std::get<VerifyFailed>(verify).error);
      }
      answer = detail::success_response(data);
    } else if (auto receipt = lookup_completion_receipt(request.transfer_id)) {
      // A receipt exists only for a delivered transfer, so its total serves as the completed count
      // too.
      answer = detail::success_response(protocols::TransferStatusData{
          protocols::TransferStatus::kCompleted, receipt->total_chunks, receipt->total_chunks});
    } else {
      return protocols::transfer_error_response("Transfer not found");
    }
  }
  // The leg is closed after active_mu_ is released, so sync_mu_ is not taken inside it. get_if
  // gives null when the answer holds another kind of data.
  const auto* status = std::get_if<protocols::TransferStatusData>(&answer.data);
  if (status && status->status == protocols::TransferStatus::kCompleted) {
    std::optional<SyncLegEntry> leg;
    {
      // Erasing the entry makes repeated polls of a completed transfer harmless: the next one
      // finds no leg and reports nothing.
      std::unique_lock lock(sync_mu_);
      auto it = sync_contexts_.find(request.transfer_id);
      if (it != sync_contexts_.end()) {
        leg = std::move(it->second);
        sync_contexts_.erase(it);
      }
    }
    if (leg) report_sync_leg(leg->context, SyncLegStatus::kCompleted, leg->file_size, std::nullopt);
  }
  return answer;
}

}  // namespace tarnbeck::transfer
