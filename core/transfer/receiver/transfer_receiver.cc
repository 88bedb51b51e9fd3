/*
 * Holds the receiver's replaceable parts, its tables of active transfers and completion receipts,
 * and the path by which a request reaches its handler. Requests enter through handle_request or
 * handle_transfer_request and go on to dispatch, which puts an initiation through admit_initiation
 * and holds other requests of a known peer to the transfer's initiator. slots_mu_ guards the
 * parts, active_mu_ the active transfers and receipts_mu_ the receipts. Parts are copied out under
 * a shared lock and used after it is dropped, so they can be replaced while requests run.
 */
#include "core/transfer/receiver/transfer_receiver.h"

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

namespace {

// hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives 2
// threads, 6 gives 6 and 32 gives 8.
std::shared_ptr<BlockingPool> default_pool() {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  return std::make_shared<BlockingPool>(std::min(cores, 8u), 256);
}

}  // namespace

// A null pool is replaced by default_pool(). The receiver starts with a counter of its own, so
// acquire_active_transfer_counter can dereference it without a check.
TransferReceiver::TransferReceiver(std::shared_ptr<p2p::ShareTable> shares,
                                   std::optional<crypto::Key32> static_key,
                                   std::shared_ptr<BlockingPool> pool)
    : shares_(std::move(shares)),
      static_key_(static_key),
      pool_(pool ? std::move(pool) : default_pool()),
      tuning_(config::detect_transfer_tuning()),
      active_transfer_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

TransferReceiver::~TransferReceiver() = default;

// ------------------------------------------------------------------ wiring

void TransferReceiver::set_peer_gate(std::shared_ptr<p2p::PeerGate> gate) {
  // Exclusive against admit_initiation, which copies the pointer under a shared lock. A replaced
  // gate lives on until the requests that hold a copy are done with it.
  std::unique_lock lock(slots_mu_);
  peer_gate_ = std::move(gate);
}

void TransferReceiver::set_key_pinning_gate(std::shared_ptr<KeyPinningGate> gate) {
  std::unique_lock lock(slots_mu_);
  key_pinning_gate_ = std::move(gate);
}

void TransferReceiver::set_sync_activity_sink(std::shared_ptr<SyncActivitySink> sink) {
  std::unique_lock lock(slots_mu_);
  sync_activity_sink_ = std::move(sink);
}

