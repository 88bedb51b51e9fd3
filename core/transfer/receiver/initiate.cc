// Initiate: negotiating the chunk plan, admitting a repeated id, and starting the receive.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/config/env.h"
#include "core/crypto/sealing.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/finalize_rename.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/bundle_unpack.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/delta_output.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "core/transfer/receiver/receipt_store.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "core/transfer/receiver/sender_addrs.h"
#include "platform/machine_facts.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

static_assert(kMinReceiveChunkSize == config::kMinChunkSize,
              "the receiver's chunk floor is the negotiation's");

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using detail::make_error_response;
using detail::ready;
using protocols::transfer_error_response;
using protocols::TransferResponse;

namespace {

asio::awaitable<void> punch_sender_task(std::shared_ptr<DataChannelHooks> hooks,
                                        std::string address) {
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] NAT punch toward sender {}", address);
  co_await hooks->punch_toward_sender(std::move(address));
}

// The request's fields with the chunk plan negotiated against |tuning| (the sender's own plan
// when it sent no capabilities); |params| receives the negotiated parameters for the answer.
TransferReceiver::InitiateArgs negotiated_initiate_args(const config::TransferTuning& tuning,
                                                        const std::optional<p2p::PeerId>& peer,
                                                        const protocols::TransferInitiate& request,
                                                        config::NegotiatedParams& params) {
  std::uint32_t chunk_size = request.chunk_size;
  std::uint32_t total_chunks = request.total_chunks;
  if (request.sender_capabilities) {
    params = config::negotiate_transfer_tuning(tuning, *request.sender_capabilities);
    chunk_size = params.chunk_size;
    total_chunks = chunk_count_for(request.file_size, request.total_chunks, chunk_size);
    if (chunk_size != request.chunk_size || total_chunks != request.total_chunks) {
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] Applying negotiated chunk plan: chunk={}MB, chunks={}",
                  chunk_size / 1048576, total_chunks);
    }
  } else {
    params = config::NegotiatedParams{tuning.num_connections, tuning.chunk_size, false};
  }

  TransferReceiver::InitiateArgs args;
  args.requester = peer;
  args.transfer_id = request.transfer_id;
  args.dest_share_id = request.dest_share_id;
  args.dest_path = request.dest_path;
  args.file_name = request.file_name;
  args.checksum = request.checksum;
  args.sender_public_key = request.sender_public_key;
  args.bundle_manifest = request.bundle_manifest;
  args.mtime = request.mtime;
  args.file_size = request.file_size;
  args.chunk_size = chunk_size;
  args.total_chunks = total_chunks;
  args.supports_async_complete = request.supports_async_complete.value_or(false);
  return args;
}

}  // namespace

// ------------------------------------------------------------------ Initiate

