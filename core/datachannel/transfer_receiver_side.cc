#include "core/datachannel/transfer_receiver_side.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/key_agreement.h"
#include "core/datachannel/pack_unpack.h"
#include "core/datachannel/transport_settings.h"
#include "core/peer/multiaddr.h"
#include "core/protocols/transfer_records.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receive_state.h"
#include "platform/net_interfaces.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "tarnbeck::datachannel";

// The texts a refused chunk or pack frame is answered with.
std::string chunk_failed_text(std::uint32_t index, std::string_view text) {
  return fmt::format("chunk {} failed: {}", index, text);
}
std::string pack_error_text(std::uint32_t index, std::string_view step, std::string_view text) {
  return fmt::format("pack chunk {} {}: {}", index, step, text);
}
std::string no_staging_text(const std::string& transfer_id) {
  return fmt::format("Transfer {} has no staging directory for packs", transfer_id);
}
std::string invalid_pack_chunk_text(std::uint32_t index, const std::string& transfer_id,
                                    std::uint32_t total) {
  return fmt::format("Invalid pack chunk {} for transfer {} (total_chunks={})", index, transfer_id,
                     total);
}

asio::awaitable<std::vector<asio::ip::address>> status_connection_ips(p2p::TarnNode node,
                                                                      std::string peer_id) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return std::vector<asio::ip::address>{};
  const p2p::NodeStatus status = co_await node.status();
  std::vector<asio::ip::address> ips;
  auto it = status.connected_peers.find(*peer);
  if (it == status.connected_peers.end()) co_return ips;
  for (const p2p::Multiaddr& addr : it->second) {
    if (auto tcp = p2p::tcp_endpoint_of(addr)) {
      ips.push_back(tcp->address());
    } else if (auto quic = p2p::quic_endpoint_of(addr)) {
      ips.push_back(quic->address());
    }
  }
  co_return ips;
}

asio::awaitable<std::vector<asio::ip::address>> no_connection_ips() {
  co_return std::vector<asio::ip::address>{};
}

}  // namespace

ConnectionIps node_connection_ips(p2p::TarnNode node) {
  return [node = std::move(node)](std::string peer_id) {
    return status_connection_ips(node, std::move(peer_id));
  };
}

std::vector<asio::ip::address> machine_addresses() {
  std::vector<asio::ip::address> out;
  for (const auto& bytes : platform::local_ipv4_addresses()) {
    out.push_back(asio::ip::address_v4(bytes));
  }
  return out;
}

TransferReceiverSide::TransferReceiverSide(std::shared_ptr<transfer::TransferReceiver> receiver,
                                           ConnectionIps connection_ips,
                                           LocalAddresses local_addresses)
    : receiver_(std::move(receiver)),
      connection_ips_(std::move(connection_ips)),
      local_addresses_(local_addresses ? std::move(local_addresses) : &machine_addresses),
      pack_turns_(std::make_shared<PoolTurns>(receiver_->pool().threads() - 1)) {}

asio::awaitable<std::optional<OfferedTransfer>> TransferReceiverSide::offered_transfer(
    std::string transfer_id) {
  auto binding = receiver_->data_channel_binding(transfer_id);
  if (!binding || !binding->initiator) co_return std::nullopt;
  OfferedTransfer offered;
  offered.initiator_peer_id = binding->initiator->to_base58();
  offered.offered_connections =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(binding->offered_connections, UINT32_MAX));
  if (connection_ips_) {
    std::string peer = offered.initiator_peer_id;
    offered.initiator_ips = co_await connection_ips_(std::move(peer));
  } else {
    offered.initiator_ips = co_await no_connection_ips();
  }
  // An initiator connected over loopback runs on this machine: its streams may come from any
  // address of this machine (a stream to an interface address leaves from that address).
  const bool local = std::any_of(offered.initiator_ips.begin(), offered.initiator_ips.end(),
                                 [](const asio::ip::address& a) { return a.is_loopback(); });
  if (local) {
    for (const auto& own : local_addresses_()) offered.initiator_ips.push_back(own);
  }
  for (const std::string& text : binding->sender_addrs) {
    if (auto addr = protocols::parse_socket_address(text)) {
      offered.initiator_ips.push_back(addr->address());
    }
  }
  co_return offered;
}

