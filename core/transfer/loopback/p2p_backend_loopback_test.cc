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
#include <thread>

#include "core/base/blake3_hasher.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/loopback/loopback_pair_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Shared by the reader, the descriptors and the tuning. They must agree, or the chunks cut here
// would not match the chunk_size and total_chunks announced to the receiver.
constexpr std::uint32_t kChunkSize = 4194304;

using loopback::file_checksum;
using loopback::stream_checksum;
using loopback::write_random_file;

// A variable that is set but empty counts as unset. The default of 200 gives 209715200 bytes,
// which chunks_for turns into 50 full chunks.
std::uint64_t loopback_bytes() {
  std::uint64_t mb = 200;
  if (const char* v = std::getenv("TARNBECK_P2P_LOOPBACK_MB"); v != nullptr && *v != '\0') {
    mb = std::strtoull(v, nullptr, 10);
  }
  return mb * 1048576;
}

// Reads the files end to end into chunks of kChunkSize, as the sender's readers do.
class StreamReader {
 public:
  explicit StreamReader(std::vector<fs::path> files) : files_(std::move(files)) {}
  // Each chunk is filled across file borders, so only the last one may be short. With files of
  // 4194309, 0 and 3145745 bytes, the first call returns 4194304 bytes and the second 3145750: the
  // 5 left in the first file, nothing from the empty one, then the whole third.
  std::optional<Bytes> next() {
    Bytes chunk;
    chunk.reserve(kChunkSize);
    while (chunk.size() < kChunkSize) {
      // True before the first file, after a file is used up, and after one that did not open.
      // Empty and unopenable files are thus passed over by going round the loop again.
      if (!in_.is_open() || in_.peek() == EOF) {
        if (index_ >= files_.size()) break;
        // Assigning a fresh stream also drops the end-of-file state of the previous one, which
        // would otherwise make further reads fail.
        in_ = std::ifstream(files_[index_++], std::ios::binary);
        continue;
      }
      const std::size_t before = chunk.size();
      // Grown to full size so that read() can write in place, then cut back to what gcount()
      // reports. A short read at the end of a file leaves room that the next file fills.
      chunk.resize(kChunkSize);
      in_.read(reinterpret_cast<char*>(chunk.data() + before),
               static_cast<std::streamsize>(kChunkSize - before));
      chunk.resize(before + static_cast<std::size_t>(in_.gcount()));
    }
    // Nothing gathered means the file list is exhausted; further calls keep returning nullopt.
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  std::vector<fs::path> files_;
  std::size_t index_ = 0;
  std::ifstream in_;
};

// Rounds up: 4194304 bytes make 1 chunk, 4194305 make 2. An empty send is announced as 1 chunk,
// not 0.
std::uint32_t chunks_for(std::uint64_t bytes) {
  return bytes == 0 ? 1 : static_cast<std::uint32_t>((bytes + kChunkSize - 1) / kChunkSize);
}

// The descriptor of a one-file send of |source| (|size| bytes) into "inbox".
TransferDescriptor file_descriptor(std::string id, const fs::path& source, std::uint64_t size) {
  TransferDescriptor d;
  d.transfer_id = std::move(id);
  d.file_name = source.filename().string();
  d.file_size = size;
  d.chunk_size = kChunkSize;
  d.total_chunks = chunks_for(size);
  d.source_path = source.string();
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  return d;
}

// The nodes are not started in SetUp; a test calls start_nodes() itself, so one that builds its
// own pair leaves this one idle.
class P2pBackendLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { share_root_ = pair_.share_root(); }

  Result<void> start_nodes() { return pair_.start(); }
  void stop_nodes() { pair_.stop(); }

  // A backend to the receiving node with |receiver_key| in place of the receiver's own key.
  std::shared_ptr<P2pBackend> backend(std::optional<std::string> receiver_key) {
    // Id, name and size are fillers, as each test passes its own descriptor to the backend calls.
    // The task matters here for the peer it targets.
    cloud::TransferTask task = pair_.task("backend-test", "x", 0, false);
    // nullopt makes a sender that knows no key for the receiver; a string, valid or not, is handed
    // on as it is.
    task.target_peer.x25519_public_key = std::move(receiver_key);
    config::TransferTuning tuning;
    tuning.num_connections = 4;
    tuning.chunk_size = kChunkSize;
    return pair_.backend(task, tuning);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return pair_.run(std::move(task));
  }

