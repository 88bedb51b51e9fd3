// OVERVIEW: the transfer receiver as the data-channel receiver sees it.
//
// TransferReceiverSide implements ReceiverTransfers over the agent's TransferReceiver:
// - a transfer is offered while it is live and its Initiate was answered with a data-channel
//   offer; its streams must come from the initiator: from an address of the initiator's node
//   connections (ConnectionIps; with a loopback connection, any address of this machine) or
//   from one of the sender data-channel addresses of its Initiate, at most the offered number
//   of connections;
// - the frame limit follows the receiver's chunk size, the in-flight budget is the process's
//   (TARNBECK_R2_INFLIGHT_BUDGET_MB);
// - a frame head is refused before its payload is read when the transfer is no longer live
//   ("chunk {i} failed: Transfer not found") or the index lies outside its chunks: "pack chunk
//   {i} mark: Invalid pack chunk {i} for transfer {id} (total_chunks={n})" for a direct-pack
//   transfer, "pack chunk {i} unpack: Transfer {id} has no staging directory for packs" for a
//   folder registered without chunks, else "chunk {i} failed: Invalid chunk index";
// - chunk frames are written as their pieces arrive (stream_chunk); those it does not take
//   (see there) go to the receiver's chunk step (TransferReceiver::take_chunk; the stream was
//   bound to the initiator when it was admitted), uncompressed;
// - pack frames of a direct-pack transfer are opened with the transfer's key (and their manifest
//   read) and unpacked into its staging directory on the receiver's blocking pool
//   (pack_unpack.h), each pack in a turn of its initiator's (pack_turns(): one slot fewer than
//   the pool has threads, so a chunk's write always finds one, and the peers served in
//   rotation); the chunk is then marked received and the first manifest text of its index kept
//   for completion, and the staged files are read back for the verification in the same turn;
// - the blocking pool is the receiver's: while its queue is over its limit, streams read no
//   further frame;
// - a failed stream lets the receiver drop a direct-pack transfer (cleanup_failed_direct_pack).
//
// Threading: as ReceiverTransfers; the receiver guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datachannel/pool_turns.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/node/tarn_node.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::datachannel {

// The IP addresses of the node connections to the peer |peer_id| (base58), none when it is not
// connected.
using ConnectionIps =
    std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(std::string)>;

// The addresses of |node|'s connections to a peer, from the node's status.
ConnectionIps node_connection_ips(p2p::TarnNode node);

// This machine's IPv4 interface addresses.
using LocalAddresses = std::function<std::vector<boost::asio::ip::address>()>;
std::vector<boost::asio::ip::address> machine_addresses();

class TransferReceiverSide final : public ReceiverTransfers {
 public:
  // |connection_ips| may be empty: then only the Initiate's sender addresses bind a stream.
  // |local_addresses| (default machine_addresses) are the initiator's too when it is connected
  // over loopback: it then runs on this machine.
  TransferReceiverSide(std::shared_ptr<transfer::TransferReceiver> receiver,
                       ConnectionIps connection_ips, LocalAddresses local_addresses = {});

  boost::asio::awaitable<std::optional<OfferedTransfer>> offered_transfer(
      std::string transfer_id) override;
  std::uint32_t max_frame_len() override;
  std::uint64_t inflight_budget() override;
  BlockingPool* blocking_pool() override;
  bool transfer_live(const std::string& transfer_id) override;
  void touch_transfer(const std::string& transfer_id) override;
  void note_chunk_bytes(const std::string& transfer_id, std::uint32_t chunk_index,
                        std::uint64_t read_so_far) override;
  // Chunk frames of a live transfer that takes no packs, for an index it has, are read in
  // pieces: each piece is opened and written in place as it arrives on the receiver's blocking
  // pool, and the chunk is recorded (with the progress a chunk request reports) once its tag
  // matches.
  std::unique_ptr<StreamedChunkFrame> stream_chunk(const std::string& transfer_id,
                                                   DataFrameHead head) override;
  std::optional<std::string> refuse_frame(const std::string& transfer_id,
                                          DataFrameHead head) override;
  boost::asio::awaitable<Result<void>> deliver_chunk(std::string transfer_id,
                                                     DataFrame frame) override;
  boost::asio::awaitable<Result<void>> deliver_pack(std::string transfer_id,
                                                    DataFrame frame) override;
  void stream_failed(const std::string& transfer_id, const std::string& error) override;

  // The turns the packs of every peer take on the receiver's pool.
  PoolTurns& pack_turns() { return *pack_turns_; }

 private:
  std::shared_ptr<transfer::TransferReceiver> receiver_;
  ConnectionIps connection_ips_;
  LocalAddresses local_addresses_;
  std::shared_ptr<PoolTurns> pack_turns_;
};

}  // namespace tarnbeck::datachannel