namespace {

// Wall-clock seconds, for the completion time written with a stored receipt: a later run has to be
// able to compare it with its own clock.
std::int64_t receiver_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Loads the receipts on the calling thread and turns each wall-clock completion time into an
// expiry on the monotonic clock, which lookup_completion_receipt compares against.
void TransferReceiver::set_receipt_store(std::filesystem::path dir) {
  const std::int64_t now_unix = receiver_unix_now();
  std::vector<StoredReceipt> stored =
      load_completion_receipts(dir, std::chrono::seconds(kReceiptLifetimeSecs), now_unix);
  const std::uint64_t now = monotonic_now_secs();
  {
    std::unique_lock lock(receipts_mu_);
    for (StoredReceipt& r : stored) {
      const auto age = static_cast<std::uint64_t>(now_unix - r.completed_at);  // < the lifetime
      CompletionReceipt receipt;
      receipt.initiator = std::move(r.initiator);
      receipt.final_checksum = std::move(r.final_checksum);
      // A receipt completed 100 seconds ago expires in the lifetime less 100 seconds, so a restart
      // does not extend it. The comparison comes before the addition: a sum past UINT64_MAX is
      // held at that value instead of wrapping round to an expiry long gone.
      receipt.expires_at_secs = now > UINT64_MAX - (kReceiptLifetimeSecs - age)
                                    ? UINT64_MAX
                                    : now + (kReceiptLifetimeSecs - age);
      receipt.total_chunks = r.total_chunks;
      receipt.direct_pack = r.direct_pack;
      // A stored receipt replaces one already in the table under the same id.
      completion_receipts_.insert_or_assign(std::move(r.transfer_id), std::move(receipt));
    }
  }
  // The loop moved fields out of the elements but removed none, so the size still tells how many
  // were loaded.
  if (!stored.empty()) {
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Took up {} completion receipt(s) of earlier runs",
                stored.size());
  }
  // The folder is published after the load, so on a first call persist_receipt writes nothing
  // there while it is being read.
  std::unique_lock lock(slots_mu_);
  receipt_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> TransferReceiver::receipt_dir() const {
  std::shared_lock lock(slots_mu_);
  return receipt_dir_;
}

// Copies what a later lookup needs out of the state, so the receipt does not depend on the
// ReceiveState staying alive. The expiry is held at UINT64_MAX in the same way as in
// set_receipt_store.
CompletionReceipt TransferReceiver::receipt_of(const ReceiveState& state,
                                               std::string final_checksum) {
  CompletionReceipt receipt;
  receipt.initiator = state.initiator;
  receipt.final_checksum = std::move(final_checksum);
  const std::uint64_t now = monotonic_now_secs();
  receipt.expires_at_secs =
      now > UINT64_MAX - kReceiptLifetimeSecs ? UINT64_MAX : now + kReceiptLifetimeSecs;
  receipt.total_chunks = state.total_chunks;
  receipt.direct_pack = state.direct_pack.load();
  return receipt;
}

// Best effort: with no folder set it does nothing, and a failed save is logged but not returned,
// so the caller cannot learn of it.
asio::awaitable<void> TransferReceiver::persist_receipt(std::string transfer_id,
                                                        CompletionReceipt receipt) {
  std::optional<std::filesystem::path> dir = receipt_dir();
  if (!dir) co_return;
  // transfer_id is copied here, not moved, because the warning below still needs it.
  StoredReceipt stored{
      transfer_id,          std::move(receipt.initiator), std::move(receipt.final_checksum),
      receipt.total_chunks, receipt.direct_pack,          receiver_unix_now()};
  // The job owns its folder and receipt, so it refers to nothing in this coroutine's frame while
  // it runs on the pool.
  auto job = [dir = std::move(*dir), stored = std::move(stored)] {
    return save_completion_receipt(dir, stored);
  };
  Result<Result<void>> saved =
      co_await run_blocking_job(*pool_, std::move(job), "receipt save task failed");
  // There are two layers of failure: the outer Result fails when the job itself did not run
  // through, the inner one when it ran but the save failed. The log takes its message from the
  // layer that failed.
  if (!saved || !*saved) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to keep the receipt of transfer {}: {}",
                transfer_id, saved ? (*saved).error().message : saved.error().message);
  }
}

void TransferReceiver::set_completion_context(std::optional<CompletionContext> context) {
  std::unique_lock lock(slots_mu_);
  completion_context_ = std::move(context);
}

void TransferReceiver::set_active_transfer_counter(ActiveTransferCounter counter) {
  // The counter is dereferenced without a null check in acquire_active_transfer_counter and
  // active_transfer_count, so null is stopped here.
  EP_CHECK(counter != nullptr);
  std::unique_lock lock(slots_mu_);
  active_transfer_counter_ = std::move(counter);
}

void TransferReceiver::set_transfer_tuning(config::TransferTuning tuning) {
  std::unique_lock lock(slots_mu_);
  tuning_ = tuning;
}

void TransferReceiver::set_progress_sink(std::shared_ptr<ProgressSink> sink) {
  std::unique_lock lock(slots_mu_);
  progress_sink_ = std::move(sink);
}

void TransferReceiver::set_data_channel_offer(std::optional<protocols::DataChannelOffer> offer) {
  std::unique_lock lock(slots_mu_);
  data_channel_offer_ = std::move(offer);
}

void TransferReceiver::set_data_channel_refresher(std::shared_ptr<DataChannelHooks> hooks) {
  std::unique_lock lock(slots_mu_);
  data_channel_hooks_ = std::move(hooks);
}

