// send_items end to end: two real nodes on loopback, the real TransferReceiver writing into a
// share folder, and P2pBackend built from the task as the agent builds it (sealed end to end,
// payloads compressed with the routine's rule). What reached the receiver is seen through the
// node's request tap; what arrived is compared file by file by BLAKE3.
//
// The large file is TARNBECK_SEND_LOOPBACK_MB mebibytes (1024 by default; a smaller figure makes
// quicker runs while working on the send path).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/loopback/loopback_pair_fixture.h"
#include "core/transfer/sender/routine/send_items.h"
#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using loopback::file_checksum;
using loopback::LoopbackPair;

constexpr std::uint64_t kMiB = 1048576;

std::uint64_t large_file_bytes() {
  std::uint64_t mb = 1024;
  if (const char* v = std::getenv("TARNBECK_SEND_LOOPBACK_MB"); v != nullptr && *v != '\0') {
    mb = std::strtoull(v, nullptr, 10);
  }
  return mb * kMiB;
}

config::TransferTuning tuning_with_chunk(std::uint32_t chunk_size) {
  config::TransferTuning tuning;
  tuning.num_connections = 4;
  tuning.chunk_size = chunk_size;
  return tuning;
}

class SendItemsLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.emplace(dir_.path() / "share");
    ASSERT_TRUE(pair_->start());
  }
  void TearDown() override { pair_.reset(); }

  // Sends |items| as the task |task| describes, through a backend made for it.
  Result<void> send(std::vector<SendItem> items, const cloud::TransferTask& task,
                    std::uint32_t chunk_size = kP2pDefaultChunkSize) {
    auto backend = pair_->backend(task, tuning_with_chunk(chunk_size));
    EXPECT_NE(backend, nullptr);
    return pair_->run(send_items(std::move(items), task, std::move(backend), SendOptions{}));
  }

  cloud::TransferTask task(std::string id, std::string file_name, std::uint64_t size,
                           bool is_folder = false) const {
    cloud::TransferTask t = pair_->task(std::move(id), std::move(file_name), size, is_folder);
    return t;
  }

  SendItem item(const fs::path& path, std::string bundle_path) const {
    return SendItem{path, std::move(bundle_path), fs::file_size(path)};
  }

  // The chunk size the receiver settles on for a sender offering |offered| bytes.
  std::uint64_t negotiated_chunk(std::uint32_t offered = kP2pDefaultChunkSize) const {
    const std::uint32_t local = pair_->receiver()->receiver_tuning().chunk_size;
    return std::clamp(std::min(local, offered), config::kMinChunkSize, config::kMaxChunkSize);
  }
  static std::uint64_t chunks_of(std::uint64_t size, std::uint64_t chunk) {
    return (size + chunk - 1) / chunk;
  }

  fs::path src() const { return dir_.path() / "src"; }
  fs::path inbox() const { return pair_->share_root() / "inbox"; }
  const loopback::RequestTap& tap() const { return *pair_->tap(); }

  testkit::TempDir dir_;
  std::optional<LoopbackPair> pair_;
};

TEST_F(SendItemsLoopbackTest, SmallFileTakesTheFastPath) {
  const fs::path file = src() / "small.bin";
  loopback::write_random_file(file, 3 * kMiB, 1);
  ASSERT_TRUE(send({item(file, "small.bin")}, task("fast-1", "small.bin", 3 * kMiB)));

  // One InitiateWithData carried the whole file: no Initiate, no chunk, no bulk stream.
  EXPECT_EQ(tap().initiates_with_data(), 1u);
  EXPECT_EQ(tap().initiates(), 0u);
  EXPECT_EQ(tap().chunks(), 0u);
  EXPECT_EQ(tap().bulk_streams(), 0u);
  EXPECT_EQ(file_checksum(inbox() / "small.bin"), file_checksum(file));
}

TEST_F(SendItemsLoopbackTest, LargeFileArrivesIntact) {
  const std::uint64_t size = large_file_bytes();
  const fs::path file = src() / "large.bin";
  loopback::write_random_file(file, size, 2);
  ASSERT_TRUE(send({item(file, "large.bin")}, task("large-1", "large.bin", size)));

  EXPECT_EQ(tap().initiates(), 1u);
  EXPECT_GE(tap().bulk_streams(), 1u);
  EXPECT_EQ(tap().chunks(), chunks_of(size, negotiated_chunk()));
  ASSERT_EQ(fs::file_size(inbox() / "large.bin"), size);
  EXPECT_EQ(file_checksum(inbox() / "large.bin"), file_checksum(file));
}

