// Two nodes on loopback: P2pBackend on the sending node drives the real TransferReceiver on the
// other through the node's transfer and bulk protocols, and the received files are compared.
//
// The file size is TARNBECK_P2P_LOOPBACK_MB mebibytes (200 by default; a smaller figure makes
// quicker runs while working on the backend).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/base/blake3_hasher.h"
#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"
#include "core/p2p/node/peer_transport.h"
#include "core/p2p/node/tarn_node.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "core/transfer/sender/bundle_manifest.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The descriptors' chunk_size and total_chunks and the cuts made by StreamReader all come from
// this one value. If they drifted apart, the announced chunk count would no longer match the
// chunks sent.
constexpr std::uint32_t kChunkSize = 4194304;

// An unset or empty variable keeps the default. 200 gives 209715200 bytes, which is 50 chunks of
// kChunkSize.
std::uint64_t loopback_bytes() {
  std::uint64_t mb = 200;
  if (const char* v = std::getenv("TARNBECK_P2P_LOOPBACK_MB"); v != nullptr && *v != '\0') {
    mb = std::strtoull(v, nullptr, 10);
  }
  return mb * 1048576;
}

// The same seed and size give the same bytes again. Size 0 skips the loop, but opening the stream
// has already created the file, which the bundle test needs for its empty entry.
void write_random_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    // The block is 64 KiB and the last write is cut to what is left: 3 * 1048576 + 17 bytes go out
    // as 48 full blocks and then 17 bytes.
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// BLAKE3 of the files one after another, as the sender checksums a send.
std::string stream_checksum(const std::vector<fs::path>& files) {
  // One hasher runs across the whole list, so file borders leave no trace in the digest, but the
  // order of the files does.
  Blake3Hasher hasher;
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The read that meets the end of a file fails the stream yet still delivers bytes, so
      // gcount() and not the buffer size says how much to hash. The loop ends after that update.
      hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  return blake3_hex(hasher.finalize());
}

std::string file_checksum(const fs::path& f) { return stream_checksum({f}); }