config::TransferTuning TransferReceiver::receiver_tuning() const {
  std::shared_lock lock(slots_mu_);
  return tuning_;
}

// Returns the very counter it raised. A caller has to lower that one, since
// set_active_transfer_counter may have installed another in the meantime.
ActiveTransferCounter TransferReceiver::acquire_active_transfer_counter() {
  ActiveTransferCounter counter;
  {
    std::shared_lock lock(slots_mu_);
    counter = active_transfer_counter_;
  }
  counter->fetch_add(1);
  return counter;
}

// Reads the counter installed now; transfers that raised one since replaced do not show in it.
std::uint64_t TransferReceiver::active_transfer_count() const {
  std::shared_lock lock(slots_mu_);
  return active_transfer_counter_->load();
}

// ------------------------------------------------------------------ tables

std::shared_ptr<ReceiveState> TransferReceiver::lookup_active_transfer(
    std::string_view transfer_id) const {
  // The returned pointer keeps the state alive after its entry leaves the table, so a caller may
  // hold a transfer that has been released meanwhile.
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  return it == active_transfers_.end() ? nullptr : it->second;
}

// The number means something only when the first value is true: {true, 0} is an active transfer
// that still lacks chunk 0, {false, 0} an unknown one.
std::pair<bool, std::uint32_t> TransferReceiver::resume_point_if_active(
    std::string_view transfer_id) const {
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  if (it == active_transfers_.end()) return {false, 0};
  return {true, first_missing_chunk(*it->second)};
}

// Looks up and inserts under one exclusive lock, so of two Initiates racing with the same id just
// one enters the table. The other gets {true, r}, where r is the first chunk the registered
// transfer still lacks.
std::pair<bool, std::uint32_t> TransferReceiver::register_active_transfer(
    std::shared_ptr<ReceiveState> state) {
  std::unique_lock lock(active_mu_);
  auto it = active_transfers_.find(state->transfer_id);
  if (it != active_transfers_.end()) {
    const std::uint32_t r = first_missing_chunk(*it->second);
    // The resume point is already read and the losing state is not in the table, so neither the
    // log nor the release needs the lock.
    lock.unlock();
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Transfer {} already registered before insert, resuming from chunk {}",
                state->transfer_id, r);
    // The losing state never entered the table, so no later removal from it would release what the
    // state holds.
    release_receive_state(*state);
    return {true, r};
  }
  std::string id = state->transfer_id;
  active_transfers_.emplace(std::move(id), std::move(state));
  return {false, 0};
}

// Does nothing unless the transfer is active, in DirectPack mode and has at least one chunk.
// Taking the entry out under the lock settles who cleans up: a second call for the same transfer
// finds no entry and returns.
void TransferReceiver::cleanup_failed_direct_pack(std::string_view transfer_id,
                                                  std::string_view reason) {
  std::shared_ptr<ReceiveState> removed;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(transfer_id);
    if (it == active_transfers_.end()) return;
    if (!it->second->direct_pack.load() || it->second->total_chunks == 0) return;
    // Moved out before the erase, so the state outlives its table entry and the steps below can
    // work on it without holding up lookups.
    removed = std::move(it->second);
    active_transfers_.erase(it);
  }
  release_receive_state(*removed);
  EP_LOG_WARN(kReceiverTarget, "[Receiver] Cleaning up failed DirectPack transfer {}: {}",
              transfer_id, reason);
  clean_direct_pack_staging(*removed);
}

std::optional<CompletionReceipt> TransferReceiver::lookup_completion_receipt(
    std::string_view transfer_id) const {
  const std::uint64_t now = monotonic_now_secs();
  std::shared_lock lock(receipts_mu_);
  auto it = completion_receipts_.find(transfer_id);
  // An expired receipt is treated as absent but stays in the table, as a shared lock does not
  // allow erasing it. The expiry second itself already counts as expired.
  if (it == completion_receipts_.end() || now >= it->second.expires_at_secs) return std::nullopt;
  return it->second;
}