  // Declaration order matters: the pair is built from this folder's path and, being destroyed
  // first, stops its nodes before the folder object goes away.
  testkit::TempDir dir_;
  loopback::LoopbackPair pair_{dir_.path() / "share"};
  fs::path share_root_;
  // A reference into pair_, so it has to be declared after it.
  const std::string& receiver_public_ = pair_.receiver_public_key();
};

// The whole send of |files| as one bulk stream: initiate, send_bulk fed from a reader thread,
// complete. Returns the final checksum or the first failure.
asio::awaitable<Result<std::string>> bulk_send(std::shared_ptr<P2pBackend> backend,
                                               TransferDescriptor descriptor,
                                               std::vector<fs::path> files, std::string checksum) {
  // initiate consumes its argument, while the id and chunk count are still needed below.
  TransferDescriptor first = descriptor;
  auto resume = co_await backend->initiate(std::move(first));
  // Only failure is looked at. The resume value is not used, so sending starts at chunk 0 in any
  // case.
  if (!resume) co_return std::move(resume).error();
  auto [tx, rx] = make_blocking_queue<protocols::BulkChunk>(4);
  // File reads and put() can block, and the pair's io_context has one thread, which must stay free
  // to run send_bulk. The lambda owns the sending end, so it lives no longer than the thread's
  // work.
  std::thread feeder([tx = std::move(tx), files]() mutable {
    StreamReader reader(files);
    std::uint32_t index = 0;
    while (auto data = reader.next()) {
      // The 64 zeros are the same filler that chunked_send names placeholder. The real digest is
      // the whole-stream checksum given to complete.
      protocols::BulkChunk chunk{index++, std::move(*data), std::string(64, '0'), false, nullptr};
      // A refused put ends the thread early, so the join below need not wait for the rest of the
      // files.
      if (!tx.put(std::move(chunk))) return;
    }
  });
  std::string id = descriptor.transfer_id;
  auto sent = co_await backend->send_bulk(std::move(id), descriptor.total_chunks, std::move(rx));
  // Must come before the early return: destroying a std::thread that is still joinable terminates
  // the process.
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
  // Each chunk is awaited before the next is read, so indexes go out in ascending order and no
  // reader thread is needed.
  while (auto data = reader.next()) {
    SharedBytes bytes(std::move(*data));
    std::string id = descriptor.transfer_id;
    std::string placeholder(64, '0');
    auto sent = co_await backend->send_chunk(std::move(id), index++, std::move(bytes),
                                             std::move(placeholder));
    // The failure carries its description in text, so it is rewrapped as an Error to give callers
    // the same result type as bulk_send.
    if (!sent.has_value()) co_return Error{Errc::kIo, sent.error().text};
  }
  std::string final_id = descriptor.transfer_id;
  co_return co_await backend->complete(std::move(final_id), std::move(checksum));
}

// A receiver without a static secret takes a transfer in the clear, over the bulk stream.
TEST_F(P2pBackendLoopbackTest, LargeFileMovesOverTheBulkStreamAndVerifies) {
  const std::uint64_t size = loopback_bytes();
  const fs::path source = dir_.path() / "src" / "big.bin";
  write_random_file(source, size, 7);
  const std::string checksum = file_checksum(source);

  // The fixture's own pair holds a key, so this test needs a second one without.
  loopback::LoopbackPair plain(dir_.path() / "plain", /*keyed=*/false);
  ASSERT_TRUE(plain.start());
  cloud::TransferTask task = plain.task("backend-test", "x", 0, false);
  // The task carries a receiver key even for an unkeyed pair; left in, it would make the sender
  // seal for a receiver that cannot open it.
  task.target_peer.x25519_public_key.reset();
  config::TransferTuning tuning;
  tuning.num_connections = 4;
  tuning.chunk_size = kChunkSize;
  TransferDescriptor d = file_descriptor("loop-file", source, size);
  auto result = plain.run(bulk_send(plain.backend(task, tuning), d, {source}, checksum));
  plain.stop();
  ASSERT_TRUE(result) << result.error().message;
  // complete returns the final checksum, and the file on disk is hashed again below, so both the
  // answer and the stored bytes are checked.
  EXPECT_EQ(*result, checksum);
  const fs::path received = plain.share_root() / "inbox" / "big.bin";
  EXPECT_EQ(fs::file_size(received), size);
  EXPECT_EQ(file_checksum(received), checksum);
}

