// OVERVIEW: TransferReceiver, the receiving side of every peer-to-peer file transfer.
//
// One object serves the whole agent. Every transfer request reaches it through one entry,
// dispatch(): the node's transfer protocol (with the peer the connection proved) and the bulk
// stream (the same, chunk by chunk). dispatch() admits the request, routes it by action and
// always answers with a TransferResponse; it never fails as a call. The direct data channel,
// whose streams are bound to the initiator when they are taken, hands its chunks to the chunk
// step itself (take_chunk) and gets its errors as they are.
//
// A peer holds at most kMaxLiveTransfersPerPeer live transfers at once: a further Initiate of a
// new transfer is refused with "Too many live transfers from this peer (at most {n})" until one
// of them completes, is cancelled or is dropped as idle. Their states together hold at most
// kPeerReceiveMemoryBudget bytes (receive_budget.h), and the disk space that live receives were
// admitted with is reserved together: a receive is admitted only when its volume holds it beside
// what the other live receives to that volume may still write, plus the headroom.
//
// Admission: initiations (initiate, initiatewithdata, delta) need a peer identity that the
// installed PeerGate admits (waiting up to 3 s for a list that admits it) and no blocking reason
// from the key-pinning gate. Every other request that carries a peer identity must come from the
// peer that initiated its transfer (live state, else its completion receipt).
//
// Tables: active transfers (id -> ReceiveState), completion receipts (id -> CompletionReceipt,
// one day), and the sync-leg contexts of accepted folder-sync transfers. They sit behind short,
// non-waiting locks taken in the order active transfers, a state's verify slot, receipts; no table
// lock is ever held across an await or a blocking job. Blocking file work (chunk writes, hashing,
// decryption, decompression, delta, bundle unpack) runs on the BlockingPool.
//
// Thread-safe; shared by std::shared_ptr (create it with std::make_shared). Background tasks and
// the asynchronous verifier hold the receiver only as long as they run (the periodic tasks hold
// a weak reference).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/crypto_types.h"
#include "core/node/peer_gate.h"
#include "core/protocols/bulk.h"
#include "core/protocols/local_share.h"
#include "core/protocols/transfer_handler.h"
#include "core/protocols/transfer_records.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/sync_proof.h"
#include "core/transfer/receiver/receive_budget.h"
#include "core/transfer/receiver/receive_state.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::transfer {

// Timing of the receiver's background work.
inline constexpr std::uint64_t kIdleLimitSecs = 3600;
// A receive without chunk activity for this long lets its temporary file close until its
// sender comes back (TempFileSlot::park); it stays live, with its partial file on disk.
inline constexpr std::uint64_t kParkIdleSecs = 30;
inline constexpr std::chrono::seconds kReapPeriod{300};
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::milliseconds kGateWait{3000};
// Each live transfer holds an open file, its chunk table and the data-channel streams it was
// offered: far more than any sender runs at once (a folder sync runs a few files in parallel).
inline constexpr std::size_t kMaxLiveTransfersPerPeer = 64;

// The sync-leg context of an accepted transfer and the size recorded for the leg.
struct SyncLegEntry {
  protocols::SyncTransferContext context;
  std::uint64_t file_size = 0;
};

// Whom the data-channel streams of a transfer must come from (data_channel_binding).
struct DataChannelBinding {
  std::optional<p2p::PeerId> initiator;
  std::uint64_t offered_connections = 0;
  std::vector<std::string> sender_addrs;  // "ip:port" texts of the sender's Initiate
};

// What one receive keeps of a DirectPack manifest: |manifest| as the text of pack |index| of
// |state| when none is kept for it yet, charged to the state's memory budget. Errors
// (kProtocol): "DirectPack manifests missing for {id}", "Invalid DirectPack manifest slot {i}"
// (at or past the pack count); the budget's refusal.
Result<void> keep_direct_pack_manifest(ReceiveState& state, std::uint32_t index,
                                       const std::string& manifest);

// Counts one more folder of |state|'s DirectPack staging (kFolderClaimBytes) as written against
// the disk space it was admitted with, when that still holds it beside what it wrote. Safe from
// any thread. Errors (kUnavailable): "DirectPack transfer {id} would make more folders than
// the {n} bytes it was admitted with hold".
Result<void> claim_staging_folder(ReceiveState& state);