TEST_F(SendItemsLoopbackTest, FolderOfTenThousandSmallFilesArrivesIntact) {
  constexpr int kFiles = 10000;
  std::mt19937 rng(3);
  std::vector<SendItem> items;
  std::uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    // Sizes from empty to a few KiB, spread over 100 sub-folders.
    const std::string rel =
        "photos/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".dat";
    const std::uint64_t size = i % 97 == 0 ? 0 : rng() % 6000;
    loopback::write_random_file(src() / rel, size, static_cast<std::uint32_t>(i));
    items.push_back(SendItem{src() / rel, rel, size});
    total += size;
  }
  ASSERT_TRUE(send(items, task("folder-1", "photos", total, true)));

  EXPECT_EQ(tap().initiates(), 1u);
  int mismatched = 0;
  for (const SendItem& it : items) {
    const fs::path got = inbox() / it.bundle_path;
    if (!fs::exists(got) || file_checksum(got) != file_checksum(it.source_path)) {
      if (++mismatched <= 5) ADD_FAILURE() << "differs or missing: " << it.bundle_path;
    }
  }
  EXPECT_EQ(mismatched, 0);
}

TEST_F(SendItemsLoopbackTest, CompressibleChunksGoCompressedAndRandomOnesDoNot) {
  constexpr std::uint64_t kSize = 12 * kMiB;
  const fs::path text = src() / "notes.txt";
  loopback::write_text_file(text, kSize, 4);
  ASSERT_TRUE(send({item(text, "notes.txt")}, task("zstd-text", "notes.txt", kSize)));
  const std::uint32_t text_chunks = tap().chunks();
  const std::uint64_t per_file = chunks_of(kSize, negotiated_chunk());
  ASSERT_EQ(text_chunks, per_file);
  EXPECT_EQ(tap().compressed_chunks(), text_chunks);
  EXPECT_LT(tap().chunk_bytes(), kSize / 2);
  EXPECT_EQ(file_checksum(inbox() / "notes.txt"), file_checksum(text));

  // Random bytes under a name without a media ending: compression is tried and refused.
  const fs::path noise = src() / "noise.bin";
  loopback::write_random_file(noise, kSize, 5);
  const std::uint64_t bytes_before = tap().chunk_bytes();
  ASSERT_TRUE(send({item(noise, "noise.bin")}, task("zstd-noise", "noise.bin", kSize)));
  EXPECT_EQ(tap().chunks(), text_chunks + per_file);
  EXPECT_EQ(tap().compressed_chunks(), text_chunks);
  EXPECT_GE(tap().chunk_bytes() - bytes_before, kSize);
  EXPECT_EQ(file_checksum(inbox() / "noise.bin"), file_checksum(noise));
}