std::uint32_t TransferReceiverSide::max_frame_len() {
  return max_data_frame_len(receiver_->receiver_tuning().chunk_size);
}

std::uint64_t TransferReceiverSide::inflight_budget() { return config::r2_inflight_budget(); }

BlockingPool* TransferReceiverSide::blocking_pool() { return &receiver_->pool(); }

bool TransferReceiverSide::transfer_live(const std::string& transfer_id) {
  return receiver_->lookup_active_transfer(transfer_id) != nullptr;
}

void TransferReceiverSide::touch_transfer(const std::string& transfer_id) {
  if (auto state = receiver_->lookup_active_transfer(transfer_id)) {
    transfer::touch_transfer_activity(*state);
  }
}

void TransferReceiverSide::note_chunk_bytes(const std::string& transfer_id,
                                            std::uint32_t chunk_index, std::uint64_t read_so_far) {
  if (auto state = receiver_->lookup_active_transfer(transfer_id)) {
    transfer::note_chunk_bytes(*state, chunk_index, read_so_far);
  }
}

namespace {

// A chunk frame of |state| written as its pieces arrive. The writer is shared with the job that
// runs on the pool, so a stream that goes mid-piece leaves the job its writer; the last owner
// releases an unfinished claim.
class ReceiverStreamedChunk final : public StreamedChunkFrame {
 public:
  ReceiverStreamedChunk(std::shared_ptr<transfer::TransferReceiver> receiver,
                        std::shared_ptr<transfer::ReceiveState> state, std::string transfer_id,
                        DataFrameHead head)
      : receiver_(std::move(receiver)),
        state_(std::move(state)),
        transfer_id_(std::move(transfer_id)),
        index_(head.chunk_index) {
    auto claimed = transfer::StreamedChunkWriter::claim(state_, index_, head.payload_len);
    if (!claimed) {
      failure_ = std::move(claimed).error().message;
    } else if (*claimed) {
      writer_ = std::make_shared<transfer::StreamedChunkWriter>(std::move(**claimed));
    }
  }

  asio::awaitable<void> put(std::span<std::uint8_t> piece) override {
    if (!writer_) co_return;  // a copy that is dropped, or a frame that already failed
    auto job = [writer = writer_, piece] { return writer->write(piece); };
    Result<Result<void>> done =
        co_await run_blocking_job(receiver_->pool(), std::move(job), "chunk task join failed");
    if (!done) {
      fail(std::move(done).error().message);
    } else if (!*done) {
      fail(done->error().message);
    }
  }

  bool drops_payload() const override { return !writer_; }

  asio::awaitable<Result<bool>> finish(DataFrameTail tail) override {
    if (tail.manifest) {
      // A pack for a transfer that takes none: nothing of it is recorded.
      writer_.reset();
      co_return Error(
          Errc::kProtocol,
          pack_error_text(index_, "unpack",
                          fmt::format("Transfer {} not found for pack unpack", transfer_id_)));
    }
    if (failure_) co_return chunk_failed(*failure_);
    if (!writer_) {
      // This copy was dropped as it came: the chunk was recorded before, or another copy holds
      // it. Only a recorded chunk counts; one still held may yet be released unwritten.
      if (state_->received[index_].load() == transfer::kChunkRecorded) co_return true;
      EP_LOG_DEBUG(kLogTarget,
                   "[Receiver] Chunk {} of transfer {} is held by another copy; this one is not "
                   "taken",
                   index_, transfer_id_);
      co_return false;
    }
    struct Ended {
      Result<bool> recorded;
      std::optional<Error> save_error;
    };
    auto job = [writer = std::move(writer_), state = state_, index = index_]() -> Ended {
      Ended out{writer->finish(), std::nullopt};
      if (out.recorded && *out.recorded && transfer::progress_save_due(*state, index)) {
        auto saved = transfer::save_transfer_progress(*state);
        if (!saved) out.save_error = std::move(saved).error();
      }
      return out;
    };
    Result<Ended> done =
        co_await run_blocking_job(receiver_->pool(), std::move(job), "chunk task join failed");
    if (!done) co_return chunk_failed(done.error().message);
    if (!done->recorded) co_return chunk_failed(done->recorded.error().message);
    if (done->save_error) {
      EP_LOG_WARN(kLogTarget, "[Receiver] Failed to save progress: {}", done->save_error->message);
    }
    if (*done->recorded) co_await receiver_->report_recorded_chunk(state_, index_);
    co_return true;
  }

