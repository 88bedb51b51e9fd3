// OVERVIEW: LoopbackPair, two real peer-to-peer nodes in one process joined over loopback TCP:
// a receiving node that serves a share folder with the real TransferReceiver, and a sending node
// from which P2pBackend reaches it. For tests and benchmarks of the send path end to end.
//
// The receiving side is wired as the agent wires it: the receiver is the node's transfer handler
// and sits in its bulk slot, its peer gate admits exactly the sending node, its background tasks
// run, and it holds an X25519 static secret so transfers are sealed end to end. Between the node
// and the receiver sits a RequestTap that forwards every request unchanged and counts what
// arrived (initiations, chunks, compressed chunks), so a test can see what travelled on the wire.
//
// The receiving node can be stopped and started again with the same identity over the same share
// folder (a receiving endpoint that restarted); the sending node then dials it anew.
//
// Everything runs on the pair's own io_context, driven by run(); one thread. Not thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/crypto_types.h"
#include "core/node/peer_gate.h"
#include "core/node/tarn_node.h"
#include "core/protocols/bulk.h"
#include "core/protocols/local_share.h"
#include "core/protocols/transfer_handler.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "testing/run_sync.h"

namespace tarnbeck::transfer::loopback {

// The share the receiving node serves.
inline constexpr char kShareId[] = "s1";

// Forwards every request from the node to the receiver and counts it. Counters are read from
// any thread.
class RequestTap final : public protocols::TransferRequestHandler,
                         public protocols::BulkChunkReceiver {
 public:
  explicit RequestTap(std::shared_ptr<TransferReceiver> receiver)
      : receiver_(std::move(receiver)) {}

  boost::asio::awaitable<protocols::TransferResponse> handle_transfer_request(
      p2p::PeerId peer, protocols::TransferRequest request) override;
  std::optional<std::string> admit_bulk(const p2p::PeerId& peer,
                                        const std::string& transfer_id) override;
  boost::asio::awaitable<protocols::TransferResponse> handle_request(
      p2p::PeerId peer, protocols::TransferRequest request) override;

  std::uint32_t initiates() const { return initiates_.load(); }
  std::uint32_t initiates_with_data() const { return initiates_with_data_.load(); }
  // InitiateWithData requests whose payload came zstd-compressed.
  std::uint32_t compressed_payloads() const { return compressed_payloads_.load(); }
  std::uint32_t bulk_streams() const { return bulk_streams_.load(); }
  // Chunks from bulk streams and from single chunk requests together.
  std::uint32_t chunks() const { return chunks_.load(); }
  std::uint32_t compressed_chunks() const { return compressed_chunks_.load(); }
  // Payload bytes of the chunks as they arrived (after sealing and compression).
  std::uint64_t chunk_bytes() const { return chunk_bytes_.load(); }

  // From now on, chunks beyond the first |n| that reached the receiver are not handed to it but
  // answered with "receiver stopped", as a receiver that went away at that point; the sender
  // sees its transfer fail there.
  void stop_forwarding_chunks_after(std::uint32_t n) { chunk_limit_.store(n); }

 private:
  // Counts |request|; false when it is a chunk past the forwarding limit.
  bool count(const protocols::TransferRequest& request);

  std::shared_ptr<TransferReceiver> receiver_;
  std::atomic<std::uint32_t> initiates_{0};
  std::atomic<std::uint32_t> initiates_with_data_{0};
  std::atomic<std::uint32_t> compressed_payloads_{0};
  std::atomic<std::uint32_t> bulk_streams_{0};
  std::atomic<std::uint32_t> chunks_{0};
  std::atomic<std::uint32_t> compressed_chunks_{0};
  std::atomic<std::uint64_t> chunk_bytes_{0};
  std::atomic<std::uint32_t> chunk_limit_{UINT32_MAX};
};

class LoopbackPair {
 public:
  // The receiving share lives at |share_root| (created when missing).
  // |keyed| false gives a receiver without a static secret (it takes transfers in the clear
  // only; receiver_public_key() is then not its key).
  explicit LoopbackPair(std::filesystem::path share_root, bool keyed = true);
  // Stops both nodes.
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Starts the receiving node (with a fresh receiver and tap), then the sending node, and dials.
  // Errors: a node that does not start.
  Result<void> start();
  // Shuts the receiving node down and drops its receiver and tap; the sending node stays.
  void stop_receiving();
  // A new receiver, tap and receiving node with the same identity, secret and share; the sending
  // node dials it. Errors: as start().
  Result<void> restart_receiving();
  // Shuts both nodes down (also done by the destructor).
  void stop();

  // A task as the cloud hands it to the sending endpoint: role "sender", target peer = the
  // receiving node with its X25519 key, destination = the share's |dest_path|.
  cloud::TransferTask task(std::string transfer_id, std::string file_name, std::uint64_t file_size,
                           bool is_folder, std::string dest_path = "inbox") const;
  // The backend for |task| as the agent builds it (P2pBackend::from_task_with_tuning, payloads
  // compressed with the send routine's rule), with short status polls.
  std::shared_ptr<P2pBackend> backend(const cloud::TransferTask& task,
                                      config::TransferTuning tuning) const;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testkit::run_on(io_, std::move(task));
  }

  boost::asio::io_context& io() { return io_; }
  const std::filesystem::path& share_root() const { return share_root_; }
  const std::string& receiver_public_key() const { return receiver_public_; }
  // Null while the receiving node is stopped.
  const std::shared_ptr<TransferReceiver>& receiver() const { return receiver_; }
  const std::shared_ptr<RequestTap>& tap() const { return tap_; }
  const p2p::PeerId& receiving_peer() const;

 private:
  boost::asio::awaitable<Result<void>> start_receiving_node();
  boost::asio::awaitable<Result<void>> dial_receiving();

  std::filesystem::path share_root_;
  boost::asio::io_context io_;
  std::shared_ptr<p2p::ShareTable> shares_;
  std::shared_ptr<p2p::PeerGate> gate_;
  std::shared_ptr<BlockingPool> pool_;
  std::array<std::uint8_t, 32> receiving_seed_{};
  crypto::Key32 receiver_secret_{};
  bool keyed_ = true;
  std::string receiver_public_;
  std::shared_ptr<TransferReceiver> receiver_;
  std::shared_ptr<RequestTap> tap_;
  std::optional<p2p::TarnNode> receiving_;
  std::optional<p2p::TarnNode> sending_;
  std::optional<p2p::PeerId> receiving_id_;
};

// ---- source data helpers ----

// Writes |size| pseudo-random bytes (seeded) to |path|, creating its folder.
void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed);
// Writes |size| bytes of text that zstd compresses well (varied lines, repeated vocabulary).
void write_text_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed);
// BLAKE3 of the files one after another, lower-case hex (the checksum of a whole send).
std::string stream_checksum(const std::vector<std::filesystem::path>& files);
std::string file_checksum(const std::filesystem::path& file);

}  // namespace tarnbeck::transfer::loopback
