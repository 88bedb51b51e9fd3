#include "core/transfer/receiver/transfer_receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/async/spawn.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "core/transfer/sender/speed_calculator.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::TransferRequest;
using protocols::TransferResponse;

namespace {

std::shared_ptr<BlockingPool> default_pool() {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  return std::make_shared<BlockingPool>(std::min(cores, 8u), 256);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

namespace detail {

std::string join_failure_text(const std::exception_ptr& e) { return exception_text(e); }

}  // namespace detail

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

void TransferReceiver::set_completion_context(std::optional<CompletionContext> context) {
  std::unique_lock lock(slots_mu_);
  completion_context_ = std::move(context);
}

void TransferReceiver::set_active_transfer_counter(ActiveTransferCounter counter) {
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

void TransferReceiver::set_data_channel_hooks(std::shared_ptr<DataChannelHooks> hooks) {
  std::unique_lock lock(slots_mu_);
  data_channel_hooks_ = std::move(hooks);
}

config::TransferTuning TransferReceiver::receiver_tuning() const {
  std::shared_lock lock(slots_mu_);
  return tuning_;
}

ActiveTransferCounter TransferReceiver::acquire_active_transfer_counter() {
  ActiveTransferCounter counter;
  {
    std::shared_lock lock(slots_mu_);
    counter = active_transfer_counter_;
  }
  counter->fetch_add(1);
  return counter;
}

std::uint64_t TransferReceiver::active_transfer_count() const {
  std::shared_lock lock(slots_mu_);
  return active_transfer_counter_->load();
}

// ------------------------------------------------------------------ tables

std::shared_ptr<ReceiveState> TransferReceiver::lookup_active_transfer(
    std::string_view transfer_id) const {
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  return it == active_transfers_.end() ? nullptr : it->second;
}

std::pair<bool, std::uint32_t> TransferReceiver::resume_point_if_active(
    std::string_view transfer_id) const {
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  if (it == active_transfers_.end()) return {false, 0};
  return {true, first_missing_chunk(*it->second)};
}

std::pair<bool, std::uint32_t> TransferReceiver::register_active_transfer(
    std::shared_ptr<ReceiveState> state) {
  std::unique_lock lock(active_mu_);
  auto it = active_transfers_.find(state->transfer_id);
  if (it != active_transfers_.end()) {
    const std::uint32_t r = first_missing_chunk(*it->second);
    lock.unlock();
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Transfer {} already registered before insert, resuming from chunk {}",
                state->transfer_id, r);
    release_receive_state(*state);
    return {true, r};
  }
  std::string id = state->transfer_id;
  active_transfers_.emplace(std::move(id), std::move(state));
  return {false, 0};
}

void TransferReceiver::cleanup_failed_direct_pack(std::string_view transfer_id,
                                                  std::string_view reason) {
  std::shared_ptr<ReceiveState> removed;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(transfer_id);
    if (it == active_transfers_.end()) return;
    if (!it->second->direct_pack.load() || it->second->total_chunks == 0) return;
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
  if (!sink) return;
  SyncLegEvent event;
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
  return it->second;
}

bool TransferReceiver::data_channel_token_valid(std::string_view transfer_id,
                                                std::string_view token) const {
  auto state = lookup_active_transfer(transfer_id);
  if (!state || token.empty()) return false;
  std::lock_guard lock(state->data_channel_tokens.mu);
  bool found = false;
  for (const auto& t : state->data_channel_tokens.value) found |= constant_time_equal(t, token);
  return found;
}

// ------------------------------------------------------------------ admission

std::optional<std::string> TransferReceiver::check_initiator(const p2p::PeerId& peer,
                                                             std::string_view transfer_id) const {
  std::optional<p2p::PeerId> requester = peer;
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(transfer_id);
  bool other = false;
  if (it != active_transfers_.end()) {
    other = belongs_to_other_peer(it->second->initiator, requester);
  } else if (auto receipt = lookup_completion_receipt(transfer_id)) {
    other = belongs_to_other_peer(receipt->initiator, requester);
  }
  if (!other) return std::nullopt;
  EP_LOG_WARN(kReceiverTarget, "[Receiver] Peer {} tried to drive transfer {} owned by a different peer",
              peer.to_base58(), transfer_id);
  return fmt::format("transfer {} was initiated by a different peer", transfer_id);
}

std::optional<std::string> TransferReceiver::admit_bulk(const p2p::PeerId& peer,
                                                        const std::string& transfer_id) {
  if (auto refusal = check_initiator(peer, transfer_id)) return refusal;
  if (!lookup_active_transfer(transfer_id)) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", transfer_id);
    return std::string("Transfer not found");
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> TransferReceiver::admit_initiation(
    const std::optional<p2p::PeerId>& peer_ref) {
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
  if (!gate) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing transfer initiation from peer {}: {}",
                peer->to_base58(), "no peer gate installed");
    co_return std::string("initiation refused: no peer gate installed");
  }
  std::optional<std::string> refusal = gate->check_peer(*peer);
  if (refusal) {
    gate->request_peer_list_refresh();
    const auto deadline = std::chrono::steady_clock::now() + kGateWait;
    for (;;) {
      // Read the change counter before checking, so a replacement that lands between the check
      // and the wait still ends the wait.
      const std::uint64_t seen = gate->generation();
      refusal = gate->check_peer(*peer);
      if (!refusal) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      co_await gate->wait_changed(seen, left);
    }
    refusal = gate->check_peer(*peer);
  }
  if (refusal) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing transfer initiation from peer {}: {}",
                peer->to_base58(), *refusal);
    co_return "initiation refused: " + *refusal;
  }
  if (pinning) {
    if (auto reason = pinning->epk_block_reason()) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] TarnSignet blocks inbound transfer: {}", *reason);
      co_return reason;
    }
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------ dispatch