 private:
  void fail(std::string text) {
    failure_ = std::move(text);
    writer_.reset();
  }

  Error chunk_failed(const std::string& text) const {
    EP_LOG_ERROR(kLogTarget, "[Receiver] Chunk {} of transfer {} failed: {}", index_, transfer_id_,
                 text);
    return Error(Errc::kProtocol, chunk_failed_text(index_, text));
  }

  std::shared_ptr<transfer::TransferReceiver> receiver_;
  std::shared_ptr<transfer::ReceiveState> state_;
  std::string transfer_id_;
  std::uint32_t index_ = 0;
  std::shared_ptr<transfer::StreamedChunkWriter> writer_;
  std::optional<std::string> failure_;
};

}  // namespace

std::optional<std::string> TransferReceiverSide::refuse_frame(const std::string& transfer_id,
                                                              DataFrameHead head) {
  const std::uint32_t index = head.chunk_index;
  auto state = receiver_->lookup_active_transfer(transfer_id);
  if (!state) return chunk_failed_text(index, "Transfer not found");
  if (state->total_chunks == 0) {
    // Without a chunk count a transfer takes no chunk, and packs only beneath a staging
    // directory of its own.
    std::lock_guard lock(state->staging_dir.mu);
    if (state->staging_dir.value) return std::nullopt;
    return pack_error_text(index, "unpack", no_staging_text(transfer_id));
  }
  if (index < state->total_chunks && index < state->received.size()) return std::nullopt;
  if (state->direct_pack.load()) {
    // A direct-pack transfer takes packs only; one past its count is refused before its files
    // are written.
    return pack_error_text(index, "mark",
                           invalid_pack_chunk_text(index, transfer_id, state->total_chunks));
  }
  return chunk_failed_text(index, "Invalid chunk index");
}

std::unique_ptr<StreamedChunkFrame> TransferReceiverSide::stream_chunk(
    const std::string& transfer_id, DataFrameHead head) {
  auto state = receiver_->lookup_active_transfer(transfer_id);
  if (!state || state->direct_pack.load()) return nullptr;
  if (head.chunk_index >= state->total_chunks || head.chunk_index >= state->received.size()) {
    return nullptr;
  }
  return std::make_unique<ReceiverStreamedChunk>(receiver_, std::move(state), transfer_id, head);
}

asio::awaitable<Result<void>> TransferReceiverSide::deliver_chunk(std::string transfer_id,
                                                                  DataFrame frame) {
  co_return co_await receiver_->take_chunk(std::move(transfer_id), frame.chunk_index,
                                           std::move(frame.payload), false);
}

namespace {

Error pack_error(std::uint32_t index, std::string_view step, std::string_view text) {
  return Error(Errc::kProtocol, pack_error_text(index, step, text));
}

// Marks pack chunk |index| (|len| opened bytes, |manifest| its text) of |state| received; true
// when this call recorded it (it was not recorded before). Errors: the text of the mark step.
Result<bool> mark_pack_chunk(transfer::ReceiveState& state, const std::string& transfer_id,
                             std::uint32_t index, std::uint64_t len, const std::string& manifest) {
  const std::uint32_t total = state.total_chunks;
  if (total == 0) {
    state.bytes_done.fetch_add(len);
    return false;
  }
  if (!state.direct_pack.load()) {
    return Error(Errc::kProtocol, fmt::format("Transfer {} is not direct-pack", transfer_id));
  }
  if (index >= total) {
    return Error(Errc::kProtocol, invalid_pack_chunk_text(index, transfer_id, total));
  }
  EP_TRY(transfer::keep_direct_pack_manifest(state, index, manifest));
  return transfer::mark_chunk_received(state, index, len);
}

}  // namespace