class TransferReceiver final : public protocols::TransferRequestHandler,
                               public protocols::BulkChunkReceiver,
                               public std::enable_shared_from_this<TransferReceiver> {
 public:
  // |shares| is the node's share table (read only). |static_key| is this endpoint's X25519 static
  // secret for end-to-end transfer keys. |pool| runs the blocking work; a pool of its own is made
  // when none is given. Starts with this machine's automatic tuning and a fresh count of 0.
  TransferReceiver(std::shared_ptr<p2p::ShareTable> shares, std::optional<crypto::Key32> static_key,
                   std::shared_ptr<BlockingPool> pool = nullptr);
  ~TransferReceiver() override;
  TransferReceiver(const TransferReceiver&) = delete;
  TransferReceiver& operator=(const TransferReceiver&) = delete;

  // ------------------------------------------------------------------ entry points

  // The one entry. |peer| is absent for requests the data channel feeds in.
  boost::asio::awaitable<protocols::TransferResponse> dispatch(std::optional<p2p::PeerId> peer,
                                                               protocols::TransferRequest request);
  // The node's transfer protocol.
  boost::asio::awaitable<protocols::TransferResponse> handle_transfer_request(
      p2p::PeerId peer, protocols::TransferRequest request) override;
  // Before a payload is read: a follow-up request must come from its transfer's initiator (as
  // dispatch() checks); initiations are left to dispatch().
  std::optional<std::string> check_payload_sender(
      const p2p::PeerId& peer, const protocols::TransferRequest& request) override;
  // The chunk step itself, for a chunk whose sender was checked before (the data channel binds
  // its streams to the transfer's initiator): writes chunk |index| of |transfer_id| at its place
  // and records it, with the progress report a chunk request gives. A chunk already recorded
  // is taken without a write; one another copy holds (a data-channel stream reading it, another
  // request writing it) is waited for, and taken once that copy has recorded it. Errors (the
  // texts a chunk request answers with): kNotFound "Transfer not found", kInvalidInput "Invalid
  // chunk index", the decryption, decompression, size and write errors of the chunk (their own
  // codes), "chunk task join failed", kUnavailable "Chunk {index} not received: the copy that
  // held it was not recorded" (the holder failed or went away: the sender sends it again).
  boost::asio::awaitable<Result<void>> take_chunk(std::string transfer_id, std::uint32_t index,
                                                  Bytes data, bool compressed);
  // The bulk stream: one chunk request at a time, from the stream's proven peer.
  boost::asio::awaitable<protocols::TransferResponse> handle_request(
      p2p::PeerId peer, protocols::TransferRequest request) override;
  // Before a bulk stream's data is read: chunks are taken only for a live transfer that |peer|
  // initiated. Refusals: "Transfer not found", "transfer <id> was initiated by a different peer".
  std::optional<std::string> admit_bulk(const p2p::PeerId& peer,
                                        const std::string& transfer_id) override;

  // Whether |token| is a session token of a data-channel offer handed out for the live transfer
  // |transfer_id| (constant-time comparison). The data channel checks it before it takes data.
  bool data_channel_token_valid(std::string_view transfer_id, std::string_view token) const;

  // What the data channel binds the streams of |transfer_id| to: present while the transfer is
  // live and was answered with at least one data-channel offer.
  std::optional<DataChannelBinding> data_channel_binding(std::string_view transfer_id) const;

  // ------------------------------------------------------------------ wiring

  void set_peer_gate(std::shared_ptr<p2p::PeerGate> gate);
  void set_key_pinning_gate(std::shared_ptr<KeyPinningGate> gate);
  void set_sync_activity_sink(std::shared_ptr<SyncActivitySink> sink);
  // Where proofs of files delivered for folder-sync legs go; without one none is recorded.
  void set_sync_proof_recorder(std::shared_ptr<SyncProofRecorder> recorder);
  // The folder-sync pairs a proof is checked against; without them none is recorded.
  void set_sync_pair_directory(std::shared_ptr<SyncPairDirectory> pairs);
  void set_completion_context(std::optional<CompletionContext> context);
  void set_active_transfer_counter(ActiveTransferCounter counter);
  void set_transfer_tuning(config::TransferTuning tuning);
  void set_progress_sink(std::shared_ptr<ProgressSink> sink);
  // The data channel's current offer; a copy (with a fresh session token) goes into accepted
  // Initiate answers of senders that support the data channel.
  void set_data_channel_offer(std::optional<protocols::DataChannelOffer> offer);
  void set_data_channel_refresher(std::shared_ptr<DataChannelHooks> hooks);
  // From now on the receipts of delivered transfers are kept in |dir| as well, and the receipts
  // an earlier run left there (younger than kReceiptLifetimeSecs) answer again. Blocking: reads
  // |dir|; call it on a blocking thread before the receiver takes requests.
  void set_receipt_store(std::filesystem::path dir);

  config::TransferTuning receiver_tuning() const;
  // The current counter handle, after adding one to its count.
  ActiveTransferCounter acquire_active_transfer_counter();
  // The count of live receive states (of the current counter handle).
  std::uint64_t active_transfer_count() const;

  // Starts the idle reaper (every 300 s, first pass at once) and the progress ticker (every
  // second) on |ex|. Each holds only a weak reference and ends at its first tick after the
  // receiver is gone.
  void start_receiver_tasks(const boost::asio::any_io_executor& ex);

  // ------------------------------------------------------------------ tables

  std::shared_ptr<ReceiveState> lookup_active_transfer(std::string_view transfer_id) const;
  // (true, first missing chunk) when registered, else (false, 0).
  std::pair<bool, std::uint32_t> resume_point_if_active(std::string_view transfer_id) const;
  // Inserts |state| under its id, or, when the id is taken, releases |state| and returns
  // (true, first missing chunk of the registered one), leaving that untouched.
  std::pair<bool, std::uint32_t> register_active_transfer(std::shared_ptr<ReceiveState> state);
  // Removes a DirectPack transfer (non-zero chunk count) whose stream failed, releases it and
  // cleans its staging; any other entry stays.
  void cleanup_failed_direct_pack(std::string_view transfer_id, std::string_view reason);
  // A copy of the receipt while the receiver clock is below its expiry.
  std::optional<CompletionReceipt> lookup_completion_receipt(std::string_view transfer_id) const;
  // None for "sync-" ids; else the installed sink, if any.
  std::shared_ptr<ProgressSink> progress_sink_for(std::string_view transfer_id) const;
  // A "completed" record to the transfer's sink, then a flush; outcomes ignored.
  boost::asio::awaitable<void> report_receive_completed(std::string transfer_id,
                                                        std::uint64_t bytes,
                                                        std::uint32_t completed,
                                                        std::uint32_t total);
  // Hands one sync-leg event to the installed sink; nothing without one.
  void report_sync_leg(const protocols::SyncTransferContext& context, SyncLegStatus status,
                       std::optional<std::uint64_t> bytes, std::optional<std::string> error);
  std::optional<SyncLegEntry> sync_leg_for(std::string_view transfer_id) const;
  // After a file that |initiator| sent reached |final_path|: when |context| names a receiver leg,
  // checks that the leg belongs to the context's pair (else logs "[Receiver] ignoring sync proof
  // leg '<leg>' because it does not belong to pair '<pair>'" and returns) and starts, on |ex|, the
  // recording of the file as that leg's proof on the blocking pool. The proof is recorded only
  // when the pair is known here, |initiator| is the endpoint at its other end, and the context's
  // relative path is |final_path| below the pair's folder; otherwise a warning says why and
  // nothing is recorded. Returns at once; the job holds no reference to the receiver.
  void maybe_record_sync_proof(const boost::asio::any_io_executor& ex,
                               const std::optional<p2p::PeerId>& initiator,
                               const std::optional<protocols::SyncTransferContext>& context,
                               std::filesystem::path final_path, std::uint64_t size,
                               std::string digest);

  // Lets the temporary files of the live receives quiet for over kParkIdleSecs at receiver-clock
  // second |now| close (each opens again with its next chunk). Called by the progress ticker.
  void park_quiet_receives(std::uint64_t now);

  // One pass of the idle reaper at receiver-clock second |now|.
  void reap_idle_transfers_once(std::uint64_t now);
  // One tick of the progress ticker.
  boost::asio::awaitable<void> progress_tick();

  BlockingPool& pool() { return *pool_; }

  // After chunk |index| of |state| was newly recorded (and its progress file saved when due)
  // outside a chunk request, as by a data-channel frame read in pieces: the progress report and
  // the sync leg's report a chunk request gives.
  boost::asio::awaitable<void> report_recorded_chunk(std::shared_ptr<ReceiveState> state,
                                                     std::uint32_t index);

  // Ends at once every live receive whose chunk write found its volume full or read only: its
  // state goes from the table (closing its temporary file), its partial file and sidecar are
  // removed (no sender takes such a transfer up again: the failure is final for it), its sync
  // leg is reported failed with the write's text. Called after a failed chunk, by the progress
  // ticker and before every Initiate.
  void end_storage_failed_receives();

  // What the receives that |peer| left on the disk hold there (their partial files and
  // sidecars): receives that went from the table while their files stayed (an Initiate of their
  // id under another file name took their place), until those files are taken up again by an
  // Initiate of the same names or removed.
  std::uint64_t left_bytes_for(const std::optional<p2p::PeerId>& peer) const;

  // What the live transfers that |peer| initiated hold of its memory budget (an absent peer:
  // those of requests without a peer identity).
  std::uint64_t memory_charged_for(const std::optional<p2p::PeerId>& peer) const;

  // Test hooks.
  // Where the receiver reads a destination's volume and its space (volume_space_of without one).
  void set_volume_space_for_testing(
      std::function<std::optional<VolumeSpace>(const std::filesystem::path&)> source);
  // A budget of |limit| bytes per peer for the transfers admitted from now on.
  void set_memory_budget_for_testing(std::uint64_t limit);
  void insert_completion_receipt_for_testing(std::string transfer_id, CompletionReceipt receipt);
  // Moves the idle reaper's clock |secs| ahead of the receiver clock.
  void advance_reaper_clock_for_testing(std::uint64_t secs) { reaper_clock_ahead_secs_ += secs; }
  void set_complete_answer_wait_for_testing(std::chrono::milliseconds bound) {
    complete_answer_wait_ = bound;
  }

  // Internal records of the request handlers (receiver_internal.h).
  struct InitiateArgs;
  struct InitiateTarget;
  struct CompleteOutcome;

 private:
  boost::asio::awaitable<std::optional<std::string>> admit_initiation(
      const std::optional<p2p::PeerId>& peer);
  std::optional<std::string> check_initiator(const p2p::PeerId& peer,
                                             std::string_view transfer_id) const;
  // The disk space a receive of |bytes| (twice that when |doubled|) into |dir| for |peer|,
  // with |sidecar_bytes| more for its progress sidecar, is admitted with: the volume must hold it
  // beside what the other live receives to that volume may still write, |peer|'s own whole and
  // each other peer's up to its fair share (space_held_against; check_space_on). Logs a refusal.
  // Errors: those of check_space_on.
  // First the receives left on the volume by peers past their fair share are removed
  // (trim_left_receives).
  Result<SpaceClaim> admit_space(const std::optional<p2p::PeerId>& peer,
                                 const std::filesystem::path& dir, std::string_view transfer_id,
                                 std::uint64_t bytes, bool doubled,
                                 std::uint64_t sidecar_bytes = 0);
  // Left receives (left_receives.cc). Records |state|, just gone from the table, as left on the
  // disk with its files, charged to its initiator; a peer keeps at most
  // kMaxLiveTransfersPerPeer of them (the oldest goes first).
  void note_left_receive(const ReceiveState& state);
  // The left receive whose sidecar is |sidecar| is taken up by the Initiate of a new receive of
  // its names: no longer counted as left while that Initiate runs. Gives what was taken, for
  // settle_left_receive.
  struct LeftReceive;
  std::optional<LeftReceive> take_up_left_receive(const std::filesystem::path& sidecar);
  // Once that Initiate is over: when a live receive now holds the sidecar, the files are its
  // own; otherwise (the Initiate was refused, or registered a receive that does not use them)
  // they are left again, charged to their peer in their old place among its left receives, as
  // long as they are still on the disk.
  void settle_left_receive(std::optional<LeftReceive> taken);
  // Before |asker| is admitted |need| bytes on the volume mounted at |volume| with |available|
  // bytes free, where the live receives may still write |held| (by account): removes, oldest
  // first, the receives each peer left there while what it left and holds (for |asker|, with
  // |need|) passes its fair share: the free space and what all peers left there, over the
  // peers that hold claims or left receives there, |asker| counted. Returns whether any went.
  bool trim_left_receives(std::string_view asker, const std::filesystem::path& volume,
                          std::uint64_t available,
                          const std::map<std::string, std::uint64_t, std::less<>>& held,
                          std::uint64_t need);
  // After |done| was delivered at its destination: the receives its initiator left toward the
  // same destination go with their files, and its live ones there (not verifying) are marked
  // replaced; those quiet for kParkIdleSecs go at once, the others once they are quiet.
  void drop_receives_toward(const ReceiveState& done);
  // Removes the live |states| (already out of the table) with their files, reporting their
  // sync legs failed with |why|.
  void drop_live_receives(const std::vector<std::shared_ptr<ReceiveState>>& states,
                          std::string_view why);
  // A charge of |bytes| on |peer|'s memory budget for |transfer_id|. Logs a refusal. Errors:
  // those of ReceiveMemoryBudget::charge.
  Result<std::unique_ptr<MemoryCharge>> charge_memory(const std::optional<p2p::PeerId>& peer,
                                                      std::string_view transfer_id,
                                                      std::uint64_t bytes) const;
  // |held| raised to |bytes| (a new charge_memory without it). Logs a refusal. Errors: as
  // charge_memory.
  Result<std::unique_ptr<MemoryCharge>> top_up_memory(std::unique_ptr<MemoryCharge> held,
                                                      const std::optional<p2p::PeerId>& peer,
                                                      std::string_view transfer_id,
                                                      std::uint64_t bytes) const;

  boost::asio::awaitable<protocols::TransferResponse> on_initiate(
      std::optional<p2p::PeerId> peer, protocols::TransferInitiate request);
  boost::asio::awaitable<protocols::TransferResponse> handle_initiate(InitiateArgs args);
  // Initiate's steps under the Initiate lock, which is let go when it returns; a fresh receive
  // whose first sidecar is still to be written comes back in |first_save|.
  boost::asio::awaitable<protocols::TransferResponse> initiate_serialised(
      const InitiateArgs& args, std::shared_ptr<ReceiveState>& first_save);
  // Initiate's steps (initiate.cc, initiate_destination.cc, initiate_files.cc).
  // What a known transfer's Initiate gets: a resume point, a refusal, or none to start it (anew,
  // or from its sidecar). |failed_seen|: its state failed verification. |rekeyed|: its
  // initiator came back with another end-to-end key (a restarted sender), so the state goes
  // and the receive goes on from the chunks it recorded, under the new key.
  std::optional<protocols::TransferResponse> reinitiation_answer(
      const InitiateArgs& args, const std::optional<crypto::Key32>& key, bool& failed_seen,
      bool& rekeyed);
  // The answer to an Initiate of a transfer registered while its Initiate let the lock go: a
  // refusal when another peer holds it, else its resume point. None when it is not registered.
  std::optional<protocols::TransferResponse> registered_answer(const InitiateArgs& args) const;
  // Removes a stale entry of |transfer_id| (and any receipt of it). A re-keyed plain receive
  // comes back as the record of the chunks it recorded, with its sidecar's path, for the new
  // state to go on from. A removed DirectPack entry comes back in |staging|: the caller removes
  // its staging folder and sidecar (clean_direct_pack_staging) on the blocking pool.
  struct KeptProgress {
    TransferProgressData record;
    std::filesystem::path sidecar;
  };
  std::optional<KeptProgress> clear_stale_entry(const std::string& transfer_id, bool failed_seen,
                                                bool rekeyed,
                                                std::shared_ptr<ReceiveState>& staging);
  // The refusal of a new transfer whose initiator already holds kMaxLiveTransfersPerPeer live
  // transfers (the transfer's own id not counted); none otherwise. REQUIRES: initiate_lock_
  // held, so that no other Initiate registers meanwhile.
  std::optional<protocols::TransferResponse> live_transfer_cap_answer(
      const InitiateArgs& args) const;
  // Before a sync leg's receive of |final_path| starts: the live receives of earlier legs of the
  // same initiator toward that file (not yet verifying) go, with their partial files.
  void supersede_sync_receives(const InitiateArgs& args, const std::filesystem::path& final_path);
  boost::asio::awaitable<Result<ShareFolder>> resolve_destination(const std::string& share_id,
                                                                  const std::string& dest_path,
                                                                  const std::string& file_name);
  protocols::TransferResponse register_parallel_folder(const InitiateArgs& args,
                                                       const std::optional<crypto::Key32>& key,
                                                       const std::filesystem::path& dir);
  // Starts the receive of a file, from its sidecar or afresh; a fresh receive registered comes
  // back in |first_save|, whose first sidecar the caller writes once the Initiate lock is let go.
  // |record|: the sidecar's record as read (on the blocking pool), or, |from_flags|, the record
  // of the chunks a re-keyed receive recorded, whose sidecar on disk lags behind (its next save
  // is then due once the lock is let go, through |first_save|).
  // |resumed|: the chunks of a usable record; |charged|, when set, what its building was
  // charged, which becomes the receive's charge.
  protocols::TransferResponse start_receive_file(const InitiateArgs& args,
                                                 const std::optional<crypto::Key32>& key,
                                                 const InitiateTarget& target,
                                                 std::optional<ResumedChunks> resumed,
                                                 std::unique_ptr<MemoryCharge> charged,
                                                 bool from_flags,
                                                 std::shared_ptr<ReceiveState>& first_save);
  // Writes the first sidecar of |state| on the blocking pool; a failure is logged as a warning
  // "[Receiver] Failed to save initial progress: {}" and the receive goes on.
  boost::asio::awaitable<void> save_first_progress(std::shared_ptr<ReceiveState> state);
  boost::asio::awaitable<protocols::TransferResponse> on_initiate_with_data(
      std::optional<p2p::PeerId> peer, protocols::TransferInitiateWithData request);
  boost::asio::awaitable<protocols::TransferResponse> handle_initiate_with_data(
      std::optional<p2p::PeerId> peer, protocols::TransferInitiateWithData request);
  boost::asio::awaitable<protocols::TransferResponse> handle_chunk(
      protocols::TransferChunk request);
  boost::asio::awaitable<protocols::TransferResponse> handle_delta(
      std::optional<p2p::PeerId> peer, protocols::TransferDelta request);
  boost::asio::awaitable<protocols::TransferResponse> handle_delta_inner(
      const std::optional<p2p::PeerId>& peer, protocols::TransferDelta& request);
  boost::asio::awaitable<protocols::TransferResponse> handle_enable_direct_pack(
      protocols::TransferEnableDirectPack request);
  boost::asio::awaitable<protocols::TransferResponse> handle_cancel(
      protocols::TransferCancel request);
  protocols::TransferResponse handle_status(const protocols::TransferStatusRequest& request);
  boost::asio::awaitable<protocols::TransferResponse> on_complete(
      protocols::TransferComplete request);
  boost::asio::awaitable<protocols::TransferResponse> handle_complete(
      std::string transfer_id, std::string expected_checksum);
  boost::asio::awaitable<CompleteOutcome> complete_transfer(std::shared_ptr<ReceiveState> state,
                                                            std::string expected, bool async_path);
  // complete_transfer's steps: a direct-pack transfer's check and commit; a verified file's
  // unpacking (bundles) or move onto its final name.
  boost::asio::awaitable<CompleteOutcome> complete_direct_pack(std::shared_ptr<ReceiveState> state,
                                                               std::string expected,
                                                               bool async_path);
  boost::asio::awaitable<CompleteOutcome> move_into_place(std::shared_ptr<ReceiveState> state,
                                                          std::string digest, bool async_path);
  static boost::asio::awaitable<void> run_async_verifier(std::shared_ptr<TransferReceiver> self,
                                                         std::shared_ptr<ReceiveState> state,
                                                         std::string expected,
                                                         std::optional<SyncLegEntry> leg);
  void spawn_completion_report(const boost::asio::any_io_executor& ex, std::string transfer_id,
                               std::optional<std::uint64_t> elapsed_ms, std::uint64_t file_size,
                               std::uint32_t total_chunks);
  boost::asio::awaitable<Result<Bytes>> decompress_off_thread(Bytes data, std::uint64_t limit);
  // The receipt of the delivered |state| with its final checksum.
  static CompletionReceipt receipt_of(const ReceiveState& state, std::string final_checksum);
  // Writes |receipt| of |transfer_id| to the receipt store, if any; a failure is logged.
  boost::asio::awaitable<void> persist_receipt(std::string transfer_id, CompletionReceipt receipt);
  // The receipt store's folder, if any.
  std::optional<std::filesystem::path> receipt_dir() const;
  static boost::asio::awaitable<void> reap_idle_transfers(std::weak_ptr<TransferReceiver> weak);
  static boost::asio::awaitable<void> run_progress_ticker(std::weak_ptr<TransferReceiver> weak);

  std::shared_ptr<p2p::ShareTable> shares_;
  std::optional<crypto::Key32> static_key_;
  std::shared_ptr<BlockingPool> pool_;
  std::atomic<std::uint64_t> reaper_clock_ahead_secs_{0};
  // The receiver clock as the idle reaper reads it.
  std::uint64_t reaper_now_secs() const;
  // How long Complete from an asynchronous sender waits for its verifier before it answers
  // Verifying: most files are verified well within it, and the sender then needs no poll.
  std::chrono::milliseconds complete_answer_wait_{200};

  // Serialises Initiate requests receiver-wide.
  RwLock initiate_lock_;

  mutable std::shared_mutex active_mu_;
  std::map<std::string, std::shared_ptr<ReceiveState>, std::less<>> active_transfers_;
  mutable std::shared_mutex receipts_mu_;
  std::map<std::string, CompletionReceipt, std::less<>> completion_receipts_;
  mutable std::shared_mutex sync_mu_;
  std::map<std::string, SyncLegEntry, std::less<>> sync_contexts_;

  // A receive that went from the table while its files stayed on the disk.
  struct LeftReceive {
    std::string account;  // its initiator's budget account
    std::filesystem::path volume;
    std::shared_ptr<ReceiveFile> files;  // its ids, folder, destination, temporary file, sidecar
    std::uint64_t bytes = 0;             // what its files hold on the disk
    std::uint64_t order = 0;             // when it was left: the oldest goes first
  };
  mutable std::mutex left_mu_;
  std::vector<LeftReceive> left_receives_;
  std::uint64_t left_order_ = 0;

  mutable std::shared_mutex slots_mu_;
  config::TransferTuning tuning_;
  ActiveTransferCounter active_transfer_counter_;
  std::shared_ptr<ProgressSink> progress_sink_;
  std::shared_ptr<p2p::PeerGate> peer_gate_;
  std::shared_ptr<KeyPinningGate> key_pinning_gate_;
  std::optional<std::filesystem::path> receipt_dir_;
  std::shared_ptr<ReceiveMemoryBudget> memory_budget_ = std::make_shared<ReceiveMemoryBudget>();
  std::function<std::optional<VolumeSpace>(const std::filesystem::path&)> volume_space_source_;
  std::shared_ptr<SyncActivitySink> sync_activity_sink_;
  std::shared_ptr<SyncProofRecorder> sync_proof_recorder_;
  std::shared_ptr<SyncPairDirectory> sync_pair_directory_;
  std::optional<CompletionContext> completion_context_;
  std::optional<protocols::DataChannelOffer> data_channel_offer_;
  std::shared_ptr<DataChannelHooks> data_channel_hooks_;
};

}  // namespace tarnbeck::transfer