asio::awaitable<TransferResponse> TransferReceiver::handle_transfer_request(
    p2p::PeerId peer, TransferRequest request) {
  std::optional<p2p::PeerId> from = std::move(peer);
  co_return co_await dispatch(std::move(from), std::move(request));
}

asio::awaitable<TransferResponse> TransferReceiver::handle_request(p2p::PeerId peer,
                                                                   TransferRequest request) {
  std::optional<p2p::PeerId> from = std::move(peer);
  co_return co_await dispatch(std::move(from), std::move(request));
}

asio::awaitable<TransferResponse> TransferReceiver::dispatch(std::optional<p2p::PeerId> peer,
                                                             TransferRequest request) {
  // Keeps the receiver alive for the whole request.
  auto self = shared_from_this();
  const bool initiation = std::holds_alternative<protocols::TransferInitiate>(request) ||
                          std::holds_alternative<protocols::TransferInitiateWithData>(request) ||
                          std::holds_alternative<protocols::TransferDelta>(request);
  if (initiation) {
    std::optional<std::string> refused = co_await admit_initiation(peer);
    if (refused) co_return protocols::transfer_error_response(std::move(*refused));
  } else if (peer) {
    if (auto refused = check_initiator(*peer, protocols::transfer_id_of(request))) {
      co_return protocols::transfer_error_response(std::move(*refused));
    }
  }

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
    co_return co_await on_initiate_with_data(std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferDelta>(&request)) {
    co_return co_await handle_delta(std::move(*r));
  }
  if (auto* r = std::get_if<protocols::TransferCancel>(&request)) {
    co_return co_await handle_cancel(std::move(*r));
  }
  const auto& status = std::get<protocols::TransferStatusRequest>(request);
  co_return handle_status(status);
}

asio::awaitable<Result<Bytes>> TransferReceiver::decompress_off_thread(Bytes data,
                                                                       std::uint64_t limit) {
  auto job = [data = std::move(data), limit]() -> Result<Bytes> {
    return check_decompressed_size(data, limit);
  };
  try {
    co_return co_await pool_->run(std::move(job));
  } catch (...) {
    co_return Error(Errc::kInternal,
                    "decompression task failed: " + exception_text(std::current_exception()));
  }
}

