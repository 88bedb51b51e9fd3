/*
 * Runs a sending and a receiving node in one process, joined over loopback TCP, and makes the
 * tasks, backends and source files for transfers between them. Requests reach the TransferReceiver
 * through a RequestTap, which counts them and can refuse chunks past a limit. start() must succeed
 * before task(), backend() or restart_receiving() is used, since they need the receiving peer's id
 * or the sending node. Seed, key, share table, gate and pool belong to the pair rather than to a
 * node, so a restarted receiver is the same peer with the same pairing.
 */
#include "core/transfer/loopback/loopback_pair_fixture.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <unordered_set>
#include <variant>

#include "core/base/base64.h"
#include "core/base/blake3_hasher.h"
#include "core/crypto/key_agreement.h"
#include "core/node/peer_transport.h"
#include "core/transfer/sender/routine/chunk_compression.h"

namespace tarnbeck::transfer::loopback {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ RequestTap

bool RequestTap::count(const protocols::TransferRequest& request) {
  if (std::holds_alternative<protocols::TransferInitiate>(request)) {
    ++initiates_;
  } else if (const auto* single = std::get_if<protocols::TransferInitiateWithData>(&request)) {
    ++initiates_with_data_;
    if (single->compressed && *single->compressed == "zstd") ++compressed_payloads_;
  } else if (const auto* chunk = std::get_if<protocols::TransferChunk>(&request)) {
    // A refused chunk is left out of every counter. With a limit of 3, the fourth chunk in a row
    // gets false and the count stays at 3.
    if (chunks_.load() >= chunk_limit_.load()) return false;
    ++chunks_;
    if (chunk->compressed) ++compressed_chunks_;
    chunk_bytes_ += chunk->data.size();
  }
  return true;
}

asio::awaitable<protocols::TransferResponse> RequestTap::handle_transfer_request(
    p2p::PeerId peer, protocols::TransferRequest request) {
  // The refusal is answered here and the receiver does not see the request, so to the sender it
  // looks as if the receiver had stopped partway.
  if (!count(request)) co_return protocols::transfer_error_response("receiver stopped");
  // The local copy lives in the coroutine frame and keeps the receiver alive across the await,
  // even if the tap is destroyed meanwhile.
  auto receiver = receiver_;
  co_return co_await receiver->handle_transfer_request(std::move(peer), std::move(request));
}

std::optional<std::string> RequestTap::admit_bulk(const p2p::PeerId& peer,
                                                  const std::string& transfer_id) {
  auto refusal = receiver_->admit_bulk(peer, transfer_id);
  // An empty result means the stream was admitted; refused ones are passed back uncounted.
  if (!refusal) ++bulk_streams_;
  return refusal;
}

asio::awaitable<protocols::TransferResponse> RequestTap::handle_request(
    p2p::PeerId peer, protocols::TransferRequest request) {
  if (!count(request)) co_return protocols::transfer_error_response("receiver stopped");
  auto receiver = receiver_;
  co_return co_await receiver->handle_request(std::move(peer), std::move(request));
}

// ------------------------------------------------------------------ LoopbackPair

namespace {

p2p::NodeConfig loopback_config() {
  p2p::NodeConfig config;
  // Port 0 lets the system pick a free port, so pairs do not collide. The real address is known
  // only after the start, which is why dial_receiving() asks the node for it.
  config.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  config.enable_quic = false;
  return config;
}

asio::awaitable<bool> register_share(std::shared_ptr<p2p::ShareTable> shares, fs::path root) {
  p2p::LocalShare share{kShareId, "Share", root.string()};
  co_await shares->register_share(std::move(share));
  co_return true;
}

asio::awaitable<bool> stop_node(p2p::TarnNode node) {
  co_await node.shutdown();
  co_await node.wait_stopped();
  co_return true;
}

}  // namespace

LoopbackPair::LoopbackPair(fs::path share_root, bool keyed)
    : share_root_(std::move(share_root)), keyed_(keyed) {
  std::error_code ec;
  fs::create_directories(share_root_, ec);
  shares_ = std::make_shared<p2p::ShareTable>();
  run(register_share(shares_, share_root_));
  gate_ = std::make_shared<p2p::PeerGate>();
  pool_ = std::make_shared<BlockingPool>(2, 64);
  std::random_device rd;
  // Drawn once per pair and reused for each receiving node: the seed keeps the peer id stable over
  // a restart, and the secret keeps matching the public key that task() hands out.
  for (auto& b : receiving_seed_) b = static_cast<std::uint8_t>(rd());
  for (auto& b : receiver_secret_) b = static_cast<std::uint8_t>(rd());
  receiver_public_ = base64_encode(ByteSpan(crypto::x25519_public_key(receiver_secret_)));
}

LoopbackPair::~LoopbackPair() { stop(); }

// Needs a receiving node that has started once. The id is not cleared by stop_receiving(), so it
// can still be read afterwards.
const p2p::PeerId& LoopbackPair::receiving_peer() const { return *receiving_id_; }

asio::awaitable<Result<void>> LoopbackPair::start_receiving_node() {
  // An unkeyed pair gives the receiver no secret at all. Receiver and tap are new on each start,
  // so after a restart the counts are those of the new tap.
  receiver_ = std::make_shared<TransferReceiver>(
      shares_, keyed_ ? std::optional<crypto::Key32>(receiver_secret_) : std::nullopt, pool_);
  receiver_->set_peer_gate(gate_);
  receiver_->start_receiver_tasks(io_.get_executor());
  tap_ = std::make_shared<RequestTap>(receiver_);

  p2p::NodeConfig config = loopback_config();
  config.identity_seed = receiving_seed_;
  config.shares = shares_;
  config.gate = gate_;
  config.transfer_handler = tap_;
  auto slot = std::make_shared<protocols::BulkReceiverSlot>();
  // The same tap serves as request handler and bulk receiver, so both ways into the receiver are
  // counted in one place.
  slot->set(tap_);
  config.bulk_slot = slot;
  auto node = co_await p2p::TarnNode::start(io_.get_executor(), std::move(config));
  if (!node) co_return std::move(node).error();
  receiving_ = *node;
  receiving_id_ = node->peer_id();
  co_return ok();
}

asio::awaitable<Result<void>> LoopbackPair::dial_receiving() {
  std::vector<p2p::Multiaddr> addrs = co_await receiving_->listen_addrs();
  p2p::PeerId target = receiving_->peer_id();
  co_return co_await sending_->dial_peer(std::move(target), std::move(addrs));
}

Result<void> LoopbackPair::start() {
  EP_TRY(run(start_receiving_node()));
  auto sending = run(p2p::TarnNode::start(io_.get_executor(), loopback_config()));
  if (!sending) return std::move(sending).error();
  sending_ = *sending;
  // The sending node's id exists only once it has started, and the gate must know it before the
  // dial so that the connection comes from a paired peer. The gate outlives the receiving node, so
  // restart_receiving() need not repeat this.
  gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{sending->peer_id()});
  return run(dial_receiving());
}