void TransferReceiver::insert_completion_receipt_for_testing(std::string transfer_id,
                                                             CompletionReceipt receipt) {
  std::unique_lock lock(receipts_mu_);
  completion_receipts_.insert_or_assign(std::move(transfer_id), std::move(receipt));
}

std::shared_ptr<ProgressSink> TransferReceiver::progress_sink_for(
    std::string_view transfer_id) const {
  // Folder-sync transfers get no progress sink, so callers have to cope with null;
  // report_completed_to_sink does nothing then.
  if (is_sync_transfer_id(transfer_id)) return nullptr;
  std::shared_lock lock(slots_mu_);
  return progress_sink_;
}

asio::awaitable<void> TransferReceiver::report_receive_completed(std::string transfer_id,
                                                                 std::uint64_t bytes,
                                                                 std::uint32_t completed,
                                                                 std::uint32_t total) {
  auto sink = progress_sink_for(transfer_id);
  co_await detail::report_completed_to_sink(std::move(sink), std::move(transfer_id), bytes,
                                            completed, total);
}

void TransferReceiver::report_sync_leg(const protocols::SyncTransferContext& context,
                                       SyncLegStatus status, std::optional<std::uint64_t> bytes,
                                       std::optional<std::string> error) {
  std::shared_ptr<SyncActivitySink> sink;
  {
    std::shared_lock lock(slots_mu_);
    sink = sync_activity_sink_;
  }
  // The sink is called after the lock is dropped, so a sink that calls one of the setters does not
  // deadlock on slots_mu_.
  if (!sink) return;
  SyncFileStateChange event;
  event.sync_run_id = context.sync_run_id;
  event.relative_path = context.relative_path;
  event.status = status;
  event.bytes = bytes;
  event.error = std::move(error);
  event.at = real_clock().wall_now();
  sink->report(std::move(event));
}