// ------------------------------------------------------------------ chunk

namespace {

struct ChunkJobResult {
  Result<bool> applied;
  std::optional<Error> save_error;
};

}  // namespace

asio::awaitable<TransferResponse> TransferReceiver::handle_chunk(protocols::TransferChunk request) {
  const std::uint32_t index = request.chunk_index;
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] Received chunk {} for transfer {}", index,
               request.transfer_id);
  auto state = lookup_active_transfer(request.transfer_id);
  if (!state) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", request.transfer_id);
    co_return protocols::transfer_error_response("Transfer not found");
  }
  if (index >= state->total_chunks || index >= state->received.size()) {
    EP_LOG_ERROR(kReceiverTarget,
                 "[Receiver] Invalid chunk index {} for transfer {} (total_chunks: {}, "
                 "file_size: {}, chunk_size: {})",
                 index, request.transfer_id, state->total_chunks, state->file_size,
                 state->chunk_size);
    co_return protocols::transfer_error_response("Invalid chunk index");
  }
  const protocols::TransferChunkAck ack{index, true};
  if (state->received[index].load() == kChunkRecorded) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Duplicate chunk {} for transfer {}", index,
                request.transfer_id);
    co_return detail::success_response(ack);
  }

  // The job writes and records the chunk and, for a newly recorded one at the sidecar cadence,
  // saves the sidecar, all off the asynchronous threads.
  auto job = [state, index, data = std::move(request.data),
              compressed = request.compressed]() mutable -> ChunkJobResult {
    ChunkJobResult out{apply_chunk(*state, index, std::move(data), compressed), std::nullopt};
    if (out.applied && *out.applied) {
      const std::uint32_t count = state->received_count.load();
      if (index % 100 == 0 || count >= state->total_chunks) {
        auto saved = save_transfer_progress(*state);
        if (!saved) out.save_error = std::move(saved).error();
      }
    }
    return out;
  };
  std::optional<ChunkJobResult> done;
  std::string join_error;
  try {
    done.emplace(co_await pool_->run(std::move(job)));
  } catch (...) {
    join_error = "chunk task join failed: " + exception_text(std::current_exception());
  }
  if (!done) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Chunk {} of transfer {} failed: {}", index,
                 request.transfer_id, join_error);
    co_return protocols::transfer_error_response(std::move(join_error));
  }
  if (!done->applied) {
    std::string text = done->applied.error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Chunk {} of transfer {} failed: {}", index,
                 request.transfer_id, text);
    co_return protocols::transfer_error_response(std::move(text));
  }
  if (!*done->applied) co_return detail::success_response(ack);
  if (done->save_error) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save progress: {}",
                done->save_error->message);
  }

  const std::uint32_t count = state->received_count.load();
  const std::uint32_t total = state->total_chunks;
  if (auto sink = progress_sink_for(state->transfer_id)) {
    const std::uint64_t bytes = received_bytes(*state);
    double rate = 0;
    {
      std::lock_guard lock(state->speed_window.mu);
      rate = record_throughput_sample(state->speed_window.value, bytes);
    }
    KvBody body;
    body.transfer_id = state->transfer_id;
    body.status = "transferring";
    body.bytes_transferred = bytes;
    body.speed = rate;
    body.eta = eta_seconds(state->file_size, bytes, rate);
    body.completed_chunks = count;
    body.total_chunks = total;
    (void)co_await sink->report(std::move(body));
  }
  if (auto leg = sync_leg_for(state->transfer_id)) {
    bool due = count >= total;
    if (!due) {
      std::lock_guard lock(state->last_progress_at.mu);
      due = progress_due(state->last_progress_at.value);
    }
    if (due) {
      report_sync_leg(leg->context, SyncLegStatus::kTransferring,
                      std::min(state->file_size, state->bytes_done.load()), std::nullopt);
    }
  }
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] Chunk {} written, progress: {}/{}", index, count,
               total);
  co_return detail::success_response(ack);
}

