// Proofs of files delivered for folder-sync legs: the leg check and the background recording.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <utility>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/sync_leg.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
using detail::kReceiverTarget;

namespace {

// Holds the pool and the recorder, never the receiver.
asio::awaitable<void> record_sync_proof(std::shared_ptr<BlockingPool> pool,
                                        std::shared_ptr<SyncProofRecorder> recorder,
                                        SyncProof proof) {
  auto job = [recorder, proof = std::move(proof)] { recorder->record(proof); };
  co_await pool->run(std::move(job));
}

}  // namespace

void TransferReceiver::set_sync_proof_recorder(std::shared_ptr<SyncProofRecorder> recorder) {
  std::unique_lock lock(slots_mu_);
  sync_proof_recorder_ = std::move(recorder);
}

void TransferReceiver::maybe_record_sync_proof(
    const asio::any_io_executor& ex, const std::optional<protocols::SyncTransferContext>& context,
    std::filesystem::path final_path, std::uint64_t size, std::string digest) {
  if (!context || !context->receiver_leg_id) return;
  const std::string& leg = *context->receiver_leg_id;
  if (!leg_belongs_to_pair(context->sync_pair_id, leg)) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof leg '{}' because it does not belong to pair '{}'",
                leg, context->sync_pair_id);
    return;
  }
  std::shared_ptr<SyncProofRecorder> recorder;
  {
    std::shared_lock lock(slots_mu_);
    recorder = sync_proof_recorder_;
  }
  if (!recorder) return;
  SyncProof proof{std::move(final_path), std::move(digest), leg, context->relative_path, size};
  auto task = record_sync_proof(pool_, std::move(recorder), std::move(proof));
  spawn_detached(ex, std::move(task), "receiver sync proof");
}

}  // namespace tarnbeck::transfer