std::optional<SyncLegEntry> TransferReceiver::sync_leg_for(std::string_view transfer_id) const {
  std::shared_lock lock(sync_mu_);
  auto it = sync_contexts_.find(transfer_id);
  if (it == sync_contexts_.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is gone and the entry changes or is removed.
  return it->second;
}

bool TransferReceiver::data_channel_token_valid(std::string_view transfer_id,
                                                std::string_view token) const {
  auto state = lookup_active_transfer(transfer_id);
  // An empty token is refused before the comparison, so it cannot match whatever the grant holds.
  if (!state || token.empty()) return false;
  std::lock_guard lock(state->data_channel_grant.mu);
  bool found = false;
  for (const auto& t : state->data_channel_grant.value.tokens) {
    // Each token is compared, with no early exit, and constant_time_equal is used so that the time
    // taken does not tell how close a guess came or which token matched.
    found |= constant_time_equal(t, token);
  }
  return found;
}

// Gives nothing for a transfer that is unknown, already released or without granted tokens. The
// released check is needed because a state can be released between the lookup and this use.
std::optional<DataChannelBinding> TransferReceiver::data_channel_binding(
    std::string_view transfer_id) const {
  auto state = lookup_active_transfer(transfer_id);
  if (!state || state->released.load()) return std::nullopt;
  DataChannelBinding binding;
  {
    std::lock_guard lock(state->data_channel_grant.mu);
    const DataChannelGrant& grant = state->data_channel_grant.value;
    if (grant.tokens.empty()) return std::nullopt;
    binding.offered_connections = grant.offered_connections;
    binding.sender_addrs = grant.sender_addrs;
  }
  binding.initiator = state->initiator;
  return binding;
}

// ------------------------------------------------------------------ admission

std::optional<std::string> TransferReceiver::check_initiator(const p2p::PeerId& peer,
                                                             std::string_view transfer_id) const {
  std::optional<p2p::PeerId> requester = peer;
  // Held while lookup_completion_receipt takes receipts_mu_, so the order is active_mu_ first,
  // then receipts_mu_. Code that takes them the other way round could deadlock with this.
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  bool other = false;
  // An active transfer decides before a receipt of the same id; the receipt keeps the ownership
  // rule in force after the transfer has left the table. An id found in neither is not refused
  // here.
  if (it != active_transfers_.end()) {
    other = belongs_to_other_peer(it->second->initiator, requester);
  } else if (auto receipt = lookup_completion_receipt(transfer_id)) {
    other = belongs_to_other_peer(receipt->initiator, requester);
  }
  if (!other) return std::nullopt;
  EP_LOG_WARN(kReceiverTarget,
              "[Receiver] Peer {} tried to drive transfer {} owned by a different peer",
              peer.to_base58(), transfer_id);
  return fmt::format("transfer {} was initiated by a different peer", transfer_id);
}

std::optional<std::string> TransferReceiver::check_payload_sender(
    const p2p::PeerId& peer, const protocols::TransferRequest& request) {
  const bool initiation = std::holds_alternative<protocols::TransferInitiate>(request) ||
                          std::holds_alternative<protocols::TransferInitiateWithData>(request) ||
                          std::holds_alternative<protocols::TransferDelta>(request);
  // An initiation starts a transfer, so there is no owner to compare with yet; dispatch puts it
  // through admit_initiation instead.
  if (initiation) return std::nullopt;
  return check_initiator(peer, protocols::transfer_id_of(request));
}

std::optional<std::string> TransferReceiver::admit_bulk(const p2p::PeerId& peer,
                                                        const std::string& transfer_id) {
  // Ownership comes first, so another peer learns of the mismatch even when just a receipt is
  // left. The initiator itself gets "Transfer not found" in that case, since bulk data needs an
  // active transfer.
  if (auto refusal = check_initiator(peer, transfer_id)) return refusal;
  if (!lookup_active_transfer(transfer_id)) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", transfer_id);
    return std::string("Transfer not found");
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> TransferReceiver::admit_initiation(
    const std::optional<p2p::PeerId>& peer_ref) {
  // The parameter is a reference and the coroutine suspends below, so the id is copied into the
  // frame to stay valid whatever happens to the caller's object.
  const std::optional<p2p::PeerId> peer = peer_ref;
  std::shared_ptr<p2p::PeerGate> gate;
  std::shared_ptr<KeyPinningGate> pinning;
  {
    std::shared_lock lock(slots_mu_);
    gate = peer_gate_;
    pinning = key_pinning_gate_;
  }
  if (!peer) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing transfer initiation with no peer identity");
    co_return std::string("initiation refused: request path carried no peer identity");
  }
  // A receiver without a peer gate refuses initiations outright, whereas a missing key pinning
  // gate just skips that step further down.
  if (!gate) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing transfer initiation from peer {}: {}",
                peer->to_base58(), "no peer gate installed");
    co_return std::string("initiation refused: no peer gate installed");
  }
  std::optional<std::string> refusal = gate->check_peer(*peer);
  if (refusal) {
    // The refusal may come from an outdated peer list, so a refresh is requested and the peer gets
    // up to kGateWait to become admitted. A peer admitted at the first check does not wait.
    gate->request_peer_list_refresh();
    const auto deadline = std::chrono::steady_clock::now() + kGateWait;
    for (;;) {
      // Read the change counter before checking, so a replacement that lands between the check
      // and the wait still ends the wait.
      const std::uint64_t seen = gate->generation();
      refusal = gate->check_peer(*peer);
      if (!refusal) break;
      // The cast drops fractions of a millisecond, so with 0.4 ms left the count is 0 and the loop
      // ends instead of starting a zero-length wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      co_await gate->wait_changed(seen, left);
    }
    // Asks once more after either way out of the loop, so the verdict rests on the gate's current
    // list and a change that came just at the deadline still counts.
    refusal = gate->check_peer(*peer);
  }
  if (refusal) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing transfer initiation from peer {}: {}",
                peer->to_base58(), *refusal);
    co_return "initiation refused: " + *refusal;
  }
  if (pinning) {
    // Runs after the peer gate has agreed, so a peer refused there does not reach this question.
    if (auto reason = co_await pinning->epk_block_reason()) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] TarnSignet blocks inbound transfer: {}", *reason);
      co_return reason;
    }
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------ dispatch