void LoopbackPair::stop_receiving() {
  // The node is shut down and waited for before the pair lets go of the tap and the receiver that
  // serve its requests. With no node running, this just clears the pointers.
  if (receiving_) run(stop_node(*receiving_));
  receiving_.reset();
  tap_.reset();
  receiver_.reset();
}

Result<void> LoopbackPair::restart_receiving() {
  // The old node must be gone before a new one starts under the same identity. The sending node
  // keeps running and only dials again, at the new node's address.
  stop_receiving();
  EP_TRY(run(start_receiving_node()));
  return run(dial_receiving());
}

void LoopbackPair::stop() {
  // Both optionals are tested and then reset, so the destructor can call this again after an
  // explicit stop().
  if (sending_) run(stop_node(*sending_));
  sending_.reset();
  stop_receiving();
}

cloud::TransferTask LoopbackPair::task(std::string transfer_id, std::string file_name,
                                       std::uint64_t file_size, bool is_folder,
                                       std::string dest_path) const {
  cloud::TransferTask t;
  t.transfer_id = std::move(transfer_id);
  t.role = "sender";
  t.file_name = std::move(file_name);
  t.file_size = file_size;
  t.is_folder = is_folder;
  t.dest_share_id = kShareId;
  t.dest_path = std::move(dest_path);
  t.target_peer.endpoint_id = "receiving-endpoint";
  t.target_peer.peer_id = receiving_id_->to_base58();
  t.target_peer.x25519_public_key = receiver_public_;
  return t;
}

std::shared_ptr<P2pBackend> LoopbackPair::backend(const cloud::TransferTask& task,
                                                  config::TransferTuning tuning) const {
  // Dereferences sending_, so it must follow a successful start(). A task the backend rejects
  // gives a null pointer, which the caller has to check.
  auto transport = std::make_shared<p2p::P2pTransport>(*sending_);
  auto made = P2pBackend::from_task_with_tuning(std::move(transport), task, tuning);
  if (!made) return nullptr;
  std::shared_ptr<P2pBackend> b = *made;
  b->set_payload_compressor(&compress_chunk);
  b->set_status_poll_delays({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  return b;
}

// ------------------------------------------------------------------ source data

void write_random_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  // Blocks of 64-bit words, at most 64 KiB. For size 20 the block has 20 / 8 + 1 = 3 words, or 24
  // bytes, of which 20 are written. Size 0 skips the loop and leaves an empty file. The words come
  // in one sequence per seed, so a shorter file is a prefix of a longer one with the same seed.
  std::vector<std::uint64_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(8192, size / 8 + 1)));
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void write_text_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  static constexpr const char* kWords[] = {"transfer", "chunk", "folder", "receiver", "sender",
                                           "stream",   "bytes", "verify", "resume",   "share"};
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(seed);
  std::string text;
  std::uint64_t line = 0;
  // |size| shrinks with each flush and is then what is still to be written, while |text| holds
  // only unflushed bytes. Whole lines are built and the last one is cut: for size 10 the first
  // line is already longer, and its first 10 bytes go out.
  while (text.size() < size) {
    text += std::to_string(line++);
    for (int w = 0; w < 8; ++w) {
      text += ' ';
      text += kWords[rng() % std::size(kWords)];
    }
    text += '\n';
    if (text.size() >= (1u << 20)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), size));
      out.write(text.data(), static_cast<std::streamsize>(n));
      size -= n;
      text.clear();
    }
  }
  out.write(text.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(text.size(), size)));
}

std::string stream_checksum(const std::vector<fs::path>& files) {
  Blake3Hasher hasher;
  thread_local std::vector<char> buf(1 << 20);
  // One hash runs over all files end to end, without names or separators, so it matches the byte
  // stream of a send that lists them in this order.
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read of a file usually falls short and sets the fail bit, yet its bytes count.
      // gcount() gives their number and keeps stale buffer contents out of the hash.
      hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  return blake3_hex(hasher.finalize());
}

std::string file_checksum(const fs::path& file) { return stream_checksum({file}); }

}  // namespace tarnbeck::transfer::loopback