// ------------------------------------------------------------------ direct-pack switch

asio::awaitable<TransferResponse> TransferReceiver::handle_enable_direct_pack(
    protocols::TransferEnableDirectPack request) {
  if (request.total_chunks == 0) {
    co_return protocols::transfer_error_response("Direct-pack total_chunks must be non-zero");
  }
  auto old = lookup_active_transfer(request.transfer_id);
  if (!old) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found for direct-pack: {}",
                request.transfer_id);
    co_return protocols::transfer_error_response("Transfer not found");
  }
  auto staging = direct_pack_staging_dir(old->final_path, request.transfer_id);
  if (!staging) {
    std::string text = staging.error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    co_return protocols::transfer_error_response(std::move(text));
  }
  std::error_code ec;
  const auto leftover = fs::symlink_status(*staging, ec);
  if (!ec && leftover.type() != fs::file_type::not_found) {
    if (leftover.type() == fs::file_type::directory) {
      fs::remove_all(*staging, ec);
    } else {
      fs::remove(*staging, ec);
    }
    if (ec) {
      std::string text = fmt::format("Failed to clean DirectPack staging {}: {}",
                                     staging->string(), ec.message());
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
      co_return protocols::transfer_error_response(std::move(text));
    }
  }
  ec.clear();
  fs::create_directories(*staging, ec);
  if (ec) {
    std::string text = fmt::format("Failed to create DirectPack staging {}: {}",
                                   staging->string(), ec.message());
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    co_return protocols::transfer_error_response(std::move(text));
  }

  auto fresh = std::make_shared<ReceiveState>();
  fresh->transfer_id = old->transfer_id;
  fresh->file_name = old->file_name;
  fresh->expected_checksum = old->expected_checksum;
  fresh->final_path = old->final_path;
  fresh->temp_path = *staging;
  fresh->progress_path = old->progress_path;
  fresh->mtime = old->mtime;
  fresh->file_size = old->file_size;
  fresh->chunk_size = old->chunk_size;
  fresh->total_chunks = request.total_chunks;
  fresh->transfer_key = old->transfer_key;
  fresh->initiator = old->initiator;
  fresh->bundle_manifest = old->bundle_manifest;
  fresh->supports_async_complete = old->supports_async_complete;
  fresh->speed_window.value = new_transfer_rate_window();
  fresh->reset_received(request.total_chunks);
  fresh->direct_pack.store(true);
  fresh->direct_pack_manifests.value =
      std::vector<std::optional<std::string>>(request.total_chunks);
  fresh->last_activity_secs.store(monotonic_now_secs());
  {
    std::lock_guard lock(old->data_channel_tokens.mu);
    fresh->data_channel_tokens.value = old->data_channel_tokens.value;
  }

  bool replaced = false;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(request.transfer_id);
    if (it != active_transfers_.end() && it->second == old) {
      // The fresh state takes over the old one's place in the active count.
      fresh->active_counter = old->active_counter;
      old->released.store(true);
      it->second = fresh;
      replaced = true;
    }
  }
  if (!replaced) {
    clean_direct_pack_staging(*fresh);
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer disappeared while enabling direct-pack: {}",
                request.transfer_id);
    co_return protocols::transfer_error_response("Transfer not found");
  }
  // The plain transfer's partial file (never the staging directory just made) goes.
  if (!old->direct_pack.load() && !old->temp_path.empty() && old->temp_path != *staging) {
    fs::remove(old->temp_path, ec);
  }
  if (!old->progress_path.empty()) fs::remove(old->progress_path, ec);
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Direct-pack enabled for {} ({} chunks)",
              request.transfer_id, request.total_chunks);
  co_return detail::success_response(protocols::TransferReady{true});
}

// ------------------------------------------------------------------ cancel and status