asio::awaitable<Result<void>> TransferReceiverSide::deliver_pack(std::string transfer_id,
                                                                 DataFrame frame) {
  const std::uint32_t index = frame.chunk_index;
  std::string manifest_text = std::move(frame.manifest).value_or("");
  auto state = receiver_->lookup_active_transfer(transfer_id);
  if (!state) {
    co_return pack_error(index, "decrypt", fmt::format("Transfer {} not found", transfer_id));
  }
  // The pack's blocking work runs in turns of its initiator's, so no peer's packs hold back
  // another's.
  const std::string peer = state->initiator ? state->initiator->to_base58() : std::string();
  Result<PoolTurns::Turn> turn = co_await pack_turns_->take(std::move(peer));
  if (!turn) co_return pack_error(index, "decrypt", turn.error().message);
  struct Opened {
    Result<Bytes> pack;
    Result<std::vector<protocols::PackManifestEntry>> manifest;
  };
  auto open = [payload = std::move(frame.payload), key = state->transfer_key,
               &manifest_text]() mutable -> Opened {
    Opened out{crypto::open_if_keyed(std::move(payload), key), Error(Errc::kCorrupt, "")};
    if (out.pack) out.manifest = protocols::read_pack_manifest(manifest_text);
    return out;
  };
  Result<Opened> opened = co_await run_blocking_job(receiver_->pool(), std::move(open), "");
  if (!opened) {
    co_return pack_error(index, "decrypt", "decrypt task join failed: " + opened.error().message);
  }
  if (!opened->pack) co_return pack_error(index, "decrypt", opened->pack.error().message);
  Bytes pack = std::move(*opened->pack);
  if (!opened->manifest) {
    co_return pack_error(index, "unpack",
                         "Invalid pack manifest: " + opened->manifest.error().message);
  }
  state = receiver_->lookup_active_transfer(transfer_id);
  if (!state || !state->direct_pack.load()) {
    co_return pack_error(index, "unpack",
                         fmt::format("Transfer {} not found for pack unpack", transfer_id));
  }
  // Packs land only beneath the staging directory opened when DirectPack was switched on; a
  // transfer without one (a plain or parallel-folder transfer) takes none.
  Result<platform::ConfinedDir> staging = [&]() -> Result<platform::ConfinedDir> {
    std::lock_guard lock(state->staging_dir.mu);
    if (!state->staging_dir.value) {
      return Error(Errc::kProtocol, no_staging_text(transfer_id));
    }
    return state->staging_dir.value->open_dir("");
  }();
  if (!staging) co_return pack_error(index, "unpack", staging.error().message);
  if (index < state->received.size() && state->received[index].load() == transfer::kChunkRecorded) {
    transfer::mark_direct_pack_rewritten(*state);
  }
  // Each folder the pack makes counts against the disk space the transfer was admitted with.
  auto unpack = [&pack, entries = std::move(*opened->manifest), dir = std::move(*staging),
                 shown = state->temp_path, state] {
    return unpack_pack_chunk(pack, entries, dir, shown,
                             [&state] { return transfer::claim_staging_folder(*state); });
  };
  Result<Result<std::size_t>> files =
      co_await run_blocking_job(receiver_->pool(), std::move(unpack), "");
  if (!files) {
    co_return pack_error(index, "unpack", "pack unpack task join failed: " + files.error().message);
  }
  if (!*files) co_return pack_error(index, "unpack", files->error().message);

  state = receiver_->lookup_active_transfer(transfer_id);
  if (!state) {
    co_return pack_error(index, "mark", fmt::format("Transfer {} not found", transfer_id));
  }
  auto marked = mark_pack_chunk(*state, transfer_id, index, pack.size(), manifest_text);
  if (!marked) co_return pack_error(index, "mark", marked.error().message);
  // The staged files are read back for the verification while later packs arrive, in this
  // pack's turn. Nothing waits for the read-back (the verification takes up what it has done),
  // so it keeps no executor busy: a transfer dropped meanwhile, or an agent stopping, does not
  // wait for it.
  receiver_->pool().post_detached(
      [state, turn = std::make_shared<PoolTurns::Turn>(std::move(*turn))] {
        transfer::read_back_direct_packs(*state);
        turn->release();
      });
  // A pack recorded for the first time moves the transfer's progress, as a chunk does.
  if (*marked) co_await receiver_->report_recorded_chunk(state, index);
  EP_LOG_DEBUG(kLogTarget, "[DataChannel] Pack chunk {} unpacked: {} files", index, **files);
  co_return ok();
}

void TransferReceiverSide::stream_failed(const std::string& transfer_id, const std::string& error) {
  receiver_->cleanup_failed_direct_pack(transfer_id, error);
}

}  // namespace tarnbeck::datachannel