asio::awaitable<TransferResponse> TransferReceiver::on_initiate(
    std::optional<p2p::PeerId> peer, protocols::TransferInitiate request) {
  std::shared_ptr<DataChannelHooks> hooks;
  {
    std::shared_lock lock(slots_mu_);
    hooks = data_channel_hooks_;
  }
  if (request.data_channel_supported && hooks) {
    auto refreshed = co_await hooks->refresh_offer();
    if (!refreshed) {
      EP_LOG_WARN(kReceiverTarget,
                  "[Receiver] Data channel offer refresh failed; keeping current candidate: {}",
                  refreshed.error().message);
    }
  }
  // The sender's data-channel addresses that parse: where its streams may come from, and where
  // the NAT punch goes. No more are taken than connections are offered, and no loopback address
  // unless peers on this machine are allowed.
  std::vector<std::string> sender_addrs;
  if (request.sender_dc_addrs) {
    std::optional<protocols::DataChannelOffer> current;
    {
      std::shared_lock lock(slots_mu_);
      current = data_channel_offer_;
    }
    const std::uint64_t connections =
        current ? current->num_connections : receiver_tuning().num_connections;
    const auto allow = config::env_text(config::process_env(), "TARNBECK_ALLOW_LOOPBACK_PEERS");
    std::vector<std::string> addrs = select_sender_dc_addrs(
        *request.sender_dc_addrs,
        static_cast<std::size_t>(std::min<std::uint64_t>(connections, 64)), allow && *allow == "1");
    sender_addrs = addrs;
    if (!addrs.empty()) {
      EP_LOG_INFO(kReceiverTarget, "[Receiver] Punching NAT toward {} sender addresses",
                  addrs.size());
      auto ex = co_await asio::this_coro::executor;
      if (hooks) {
        for (auto& a : addrs) spawn_detached(ex, punch_sender_task(hooks, a), "receiver NAT punch");
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  config::NegotiatedParams params;
  InitiateArgs args = negotiated_initiate_args(receiver_tuning(), peer, request, params);
  TransferResponse answer = co_await handle_initiate(std::move(args));

  if (answer.success) {
    answer.negotiated_params = params;
    if (request.data_channel_supported) {
      std::optional<protocols::DataChannelOffer> offer;
      {
        std::shared_lock lock(slots_mu_);
        offer = data_channel_offer_;
      }
      if (offer) {
        // Each answer gets its own session token; the data channel takes data for this transfer
        // only with one of the tokens handed out for it.
        offer->session_token = platform::random_uuid_v4();
        if (auto state = lookup_active_transfer(request.transfer_id)) {
          std::lock_guard lock(state->data_channel_grant.mu);
          DataChannelGrant& grant = state->data_channel_grant.value;
          grant.tokens.push_back(offer->session_token);
          grant.offered_connections = offer->num_connections;
          grant.sender_addrs = sender_addrs;
        }
        answer.data_channel_offer = std::move(offer);
      }
    }
  }
  if (request.sync_context) {
    if (answer.success) {
      {
        std::unique_lock lock(sync_mu_);
        sync_contexts_.insert_or_assign(request.transfer_id,
                                        SyncLegEntry{*request.sync_context, request.file_size});
      }
      report_sync_leg(*request.sync_context, SyncLegStatus::kTransferring, std::nullopt,
                      std::nullopt);
    } else {
      report_sync_leg(*request.sync_context, SyncLegStatus::kFailed, std::nullopt, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_initiate(InitiateArgs args) {
  if (args.bundle_manifest) {
    // A long manifest takes a while to read: on the pool, before any lock is taken.
    auto count = [manifest = &*args.bundle_manifest] { return bundle_folder_count(*manifest); };
    Result<std::uint64_t> folders =
        co_await run_blocking_job(*pool_, std::move(count), "manifest read task failed");
    if (!folders) co_return make_error_response(std::move(folders).error().message);
    args.bundle_folders = *folders;
  }
  std::shared_ptr<ReceiveState> first_save;
  TransferResponse answer = co_await initiate_serialised(args, first_save);
  if (first_save) co_await save_first_progress(std::move(first_save));
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::initiate_serialised(
    const InitiateArgs& args, std::shared_ptr<ReceiveState>& first_save) {
  const bool bundle = args.bundle_manifest.has_value();
  if (bundle) {
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Bundle transfer {}: {} ({} bytes, {} chunks)",
                args.transfer_id, args.file_name, args.file_size, args.total_chunks);
  }
  EP_LOG_INFO(kReceiverTarget,
              "[Receiver] Initiate transfer {}: {} ({} bytes, {} chunks, chunk_size: {})",
              args.transfer_id, args.file_name, args.file_size, args.total_chunks, args.chunk_size);

  // The per-chunk state and the sidecar are sized by the plan: refuse one that does not describe
  // the file before anything is allocated or created.
  if (auto plan = check_chunk_plan(args.file_size, args.chunk_size, args.total_chunks); !plan) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", plan.error().message);
    co_return make_error_response(std::move(plan).error().message);
  }

  auto serial = co_await initiate_lock_.write();
  if (!serial) co_return make_error_response(serial.error().message);
  // A receive that found its volume full has ended: its space is free for this one.
  end_storage_failed_receives();

  auto key = resolve_transfer_key(static_key_, args.sender_public_key, args.transfer_id);
  if (!key) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", key.error().message);
    co_return make_error_response(key.error().message);
  }

  bool failed_seen = false;
  bool rekeyed = false;
  if (auto answer = reinitiation_answer(args, *key, failed_seen, rekeyed)) {
    co_return std::move(*answer);
  }
  std::shared_ptr<ReceiveState> stale_staging;
  std::optional<KeptProgress> kept =
      clear_stale_entry(args.transfer_id, failed_seen, rekeyed, stale_staging);
  if (stale_staging) {
    // A staging folder may hold a whole tree of files: it goes on the pool, not on the loop, and
    // before this receive writes anything beside it.
    auto clean = [stale_staging] { clean_direct_pack_staging(*stale_staging); };
    Result<void> cleaned =
        co_await run_blocking_job(*pool_, std::move(clean), "staging clean-up task failed");
    if (!cleaned) EP_LOG_WARN(kReceiverTarget, "[Receiver] {}", cleaned.error().message);
  }

  Result<ShareFolder> folder =
      co_await resolve_destination(args.dest_share_id, args.dest_path, args.file_name);
  if (!folder) co_return make_error_response(std::move(folder).error().message);
  // Opening (and making) the destination folder is file work: on the pool, not the loop.
  auto make_folder = [made_in = *folder] { return detail::create_share_folder(made_in); };
  Result<Result<platform::ConfinedDir>> handle =
      co_await run_blocking_job(*pool_, std::move(make_folder), "share folder task failed");
  if (!handle) co_return make_error_response(std::move(handle).error().message);
  if (!*handle) co_return make_error_response(std::move(*handle).error().message);
  const fs::path dir = folder->absolute();
  InitiateTarget target{*folder, std::move(**handle), dir, dir / args.file_name,
                        temp_paths_for(dir, args.transfer_id, args.file_name)};
  // Files an earlier receive left under these names are this receive's once it is registered;
  // whatever else becomes of this Initiate, they are left again, charged as before.
  struct Settle {
    TransferReceiver& receiver;
    std::optional<LeftReceive> taken;
    ~Settle() { receiver.settle_left_receive(std::move(taken)); }
  } settle{*this, take_up_left_receive(target.paths.sidecar)};

  // Parallel folder mode: the files arrive over the data channel into the directory itself.
  if (args.total_chunks == 0) {
    if (auto refused = live_transfer_cap_answer(args)) co_return std::move(*refused);
    co_return register_parallel_folder(args, *key, target.dir);
  }

  if (auto [active, r] = resume_point_if_active(args.transfer_id); active) co_return ready(r);
  if (is_sync_transfer_id(args.transfer_id)) supersede_sync_receives(args, target.final_path);
  // Counted once the legs this one replaces are gone.
  if (auto refused = live_transfer_cap_answer(args)) co_return std::move(*refused);
  std::optional<ResumedChunks> resumed;
  std::unique_ptr<MemoryCharge> charged;
  const bool from_flags = kept && kept->sidecar == target.paths.sidecar;
  if (from_flags) {
    // A re-keyed receive goes on from the flags it had in memory.
    resumed = resumed_chunks_for(kept->record, args.transfer_id, args.total_chunks, args.chunk_size,
                                 args.file_size);
  } else {
    // Read on the blocking pool, no longer than the longest record of this transfer (and a
    // little white space) can be, charged to the asking peer while it reads, and with the
    // Initiate lock let go: a huge record keeps only this peer's own answer waiting. Its chunk
    // table is built there too, covered by what the read was charged (its text alone takes more
    // than a byte a chunk).
    const std::uint64_t most =
        progress_record_size(args.transfer_id, args.file_name, args.file_size, args.chunk_size,
                             args.total_chunks, args.checksum)
            .most_bytes +
        4096;
    Result<std::unique_ptr<MemoryCharge>> reading =
        charge_memory(args.requester, args.transfer_id, 0);
    if (!reading) co_return make_error_response(std::move(reading).error().message);
    serial->release();
    const platform::ConfinedDir* folder_handle = &target.handle;
    auto load = [folder_handle, name = target.paths.sidecar.filename().string(), most,
                 charge = reading->get(), &args]() -> Result<std::optional<ResumedChunks>> {
      const ProgressReadHold hold = [charge](std::uint64_t bytes) { return charge->add(bytes); };
      Result<std::optional<TransferProgressData>> record =
          load_transfer_progress_held(*folder_handle, name, most, hold);
      if (!record) return std::move(record).error();
      if (!*record) return std::optional<ResumedChunks>();
      return resumed_chunks_for(**record, args.transfer_id, args.total_chunks, args.chunk_size,
                                args.file_size);
    };
    Result<Result<std::optional<ResumedChunks>>> loaded =
        co_await run_blocking_job(*pool_, std::move(load), "progress load task failed");
    if (loaded && !*loaded) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] Peer {}: {}",
                  args.requester ? args.requester->to_base58() : std::string("unknown"),
                  loaded->error().message);
      co_return make_error_response(loaded->error().message);
    }
    if (loaded) resumed = std::move(**loaded);
    // What stays of the read is the table it built: the receive's charge grows from it.
    (*reading)->reduce_to(resumed ? args.total_chunks : 0);
    if (resumed) charged = std::move(*reading);
    reading->reset();
    serial = co_await initiate_lock_.write();
    if (!serial) co_return make_error_response(serial.error().message);
    // Other Initiates ran meanwhile: one of this id may have registered it, and others may
    // have filled the peer's places.
    end_storage_failed_receives();
    if (auto answer = registered_answer(args)) co_return std::move(*answer);
    if (is_sync_transfer_id(args.transfer_id)) supersede_sync_receives(args, target.final_path);
    if (auto refused = live_transfer_cap_answer(args)) co_return std::move(*refused);
  }
  co_return start_receive_file(args, *key, target, std::move(resumed), std::move(charged),
                               from_flags, first_save);
}

std::optional<TransferResponse> TransferReceiver::live_transfer_cap_answer(
    const InitiateArgs& args) const {
  if (!args.requester) return std::nullopt;
  std::size_t live = 0;
  {
    std::shared_lock lock(active_mu_);
    for (const auto& [id, state] : active_transfers_) {
      if (id != args.transfer_id && state->initiator == args.requester) ++live;
    }
  }
  if (live < kMaxLiveTransfersPerPeer) return std::nullopt;
  EP_LOG_WARN(kReceiverTarget,
              "[Receiver] Peer {} already holds {} live transfers; refusing transfer {}",
              args.requester->to_base58(), live, args.transfer_id);
  return make_error_response(
      fmt::format("Too many live transfers from this peer (at most {})", kMaxLiveTransfersPerPeer));
}

std::optional<TransferResponse> TransferReceiver::registered_answer(
    const InitiateArgs& args) const {
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(args.transfer_id);
  if (it == active_transfers_.end()) return std::nullopt;
  if (belongs_to_other_peer(it->second->initiator, args.requester)) {
    return make_error_response(
        fmt::format("transfer {} was initiated by a different peer", args.transfer_id));
  }
  return ready(first_missing_chunk(*it->second));
}

std::optional<TransferResponse> TransferReceiver::reinitiation_answer(
    const InitiateArgs& args, const std::optional<crypto::Key32>& key, bool& failed_seen,
    bool& rekeyed) {
  std::shared_lock lock(active_mu_);
  auto it = active_transfers_.find(args.transfer_id);
  if (it != active_transfers_.end()) {
    ReceiveState& registered = *it->second;
    if (belongs_to_other_peer(registered.initiator, args.requester)) {
      EP_LOG_WARN(kReceiverTarget,
                  "[Receiver] Peer {} tried to re-initiate transfer {} owned by a different peer",
                  args.requester->to_base58(), args.transfer_id);
      return make_error_response(
          fmt::format("transfer {} was initiated by a different peer", args.transfer_id));
    }
    if (std::holds_alternative<VerifyFailed>(registered.verify_snapshot())) {
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] Transfer {} has failed verification state; allowing fresh resume",
                  args.transfer_id);
      failed_seen = true;
    } else if (!registered.direct_pack.load() && registered.transfer_key != key &&
               registered.initiator && args.requester) {
      // The chunks on disk are plaintext and were checked one by one: only the key is new.
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] Transfer {} re-initiated by its sender with a new key — going on "
                  "from its received chunks",
                  args.transfer_id);
      rekeyed = true;
    } else if (!registered.direct_pack.load()) {
      const std::uint32_t r = first_missing_chunk(registered);
      registered.resumed.store(true);
      // Its sender goes on with it, whatever another of its receives delivered meanwhile.
      registered.replaced.store(false);
      EP_LOG_INFO(kReceiverTarget, "[Receiver] Transfer {} already exists, resuming from chunk {}",
                  args.transfer_id, r);
      return ready(r);
    } else {
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] Transfer {} has a stale direct-pack entry — restarting fresh",
                  args.transfer_id);
    }
  } else if (auto receipt = lookup_completion_receipt(args.transfer_id)) {
    if (belongs_to_other_peer(receipt->initiator, args.requester)) {
      return make_error_response(
          fmt::format("transfer {} was initiated by a different peer", args.transfer_id));
    }
    if (!receipt->direct_pack) return ready(receipt->total_chunks);
  }
  return std::nullopt;
}