// A receiver that holds a key refuses a sender that leaves its key out: nothing of the file
// crosses in the clear.
TEST_F(P2pBackendLoopbackTest, AKeyedReceiverRefusesAnUnsealedSend) {
  const fs::path source = dir_.path() / "src" / "clear.bin";
  write_random_file(source, 3 * kChunkSize, 9);
  ASSERT_TRUE(start_nodes());
  TransferDescriptor d = file_descriptor("loop-clear", source, 3 * kChunkSize);
  auto result = run(bulk_send(backend(std::nullopt), d, {source}, file_checksum(source)));
  // Read before the nodes stop, because stopping the receiving node drops its tap.
  const std::uint32_t chunks = pair_.tap()->chunks();
  stop_nodes();
  ASSERT_FALSE(result);
  // Searched for as a part of the message, so text that other layers put around the receiver's
  // refusal does not matter.
  EXPECT_NE(result.error().message.find("Transfer loop-clear is not end-to-end encrypted, but "
                                        "this receiver requires encryption"),
            std::string::npos)
      << result.error().message;
  EXPECT_FALSE(fs::exists(share_root_ / "inbox" / "clear.bin"));
  EXPECT_EQ(chunks, 0u);
}

// The three files form one stream of 7340054 bytes in 2 chunks; the second chunk holds the tail of
// one.bin and all of two.bin. This checks that the receiver splits the stream back at the
// manifest's sizes.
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
  // Files and manifest are filled in the same loop because their order must agree: the manifest
  // gives only paths and sizes, and the stream itself has no separators.
  for (const auto& e : entries) {
    files.push_back(src / e.path);
    write_random_file(files.back(), e.size, seed++);
    manifest.push_back(BundleEntry{e.path, e.size});
    total += e.size;
  }
  const std::string checksum = stream_checksum(files);

  // Created before the nodes start, so that it sees the log lines of both sides.
  testkit::LogCapture log;
  ASSERT_TRUE(start_nodes());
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
  stop_nodes();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, checksum);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const fs::path got = share_root_ / "inbox" / entries[i].path;
    ASSERT_TRUE(fs::exists(got)) << got;
    EXPECT_EQ(file_checksum(got), file_checksum(files[i])) << entries[i].path;
  }
  // Exactly one line on each side for the transfer, although it takes two chunks.
  EXPECT_EQ(log.matching("[P2pBackend] E2E encryption active for transfer loop-bundle").size(), 1u);
  EXPECT_EQ(log.matching("[Receiver] E2E encryption active for transfer loop-bundle").size(), 1u);
}

// Unlike a missing key, which the receiver refuses, an unusable key is refused by the sender
// itself in initiate. No source file is written, since nothing gets as far as reading one.
TEST_F(P2pBackendLoopbackTest, InvalidReceiverKeySendsNothing) {
  ASSERT_TRUE(start_nodes());
  TransferDescriptor d;
  d.transfer_id = "loop-badkey";
  d.file_name = "x.bin";
  d.file_size = 3;
  d.chunk_size = kChunkSize;
  d.total_chunks = 1;
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  auto b = backend(std::string("bm90IGEga2V5"));
  auto result = run(b->initiate(d));
  // Nothing reached the receiver.
  EXPECT_EQ(pair_.tap()->initiates(), 0u);
  // Checked while the node runs, as receiver() is null once it is stopped.
  EXPECT_EQ(pair_.receiver()->lookup_active_transfer("loop-badkey"), nullptr);
  stop_nodes();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Receiver encryption key is invalid for transfer loop-badkey \u2014 refusing to send "
            "unencrypted. Re-pair the receiving endpoint to refresh its key.");
}

TEST_F(P2pBackendLoopbackTest, SmallSealedFileInOneRequest) {
  ASSERT_TRUE(start_nodes());
  const std::string text(20000, 'a');
  // Taken over the plain text, before send_single seals or compresses anything, so it can be
  // compared with the file the receiver writes.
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
  // One call replaces initiate, the chunks and complete, and it returns the final checksum
  // directly. The 20000 bytes fit well within a single chunk.
  auto result = run(b->send_single(d, payload, checksum));
  stop_nodes();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, checksum);
  EXPECT_EQ(file_checksum(share_root_ / "inbox" / "small.txt"), checksum);
}

}  // namespace
}  // namespace tarnbeck::transfer
