/*
 * Exercises the default operation bodies of TransferBackend and the sharing behaviour of
 * SharedBytes. A minimal backend fills in the pure virtual operations with fixed answers, and
 * run_sync drives each coroutine to its result on the calling thread's behalf. The defaults fall
 * into two groups: those that refuse with a fixed text and those that succeed without doing
 * anything. One test adds a real feeder thread, because closing the bulk queue matters only to a
 * producer that is waiting on it.
 */
#include "core/transfer/backends/transfer_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/run_sync.h"

namespace tarnbeck::transfer {
namespace {

using testkit::run_sync;

// A backend that supplies only the operations without an interface body, so every default is
// what answers.
class BareBackend : public TransferBackend {
 public:
  // Parameters stay unnamed because the answers are fixed; 0 means starting from the first chunk.
  boost::asio::awaitable<Result<std::uint32_t>> initiate(TransferDescriptor) override {
    co_return 0u;
  }
  boost::asio::awaitable<ChunkResult<void>> send_chunk(std::string, std::uint32_t, SharedBytes,
                                                       std::string) override {
    co_return chunk_ok();
  }
  // Hands the caller's checksum back as the final one, as send_single does too.
  boost::asio::awaitable<Result<std::string>> complete(std::string, std::string c) override {
    co_return c;
  }
  boost::asio::awaitable<Result<std::string>> send_single(TransferDescriptor, SharedBytes,
                                                          std::string c) override {
    co_return c;
  }
  bool zstd_chunks_enabled() const override { return false; }
  bool has_sealing_key() const override { return false; }
  std::vector<ChunkRange> completed_ranges() const override { return {}; }
  // DataChannelSender is only declared here, and a null shared_ptr needs no complete type.
  std::shared_ptr<DataChannelSender> take_data_channel() override { return nullptr; }
  std::optional<ChunkKey> chunk_key() const override { return std::nullopt; }
  std::optional<NegotiatedParams> negotiated_params() const override { return std::nullopt; }
  bool supports_streaming_bulk() const override { return false; }
  bool supports_direct_pack() const override { return false; }
  std::string_view final_status() const override { return "ready"; }
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t r) const override { return r; }
  std::uint32_t default_chunk_size() const override { return 1; }
  bool is_relay() const override { return true; }
  bool streams_sealed() const override { return false; }
  std::string_view name() const override { return "bare"; }
};

TEST(TransferBackendDefaults, RefusingBodiesAnswerWithTheirTexts) {
  auto backend = std::make_shared<BareBackend>();

  // tx stays in scope although unused, so the refusal is tested with the sending end still alive.
  auto [tx, rx] = make_blocking_queue<protocols::BulkChunk>(1);
  auto bulk = run_sync(backend->send_bulk("t", 3, std::move(rx)));
  ASSERT_FALSE(bulk);
  EXPECT_EQ(bulk.error().message, "Bulk send not supported by this backend");

  // Zero, one and the largest 32-bit count show that the refusal does not depend on the number of
  // chunks.
  for (std::uint32_t chunks : {0u, 1u, 4294967295u}) {
    auto pack = run_sync(backend->enable_direct_pack("t", chunks));
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().message, "Direct-pack is not supported by this backend");
  }

  // The two pieces add up to the 30 bytes passed as chunk size and plaintext length, so the
  // request is consistent and the refusal comes from the default body alone.
  std::vector<FileSegment> segments{{"/a", 0, 10}, {"/b", 0, 20}};
  auto streaming = run_sync(backend->send_streaming("t", 0, 30, std::move(segments), 30));
  ASSERT_FALSE(streaming.has_value());
  // ChunkError's equality covers the retry flag as well as the text, so a retryable error with the
  // same words would fail here.
  EXPECT_EQ(streaming.error(),
            ChunkError::permanent("Streaming send not supported by this backend"));
  EXPECT_TRUE(streaming.error().is_permanent());
}

TEST(TransferBackendDefaults, RefusedBulkSendClosesTheQueueSoAWaitingFeederStops) {
  auto backend = std::make_shared<BareBackend>();
  auto [tx, rx] = make_blocking_queue<protocols::BulkChunk>(1);
  // The one slot is full, so the feeder's put waits until the queue closes.
  ASSERT_TRUE(tx.put(protocols::BulkChunk{0, Bytes{1}, std::string(64, '0'), false, nullptr}));
  // Starts as true so that a false at the end can only have come from the second put.
  std::atomic<bool> second{true};
  // The thread takes over the sending end but holds the flag by reference, so it must be joined
  // before the flag goes out of scope.
  std::thread feeder([&second, tx = std::move(tx)]() mutable {
    second = tx.put(protocols::BulkChunk{1, Bytes{2}, std::string(64, '0'), false, nullptr});
  });
  // The outcome does not depend on timing: a put already waiting is woken by the close, and one
  // that starts later finds the queue closed.
  auto bulk = run_sync(backend->send_bulk("t", 2, std::move(rx)));
  // Nothing takes the first chunk, so the feeder can finish only because the queue closed. Joining
  // also makes its result final before the check below.
  feeder.join();
  EXPECT_FALSE(bulk);
  EXPECT_FALSE(second);
}

TEST(TransferBackendDefaults, PreparationAndManifestBodiesSucceedDoingNothing) {
  auto backend = std::make_shared<BareBackend>();
  auto urls = run_sync(backend->prepare_chunk_urls("t", {0, 1, 2}));
  EXPECT_TRUE(urls.has_value());
  auto early = run_sync(backend->upload_early_manifest("t", "[]", 10, 1, 10));
  EXPECT_TRUE(early);
  auto manifest = run_sync(backend->upload_manifest("t", "[]", 10, 1, 10, std::string(64, 'a')));
  EXPECT_TRUE(manifest);
  // Zero totals and an absent checksum are accepted as well, since the default body looks at none
  // of its arguments.
  auto unnamed = run_sync(backend->upload_manifest("t", "[]", 0, 0, 0, std::nullopt));
  EXPECT_TRUE(unnamed);
}

TEST(SharedBytes, CopiesShareOneBufferAndOutliveTheOriginal) {
  SharedBytes copy;
  {
    SharedBytes original(Bytes{1, 2, 3});
    // The assignment shares ownership, and the inner scope then destroys the original, so the read
    // after it relies on the copy alone keeping the bytes alive.
    copy = original;
    // Equal pointers prove that the bytes were shared, not duplicated.
    EXPECT_EQ(copy.data(), original.data());
  }
  EXPECT_EQ(copy.to_vector(), (Bytes{1, 2, 3}));

  ChunkBuffer buffer(16);
  // Capacity and length differ on purpose: the view must report the 4 bytes in use, not the 16
  // reserved.
  buffer.resize(4);
  buffer.data()[3] = 9;
  // The buffer is moved into shared storage before the view is taken, so the view refers to the
  // moved-to object and not to this local.
  SharedBytes chunk(std::move(buffer));
  ASSERT_EQ(chunk.size(), 4u);
  EXPECT_EQ(chunk.bytes()[3], 9);
  EXPECT_TRUE(SharedBytes().empty());
}

}  // namespace
}  // namespace tarnbeck::transfer