// Reads the files end to end into chunks of kChunkSize, as the sender's readers do.
class StreamReader {
 public:
  explicit StreamReader(std::vector<fs::path> files) : files_(std::move(files)) {}
  // A chunk is filled across file borders, so only the last one may be short. Once the files are
  // used up, this call and later ones return none.
  std::optional<Bytes> next() {
    Bytes chunk;
    chunk.reserve(kChunkSize);
    while (chunk.size() < kChunkSize) {
      // An empty file passes through this branch twice: it is opened, peek() reports EOF at once,
      // and the next file replaces it without adding a byte.
      if (!in_.is_open() || in_.peek() == EOF) {
        if (index_ >= files_.size()) break;
        in_ = std::ifstream(files_[index_++], std::ios::binary);
        continue;
      }
      const std::size_t before = chunk.size();
      chunk.resize(kChunkSize);
      in_.read(reinterpret_cast<char*>(chunk.data() + before),
               static_cast<std::streamsize>(kChunkSize - before));
      // Trims the chunk to what was really read. When a file ends early, the loop goes on to fill
      // the rest from the next file.
      chunk.resize(before + static_cast<std::size_t>(in_.gcount()));
    }
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  std::vector<fs::path> files_;
  std::size_t index_ = 0;
  std::ifstream in_;
};

// Rounds up: 4194304 bytes are 1 chunk and 4194305 are 2. The sum is done in 64 bits before the
// cast, and an empty send still counts as one chunk.
std::uint32_t chunks_for(std::uint64_t bytes) {
  return bytes == 0 ? 1 : static_cast<std::uint32_t>((bytes + kChunkSize - 1) / kChunkSize);
}

// Both stay empty until start_nodes fills them. A start that fails halfway can leave one empty,
// which stop_nodes allows for.
struct Nodes {
  std::optional<p2p::TarnNode> receiving;
  std::optional<p2p::TarnNode> sending;
};

p2p::NodeConfig loopback_config() {
  p2p::NodeConfig config;
  // Port 0 lets the system pick a free port, so the two nodes, or parallel test runs, do not
  // collide.
  config.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  config.enable_quic = false;
  return config;
}

// The arguments are taken by value so that they live in the coroutine frame across the suspension.
// The id "s1" is the one the tests put in dest_share_id.
asio::awaitable<bool> register_share(std::shared_ptr<p2p::ShareTable> shares, fs::path root) {
  p2p::LocalShare share{"s1", "Share", root.string()};
  co_await shares->register_share(std::move(share));
  co_return true;
}

class P2pBackendLoopbackTest : public ::testing::Test {
 protected:
  // Builds the receiving side without any network. start_nodes later hands these same share, gate
  // and receiver objects to the node, so the tests can still reach them from outside.
  void SetUp() override {
    share_root_ = dir_.path() / "share";
    fs::create_directories(share_root_);
    shares_ = std::make_shared<p2p::ShareTable>();
    testkit::run_sync(register_share(shares_, share_root_));
    gate_ = std::make_shared<p2p::PeerGate>();
    for (std::size_t i = 0; i < receiver_secret_.size(); ++i) {
      receiver_secret_[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    // Derived from the secret the receiver is given below, so a payload sealed toward this key can
    // be opened there.
    receiver_public_ = base64_encode(ByteSpan(crypto::x25519_public_key(receiver_secret_)));
    receiver_ = std::make_shared<TransferReceiver>(shares_, receiver_secret_, pool_);
    receiver_->set_peer_gate(gate_);
  }

  // Starts both nodes and connects the sending one to the receiving one.
  asio::awaitable<Result<void>> start_nodes() {
    auto ex = io_.get_executor();
    p2p::NodeConfig receiving_config = loopback_config();
    receiving_config.shares = shares_;
    receiving_config.gate = gate_;
    receiving_config.transfer_handler = receiver_;
    auto slot = std::make_shared<protocols::BulkReceiverSlot>();
    // The receiver is plugged in twice: as transfer_handler for the transfer protocol and through
    // this slot for the bulk protocol that send_bulk uses.
    slot->set(receiver_);
    receiving_config.bulk_slot = slot;
    auto receiving = co_await p2p::TarnNode::start(ex, std::move(receiving_config));
    if (!receiving) co_return std::move(receiving).error();
    nodes_.receiving = *receiving;
    p2p::NodeConfig sending_config = loopback_config();
    auto sending = co_await p2p::TarnNode::start(ex, std::move(sending_config));
    if (!sending) co_return std::move(sending).error();
    nodes_.sending = *sending;
    // The sender's id is known only once its node has started, so pairing has to happen here,
    // before the dial. The gate is shared, so the running receiver node sees the change.
    gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{sending->peer_id()});
    // The configured port was 0, so the address to dial must come from the running node.
    std::vector<p2p::Multiaddr> addrs = co_await receiving->listen_addrs();
    p2p::PeerId target = receiving->peer_id();
    co_return co_await sending->dial_peer(std::move(target), std::move(addrs));
  }

  asio::awaitable<bool> stop_nodes() {
    for (auto* node : {&nodes_.sending, &nodes_.receiving}) {
      if (!*node) continue;
      co_await (*node)->shutdown();
      co_await (*node)->wait_stopped();
    }
    co_return true;
  }

  // Needs a successful start_nodes, since both node optionals are dereferenced. With no key the
  // payloads travel unsealed. No data channel connector is set, so the transfer stays on the
  // transfer and bulk protocols.
  std::shared_ptr<P2pBackend> backend(std::optional<std::string> receiver_key) {
    auto transport = std::make_shared<p2p::P2pTransport>(*nodes_.sending);
    config::TransferTuning tuning;
    tuning.num_connections = 4;
    tuning.chunk_size = kChunkSize;
    auto b = std::make_shared<P2pBackend>(transport, nodes_.receiving->peer_id(),
                                          std::move(receiver_key), tuning);
    // Replaces the default waits of 1 to 15 seconds: polls now wait 20, 40, 80, 160 and then 200
    // ms.
    b->set_status_poll_delays({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    return b;
  }

  // Both nodes were started on the executor of io_, so test tasks are driven on that same context,
  // letting the nodes work while a task waits for them.
  template <class T>
  T run(asio::awaitable<T> task) {
    return testkit::run_on(io_, std::move(task));
  }

  testkit::TempDir dir_;
  fs::path share_root_;
  std::shared_ptr<p2p::ShareTable> shares_;
  std::shared_ptr<p2p::PeerGate> gate_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 64);
  crypto::Key32 receiver_secret_{};
  std::string receiver_public_;
  std::shared_ptr<TransferReceiver> receiver_;
  asio::io_context io_;
  // Declared after io_ and so destroyed before it, as the nodes use its executor.
  Nodes nodes_;
};

// The whole send of |files| as one bulk stream: initiate, send_bulk fed from a reader thread,
// complete. Returns the final checksum or the first failure.
asio::awaitable<Result<std::string>> bulk_send(std::shared_ptr<P2pBackend> backend,
                                               TransferDescriptor descriptor,
                                               std::vector<fs::path> files,
                                               std::string checksum) {
  // initiate consumes its argument, while the id and chunk count are needed again below. The
  // returned resume index is checked only for failure; the feeder starts at chunk 0 regardless.
  TransferDescriptor first = descriptor;
  auto resume = co_await backend->initiate(std::move(first));
  if (!resume) co_return std::move(resume).error();
  auto [tx, rx] = make_blocking_queue<protocols::BulkChunk>(4);
  // Reading and waiting on the queue happen on a thread of their own, off the coroutine's
  // executor. The lambda owns tx, so the sending end goes away when the reader runs dry; no other
  // call marks the end of the chunks.
  std::thread feeder([tx = std::move(tx), files]() mutable {
    StreamReader reader(files);
    std::uint32_t index = 0;
    while (auto data = reader.next()) {
      // The checksum field gets 64 zeros and no digest of the chunk. The content is checked
      // through the whole-stream checksum passed to complete.
      protocols::BulkChunk chunk{index++, std::move(*data), std::string(64, '0'), false};
      // A refused put ends the feeder early, so the join below can return after a failed send.
      if (!tx.put(std::move(chunk))) return;
    }
  });
  std::string id = descriptor.transfer_id;
  auto sent = co_await backend->send_bulk(std::move(id), descriptor.total_chunks, std::move(rx));
  // Joined before the result is looked at: leaving through the error return with a joinable
  // std::thread would terminate the process.
  feeder.join();
  if (!sent) co_return std::move(sent).error();
  std::string final_id = descriptor.transfer_id;
  co_return co_await backend->complete(std::move(final_id), std::move(checksum));
}

// The same send as per-chunk requests.
asio::awaitable<Result<std::string>> chunked_send(std::shared_ptr<P2pBackend> backend,
                                                  TransferDescriptor descriptor,
                                                  std::vector<fs::path> files,
                                                  std::string checksum) {
  TransferDescriptor first = descriptor;
  auto resume = co_await backend->initiate(std::move(first));
  if (!resume) co_return std::move(resume).error();
  StreamReader reader(files);
  std::uint32_t index = 0;
  // Strictly one at a time: the next chunk is read only after the previous send has been answered.
  while (auto data = reader.next()) {
    SharedBytes bytes(std::move(*data));
    std::string id = descriptor.transfer_id;
    std::string placeholder(64, '0');
    auto sent = co_await backend->send_chunk(std::move(id), index++, std::move(bytes),
                                             std::move(placeholder));
    // ChunkResult has an error type of its own, so its text is carried over into an Error. The
    // first failure ends the send, even a retryable one.
    if (!sent.has_value()) co_return Error{Errc::kIo, sent.error().text};
  }
  std::string final_id = descriptor.transfer_id;
  co_return co_await backend->complete(std::move(final_id), std::move(checksum));
}

TEST_F(P2pBackendLoopbackTest, LargeFileMovesOverTheBulkStreamAndVerifies) {
  const std::uint64_t size = loopback_bytes();
  const fs::path source = dir_.path() / "src" / "big.bin";
  write_random_file(source, size, 7);
  const std::string checksum = file_checksum(source);

  ASSERT_TRUE(run(start_nodes()));
  TransferDescriptor d;
  d.transfer_id = "loop-file";
  d.file_name = "big.bin";
  d.file_size = size;
  d.chunk_size = kChunkSize;
  // At the default size this is 50. As a bulk request holds at most kBulkSegmentBytes, or 14 such
  // chunks, the send takes at least four requests.
  d.total_chunks = chunks_for(size);
  d.source_path = source.string();
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  auto result = run(bulk_send(backend(std::nullopt), d, {source}, checksum));
  // The nodes are stopped before the result is asserted, because a failing ASSERT returns from the
  // test body and would skip the shutdown.
  run(stop_nodes());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, checksum);
  EXPECT_EQ(fs::file_size(share_root_ / "inbox" / "big.bin"), size);
  EXPECT_EQ(file_checksum(share_root_ / "inbox" / "big.bin"), checksum);
}

TEST_F(P2pBackendLoopbackTest, FolderBundleMovesSealedChunkByChunk) {
  const fs::path src = dir_.path() / "src";
  struct Entry {
    std::string path;
    std::uint64_t size;
  };
  // Sizes that cross chunk borders, and an empty file.
  const std::vector<Entry> entries{{"album/one.bin", kChunkSize + 5},
                                   {"album/empty.txt", 0},
                                   {"album/sub/two.bin", 3 * 1048576 + 17}};
  std::vector<fs::path> files;
  std::vector<BundleEntry> manifest;
  std::uint64_t total = 0;
  std::uint32_t seed = 1;
  for (const auto& e : entries) {
    files.push_back(src / e.path);
    // A different seed per file makes contents that end up under the wrong name show in the
    // comparison.
    write_random_file(files.back(), e.size, seed++);
    // Filled in the same order as files, since positions in the stream follow from the sizes
    // before them: two.bin starts at byte 4194309.
    manifest.push_back(BundleEntry{e.path, e.size});
    total += e.size;
  }
  const std::string checksum = stream_checksum(files);

  // Created before the nodes start. Both run in this process, so one capture sees the lines of
  // sender and receiver.
  testkit::LogCapture log;
  ASSERT_TRUE(run(start_nodes()));
  TransferDescriptor d;
  d.transfer_id = "loop-bundle";
  d.file_name = "album";
  d.file_size = total;
  d.chunk_size = kChunkSize;
  d.total_chunks = chunks_for(total);
  d.source_path = (src / "album").string();
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  d.is_folder_bundle = true;
  d.bundle_manifest = write_bundle_entries(manifest);
  auto result = run(chunked_send(backend(receiver_public_), d, files, checksum));
  run(stop_nodes());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, checksum);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry paths already begin with "album/", so the folder name is not added again.
    const fs::path got = share_root_ / "inbox" / entries[i].path;
    // file_checksum gives a file that cannot be opened the same digest as an empty one, so
    // empty.txt needs this check of its own.
    ASSERT_TRUE(fs::exists(got)) << got;
    EXPECT_EQ(file_checksum(got), file_checksum(files[i])) << entries[i].path;
  }
  // Two chunks are sent, yet exactly one line is expected at either end: it is logged per transfer
  // and not per chunk.
  EXPECT_EQ(log.matching("[P2pBackend] E2E encryption active for transfer loop-bundle").size(), 1u);
  EXPECT_EQ(log.matching("[Receiver] E2E encryption active for transfer loop-bundle").size(), 1u);
}