void TransferReceiver::supersede_sync_receives(const InitiateArgs& args,
                                               const fs::path& final_path) {
  // Each run of a pair sends its files under ids of its own: an earlier leg of the same peer
  // toward the same file is one whose run ended, and nothing will continue it.
  std::vector<std::shared_ptr<ReceiveState>> superseded;
  {
    std::unique_lock lock(active_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      const ReceiveState& other = *it->second;
      const bool same_leg = it->first != args.transfer_id && is_sync_transfer_id(it->first) &&
                            other.final_path == final_path && other.initiator && args.requester &&
                            *other.initiator == *args.requester &&
                            std::holds_alternative<VerifyNotStarted>(other.verify_snapshot());
      if (same_leg) {
        superseded.push_back(std::move(it->second));
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<ReceiveState>& old : superseded) {
    std::optional<SyncLegEntry> leg;
    {
      std::unique_lock lock(sync_mu_);
      if (auto it = sync_contexts_.find(old->transfer_id); it != sync_contexts_.end()) {
        leg = std::move(it->second);
        sync_contexts_.erase(it);
      }
    }
    release_receive_state(*old);
    if (!old->temp_path.empty()) clean_direct_pack_staging(*old);
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Transfer {} of {} replaced by transfer {} of a later sync run; its "
                "partial file removed",
                old->transfer_id, final_path.string(), args.transfer_id);
    if (leg) {
      report_sync_leg(leg->context, SyncLegStatus::kFailed, 0,
                      std::string("replaced by a later sync run"));
    }
  }
}

std::optional<TransferReceiver::KeptProgress> TransferReceiver::clear_stale_entry(
    const std::string& transfer_id, bool failed_seen, bool rekeyed,
    std::shared_ptr<ReceiveState>& staging) {
  // Clear a stale DirectPack entry, a failed one, a re-keyed one, and any receipt of this id.
  std::shared_ptr<ReceiveState> stale;
  bool had_receipt = false;
  {
    std::unique_lock lock(active_mu_);
    {
      std::unique_lock receipts(receipts_mu_);
      had_receipt = completion_receipts_.erase(transfer_id) > 0;
    }
    auto it = active_transfers_.find(transfer_id);
    if (it != active_transfers_.end()) {
      const bool still_failed =
          failed_seen && std::holds_alternative<VerifyFailed>(it->second->verify_snapshot());
      if (it->second->direct_pack.load() || still_failed || rekeyed) {
        stale = std::move(it->second);
        active_transfers_.erase(it);
      }
    }
  }
  if (had_receipt) {
    if (auto dir = receipt_dir()) remove_completion_receipt(*dir, transfer_id);
  }
  if (!stale) return std::nullopt;
  std::optional<KeptProgress> kept;
  if (rekeyed && !stale->direct_pack.load()) {
    // Every chunk recorded so far, read from the flags (a chunk still being recorded is sent
    // again): the receive goes on from them, and no sidecar is written under the Initiate lock.
    kept = KeptProgress{snapshot_transfer_progress(*stale), stale->progress_path};
  }
  release_receive_state(*stale);
  if (stale->direct_pack.load() && stale->total_chunks > 0) staging = stale;
  // Its files stay: charged to its peer until this receive takes them up again (the same names)
  // or they are removed.
  note_left_receive(*stale);
  return kept;
}

}  // namespace tarnbeck::transfer