asio::awaitable<TransferResponse> TransferReceiver::handle_cancel(
    protocols::TransferCancel request) {
  std::optional<SyncLegEntry> leg;
  {
    std::unique_lock lock(sync_mu_);
    auto it = sync_contexts_.find(request.transfer_id);
    if (it != sync_contexts_.end()) {
      leg = std::move(it->second);
      sync_contexts_.erase(it);
    }
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Cancel request for transfer {}: {}",
              request.transfer_id,
              request.reason ? fmt::format("Some(\"{}\")", *request.reason) : std::string("None"));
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
  if (leg) {
    report_sync_leg(leg->context, SyncLegStatus::kFailed, 0, std::string("transfer cancelled"));
  }
  co_return detail::success_response(protocols::TransferEmpty{});
}

TransferResponse TransferReceiver::handle_status(const protocols::TransferStatusRequest& request) {
  TransferResponse answer;
  {
    std::shared_lock lock(active_mu_);
    auto it = active_transfers_.find(request.transfer_id);
    if (it != active_transfers_.end()) {
      ReceiveState& state = *it->second;
      stamp_transfer_activity(state);
      const VerifyState verify = state.verify_snapshot();
      protocols::TransferStatusData data;
      data.completed_chunks = state.received_count.load();
      data.total_chunks = state.total_chunks;
      if (std::holds_alternative<VerifyNotStarted>(verify)) {
        data.status = data.completed_chunks == 0 ? protocols::TransferStatus::kPending
                                                 : protocols::TransferStatus::kInProgress;
      } else if (std::holds_alternative<VerifyRunning>(verify)) {
        data.status = protocols::TransferStatus::kVerifying;
      } else if (std::holds_alternative<VerifyVerified>(verify)) {
        data.status = protocols::TransferStatus::kCompleted;
      } else {
        return protocols::transfer_error_response(std::get<VerifyFailed>(verify).error);
      }
      answer = detail::success_response(data);
    } else if (auto receipt = lookup_completion_receipt(request.transfer_id)) {
      answer = detail::success_response(protocols::TransferStatusData{protocols::TransferStatus::kCompleted,
                                                receipt->total_chunks, receipt->total_chunks});
    } else {
      return protocols::transfer_error_response("Transfer not found");
    }
  }
  const auto* status = std::get_if<protocols::TransferStatusData>(&answer.data);
  if (status && status->status == protocols::TransferStatus::kCompleted) {
    std::optional<SyncLegEntry> leg;
    {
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

// ------------------------------------------------------------------ background tasks

void TransferReceiver::reap_idle_transfers_once(std::uint64_t now) {
  {
    std::unique_lock lock(receipts_mu_);
    std::erase_if(completion_receipts_,
                  [now](const auto& entry) { return entry.second.expires_at_secs <= now; });
  }
  std::vector<std::pair<std::string, std::shared_ptr<ReceiveState>>> reaped;
  {
    std::unique_lock lock(active_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      const std::uint64_t last = it->second->last_activity_secs.load();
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
                "cancelled or died); removing temp files",
                id, kIdleLimitSecs);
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

asio::awaitable<void> TransferReceiver::progress_tick() {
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
    const bool started = !std::holds_alternative<VerifyNotStarted>(state->verify_snapshot());
    auto record = receive_progress_update(*state, started);
    if (!record) continue;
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

asio::awaitable<void> TransferReceiver::reap_idle_transfers(std::weak_ptr<TransferReceiver> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      self->reap_idle_transfers_once(monotonic_now_secs());
    }
    timer.expires_after(kReapPeriod);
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
      co_await self->progress_tick();
    }
    timer.expires_after(kTickPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void TransferReceiver::start_receiver_tasks(const asio::any_io_executor& ex) {
  std::weak_ptr<TransferReceiver> weak = weak_from_this();
  spawn_detached(ex, reap_idle_transfers(weak), "receiver idle reaper");
  spawn_detached(ex, run_progress_ticker(weak), "receiver progress ticker");
}

}  // namespace tarnbeck::transfer
