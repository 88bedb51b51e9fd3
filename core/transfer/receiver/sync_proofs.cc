// Proofs of files delivered for folder-sync legs: the leg and pair checks and the background
// recording.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/sync_leg.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;

namespace {

// |final_path| below |root| in the form of a sync path ("a/b.txt"), or empty when it does not
// lie below |root|. Blocking: |root| is resolved as the delivered path was.
std::string sync_path_below(const fs::path& root, const fs::path& final_path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec || base.empty()) return {};
  const fs::path rel = final_path.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  return rel.generic_string();
}

// Whether the pair whose ends are |ends| vouches for |proof| from |initiator|: the initiator is
// the endpoint at the other end of one of them, and the proof's relative path is where the file
// was delivered below that end's folder. Logs why not. Blocking.
bool pair_vouches_for(const std::vector<SyncPairEnd>& ends, const p2p::PeerId& initiator,
                      const std::string& pair_id, const SyncProof& proof) {
  if (ends.empty()) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof for {}: pair '{}' is not known on this endpoint",
                proof.final_path.string(), pair_id);
    return false;
  }
  bool from_counterpart = false;
  for (const SyncPairEnd& end : ends) {
    if (end.counterpart != initiator) continue;
    from_counterpart = true;
    const std::string delivered = sync_path_below(end.root, proof.final_path);
    if (!delivered.empty() && delivered == proof.relative_path) return true;
  }
  if (!from_counterpart) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof for {}: peer {} is not the other end of pair '{}'",
                proof.final_path.string(), initiator.to_base58(), pair_id);
  } else {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof for {}: path '{}' is not where pair '{}' keeps it",
                proof.final_path.string(), proof.relative_path, pair_id);
  }
  return false;
}

// Holds the pool, the recorder and the pairs, never the receiver.
asio::awaitable<void> record_sync_proof(std::shared_ptr<BlockingPool> pool,
                                        std::shared_ptr<SyncProofRecorder> recorder,
                                        std::shared_ptr<SyncPairDirectory> pairs,
                                        p2p::PeerId initiator, std::string pair_id,
                                        SyncProof proof) {
  std::vector<SyncPairEnd> ends = co_await pairs->ends_of(pair_id);
  auto job = [recorder, ends = std::move(ends), initiator = std::move(initiator),
              pair_id = std::move(pair_id), proof = std::move(proof)] {
    if (pair_vouches_for(ends, initiator, pair_id, proof)) recorder->record(proof);
  };
  co_await pool->run(std::move(job));
}

}  // namespace

void TransferReceiver::set_sync_proof_recorder(std::shared_ptr<SyncProofRecorder> recorder) {
  std::unique_lock lock(slots_mu_);
  sync_proof_recorder_ = std::move(recorder);
}

void TransferReceiver::set_sync_pair_directory(std::shared_ptr<SyncPairDirectory> pairs) {
  std::unique_lock lock(slots_mu_);
  sync_pair_directory_ = std::move(pairs);
}

void TransferReceiver::maybe_record_sync_proof(
    const asio::any_io_executor& ex, const std::optional<p2p::PeerId>& initiator,
    const std::optional<protocols::SyncTransferContext>& context, std::filesystem::path final_path,
    std::uint64_t size, std::string digest) {
  if (!context || !context->receiver_leg_id) return;
  const std::string& leg = *context->receiver_leg_id;
  if (!leg_belongs_to_pair(context->sync_pair_id, leg)) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof leg '{}' because it does not belong to pair '{}'",
                leg, context->sync_pair_id);
    return;
  }
  std::shared_ptr<SyncProofRecorder> recorder;
  std::shared_ptr<SyncPairDirectory> pairs;
  {
    std::shared_lock lock(slots_mu_);
    recorder = sync_proof_recorder_;
    pairs = sync_pair_directory_;
  }
  if (!recorder) return;
  // A proof stands for the pair's own view of the file: it is taken only from the endpoint at
  // the pair's other end, for the path the file was delivered at.
  if (!pairs || !initiator) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] ignoring sync proof for {}: its sender cannot be matched to pair '{}'",
                final_path.string(), context->sync_pair_id);
    return;
  }
  SyncProof proof{std::move(final_path), std::move(digest), leg, context->relative_path, size};
  auto task = record_sync_proof(pool_, std::move(recorder), std::move(pairs), *initiator,
                                context->sync_pair_id, std::move(proof));
  spawn_detached(ex, std::move(task), "receiver sync proof");
}

}  // namespace tarnbeck::transfer