TEST_F(P2pBackendLoopbackTest, InvalidReceiverKeySendsNothing) {
  ASSERT_TRUE(run(start_nodes()));
  TransferDescriptor d;
  d.transfer_id = "loop-badkey";
  d.file_name = "x.bin";
  d.file_size = 3;
  d.chunk_size = kChunkSize;
  d.total_chunks = 1;
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  auto b = backend(std::string("bm90IGEga2V5"));
  // The nodes are up and connected, so the refusal comes from the key text and not from a missing
  // peer.
  auto result = run(b->initiate(d));
  run(stop_nodes());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Receiver encryption key is invalid for transfer loop-badkey \u2014 refusing to send "
            "unencrypted. Re-pair the receiving endpoint to refresh its key.");
  // The message alone would not show that no request left; the receiver knowing nothing of the id
  // supports it. The fixture owns receiver_, so it can be asked after the nodes stop.
  EXPECT_EQ(receiver_->lookup_active_transfer("loop-badkey"), nullptr);
}

TEST_F(P2pBackendLoopbackTest, SmallSealedFileInOneRequest) {
  ASSERT_TRUE(run(start_nodes()));
  const std::string text(20000, 'a');
  // Taken over the plain text. The request carries sealed bytes, so getting this value back means
  // the receiver hashed what it had opened.
  const std::string checksum = blake3_hex(blake3(text));
  TransferDescriptor d;
  d.transfer_id = "loop-single";
  d.file_name = "small.txt";
  d.file_size = text.size();
  d.chunk_size = kChunkSize;
  d.total_chunks = 1;
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  auto b = backend(receiver_public_);
  SharedBytes payload(to_bytes(text));
  // Stands in place of the initiate, send and complete sequence of the other sends. No compressor
  // is set, so even this repetitive text is sealed uncompressed.
  auto result = run(b->send_single(d, payload, checksum));
  run(stop_nodes());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, checksum);
  EXPECT_EQ(file_checksum(share_root_ / "inbox" / "small.txt"), checksum);
}

}  // namespace
}  // namespace tarnbeck::transfer