namespace {

// A refused request of a peer fails that peer's transfer: one line names the transfer, the
// peer and the cause. Status requests only ask, they fail nothing.
void log_failed_request(const p2p::PeerId& peer, const std::string& transfer_id, bool status,
                        const TransferResponse& answer) {
  if (answer.success || status) return;
  EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer {} from peer {} failed: {}", transfer_id,
              peer.to_base58(), answer.error.value_or("request refused"));
}

}  // namespace

asio::awaitable<TransferResponse> TransferReceiver::handle_transfer_request(
    p2p::PeerId peer, TransferRequest request) {
  std::optional<p2p::PeerId> from = peer;
  // The id and the kind are read before the request is moved into dispatch, as the log line needs
  // them afterwards.
  const std::string id = protocols::transfer_id_of(request);
  const bool status = std::holds_alternative<protocols::TransferStatusRequest>(request);
  TransferResponse answer = co_await dispatch(std::move(from), std::move(request));
  log_failed_request(peer, id, status, answer);
  co_return answer;
}

// Takes the same steps as handle_transfer_request, so a change to the logging or the order belongs
// in both.
asio::awaitable<TransferResponse> TransferReceiver::handle_request(p2p::PeerId peer,
                                                                   TransferRequest request) {
  std::optional<p2p::PeerId> from = peer;
  const std::string id = protocols::transfer_id_of(request);
  const bool status = std::holds_alternative<protocols::TransferStatusRequest>(request);
  TransferResponse answer = co_await dispatch(std::move(from), std::move(request));
  log_failed_request(peer, id, status, answer);
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::dispatch(std::optional<p2p::PeerId> peer,
                                                             TransferRequest request) {
  // Keeps the receiver alive for the whole request.
  auto self = shared_from_this();
  const bool initiation = std::holds_alternative<protocols::TransferInitiate>(request) ||
                          std::holds_alternative<protocols::TransferInitiateWithData>(request) ||
                          std::holds_alternative<protocols::TransferDelta>(request);
  // Admission comes before the request is handed on, so a refused initiation reaches no handler.
  if (initiation) {
    std::optional<std::string> refused = co_await admit_initiation(peer);
    if (refused) co_return protocols::transfer_error_response(std::move(*refused));
  } else if (peer) {
    if (auto refused = check_initiator(*peer, protocols::transfer_id_of(request))) {
      co_return protocols::transfer_error_response(std::move(*refused));
    }
  }

  // r points into request, which lives in this coroutine's frame. Each branch returns, so the
  // request is moved from once at most.
  if (auto* r = std::get_if<protocols::TransferInitiate>(&request)) {
    co_return co_await on_initiate(std::move(peer), std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferChunk>(&request)) {
    co_return co_await handle_chunk(std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferComplete>(&request)) {
    co_return co_await on_complete(std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferEnableDirectPack>(&request)) {
    co_return co_await handle_enable_direct_pack(std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferInitiateWithData>(&request)) {
    co_return co_await on_initiate_with_data(std::move(peer), std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferDelta>(&request)) {
    co_return co_await handle_delta(std::move(peer), std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferCancel>(&request)) {
    co_return co_await handle_cancel(std::move(*r));
  }
  // A status request is what remains after the branches above. A new request kind without a branch
  // of its own would end up here, and std::get would throw std::bad_variant_access.
  const auto& status = std::get<protocols::TransferStatusRequest>(request);
  co_return handle_status(status);
}

}  // namespace tarnbeck::transfer