asio::awaitable<bool> wait_for_chunks(const loopback::RequestTap* tap, std::uint32_t n) {
  auto ex = co_await asio::this_coro::executor;
  while (tap->chunks() < n) {
    asio::steady_timer timer(ex, std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST_F(SendItemsLoopbackTest, RestartedReceiverResumesWithoutResendingCompletedChunks) {
  // 320 chunks of 64 KiB; the receiver records its progress every 100 chunks.
  constexpr std::uint32_t kChunk = 65536;
  constexpr std::uint32_t kTotal = 320;
  constexpr std::uint32_t kStopAfter = 250;
  const std::uint64_t size = std::uint64_t{kChunk} * kTotal - 1000;
  const fs::path file = src() / "resume.bin";
  loopback::write_random_file(file, size, 6);
  const cloud::TransferTask t = task("resume-1", "resume.bin", size);
  std::vector<SendItem> items{item(file, "resume.bin")};

  // The receiver goes away after 250 chunks: the first send fails there.
  pair_->tap()->stop_forwarding_chunks_after(kStopAfter);
  std::optional<Result<void>> first;
  auto backend = pair_->backend(t, tuning_with_chunk(kChunk));
  asio::co_spawn(
      pair_->io(), send_items(items, t, backend, SendOptions{}),
      [&first](std::exception_ptr e, Result<void> r) {
        first.emplace(e ? Result<void>(Error(Errc::kInternal, "send threw")) : std::move(r));
      });
  pair_->run(wait_for_chunks(pair_->tap().get(), kStopAfter));
  pair_->stop_receiving();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!first && std::chrono::steady_clock::now() < deadline) {
    pair_->io().run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(first) << "the interrupted send never ended";
  ASSERT_FALSE(*first);
  // The stream's failure reaches the caller as text (the closed connection, or the receiver's
  // refusal when its answer got out before the node stopped).
  EXPECT_FALSE(first->error().message.empty());
  EXPECT_FALSE(fs::exists(inbox() / "resume.bin"));

  // Same identity, same share: the second send resumes at the receiver's recorded progress.
  ASSERT_TRUE(pair_->restart_receiving());
  ASSERT_TRUE(send(items, t, kChunk));
  const std::uint32_t resent = pair_->tap()->chunks();
  EXPECT_GT(resent, 0u);
  EXPECT_LE(resent, kTotal - 200) << "chunks below the recorded progress were sent again";
  EXPECT_EQ(file_checksum(inbox() / "resume.bin"), file_checksum(file));
}

TEST_F(SendItemsLoopbackTest, OversizedManifestIsRefusedBeforeAnythingIsSent) {
  // 2,000 entries with paths of about 1,000 bytes: a manifest of about 2 MB.
  std::vector<SendItem> items;
  std::vector<BundleEntry> entries;
  const std::string long_dir(240, 'x');
  for (int i = 0; i < 2000; ++i) {
    std::string rel = "deep";
    for (int level = 0; level < 4; ++level) rel += "/" + long_dir;
    rel += "/file" + std::to_string(i) + ".txt";
    items.push_back(SendItem{src() / rel, rel, 10});
    entries.push_back(BundleEntry{rel, 10});
  }
  const std::size_t length = write_bundle_entries(entries).size();
  ASSERT_GT(length, 1945600u);

  Result<void> r = send(items, task("manifest-1", "deep", 20000, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "manifest too large for Tunnel Initiate: " + std::to_string(length) +
                " bytes exceeds the safe 1945600 byte limit; use Shuttle for this folder or "
                "shorten path names");
  EXPECT_EQ(tap().initiates(), 0u);
  EXPECT_EQ(tap().initiates_with_data(), 0u);
}

// ---- a full destination disk ----
//
// The share is a 16 MiB tmpfs. Mounting needs a mount namespace of its own, so the test runs
// itself again under "unshare -rm" (a user and mount namespace: the mount vanishes with the
// child) and reads the child's result; where that is not possible the test is skipped.

constexpr char kDiskFullChild[] = "TARNBECK_DISK_FULL_CHILD";
constexpr char kDiskFullTest[] = "SendItemsDiskFullTest.FullDestinationFailsAsDiskFull";

TEST(SendItemsDiskFullTest, FullDestinationFailsAsDiskFull) {
  if (std::getenv(kDiskFullChild) == nullptr) {
    testkit::rerun_in_private_mount_namespace(kDiskFullChild, kDiskFullTest);
    return;
  }

  testkit::TempDir dir;
  const fs::path share = dir.path() / "share";
  fs::create_directories(share);
  const std::string mount = "mount -t tmpfs -o size=16m tmpfs '" + share.string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << mount;

  constexpr std::uint64_t kSize = 20 * kMiB;
  const fs::path file = dir.path() / "src" / "big.bin";
  loopback::write_random_file(file, kSize, 7);
  Result<void> r(Error(Errc::kInternal, "not run"));
  {
    LoopbackPair pair(share);
    ASSERT_TRUE(pair.start());
    const cloud::TransferTask t = pair.task("full-1", "big.bin", kSize, false);
    auto backend = pair.backend(t, tuning_with_chunk(kP2pDefaultChunkSize));
    std::vector<SendItem> items{SendItem{file, "big.bin", kSize}};
    r = pair.run(send_items(items, t, backend, SendOptions{}));
    EXPECT_EQ(pair.tap()->chunks(), 0u);
  }
  ASSERT_FALSE(r);
  // 20 MiB plus the 256 MiB reserve and room for the progress sidecar (its record twice: the
  // old one and its replacement), against what the 16 MiB volume has.
  const std::string& message = r.error().message;
  const std::string prefix =
      "[disk_full] insufficient disk space for " + (share / "inbox").string() + ": need ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  const std::uint64_t need = std::stoull(message.substr(prefix.size()));
  EXPECT_GT(need, kSize + 268435456) << message;
  EXPECT_LT(need, kSize + 268435456 + 4096) << message;
  EXPECT_NE(message.find(" bytes free, have "), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(" bytes free")) << message;
  // Nothing was written into the share.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(share / "inbox") || fs::is_empty(share / "inbox", ec));
  const int unmounted = std::system(("umount '" + share.string() + "'").c_str());
  (void)unmounted;
}

}  // namespace
}  // namespace tarnbeck::transfer
