#include "core/sharelink/legacy_chunks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/test_support.h"
#include "core/sharelink/share_path.h"

namespace tarnbeck::sharelink {
namespace {

using signaling::PresignedUrlEntry;

std::vector<PresignedUrlEntry> keyed(std::initializer_list<const char*> keys) {
  std::vector<PresignedUrlEntry> out;
  for (const char* k : keys) out.push_back({k, std::string("https://b.example/") + k});
  return out;
}

// A file of 2500 bytes in chunks of 1000 has chunks 0, 1 and 2.
TEST(LegacyChunkPlanTest, TakesExactlyTheChunksOfTheFileInOrder) {
  auto plan =
      legacy_chunk_plan(keyed({"_chunks/2", "archive.zip", "_chunks/+1", "_chunks/0"}), 2500, 1000);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0], (LegacyChunk{0, "https://b.example/_chunks/0"}));
  EXPECT_EQ((*plan)[1], (LegacyChunk{1, "https://b.example/_chunks/+1"}));
  EXPECT_EQ((*plan)[2], (LegacyChunk{2, "https://b.example/_chunks/2"}));

  auto empty = legacy_chunk_plan(keyed({"_chunks/0"}), 0, 1000);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->size(), 1u);
}

TEST(LegacyChunkPlanTest, RefusesListsThatAreNotExactlyTheChunks) {
  struct Case {
    std::vector<PresignedUrlEntry> urls;
    std::uint64_t file_size;
    std::uint64_t chunk_size;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Keys that used to count as chunk 0 while the real chunk 0 is missing.
      {keyed({"_chunks/x", "_chunks/1", "_chunks/2"}), 2500, 1000, "key _chunks/x names no chunk"},
      {keyed({"_chunks/", "_chunks/1", "_chunks/2"}), 2500, 1000, "key _chunks/ names no chunk"},
      {keyed({"_chunks/-1", "_chunks/1", "_chunks/2"}), 2500, 1000,
       "key _chunks/-1 names no chunk"},
      {keyed({"_chunks/18446744073709551616", "_chunks/1", "_chunks/2"}), 2500, 1000,
       "key _chunks/18446744073709551616 names no chunk"},
      // A chunk without its URL: the upload would complete with a hole.
      {keyed({"_chunks/0", "_chunks/2"}), 2500, 1000, "2 chunk URLs for the 3 chunks of the file"},
      {{{"_chunks/0", "u0"}, {"_chunks/1", ""}, {"_chunks/2", "u2"}},
       2500,
       1000,
       "key _chunks/1 has no URL"},
      {{}, 2500, 1000, "0 chunk URLs for the 3 chunks of the file"},
      // Twice the same chunk, or a chunk past the end.
      {keyed({"_chunks/0", "_chunks/00", "_chunks/2"}), 2500, 1000, "chunk 0 is named twice"},
      {keyed({"_chunks/0", "_chunks/1", "_chunks/3"}), 2500, 1000,
       "key _chunks/3 lies beyond the 3 chunks of the file"},
      {keyed({"_chunks/0", "_chunks/1", "_chunks/2", "_chunks/3"}), 2500, 1000,
       "4 chunk URLs for the 3 chunks of the file"},
      // A count that would size memory by the task's word alone is refused by the comparison.
      {keyed({"_chunks/0"}), UINT64_MAX, 1,
       "1 chunk URLs for the 18446744073709551615 chunks "
       "of the file"},
      {keyed({"_chunks/0"}), 10, 0, "chunk size 0 for a non-empty file"},
  };
  for (const auto& c : cases) {
    auto plan = legacy_chunk_plan(c.urls, c.file_size, c.chunk_size);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error(), "Invalid chunk URL list: " + c.error);
  }
}

// A sender whose queue throws instead of answering.
class ThrowingSender : public signaling::SignalingSender {
 public:
  boost::asio::awaitable<Result<void>> send_message(signaling::SignalingMessage) override {
    throw std::runtime_error("queue gone");
    co_return ok();
  }
};

// A sender that takes every message.
class QuietSender : public signaling::SignalingSender {
 public:
  boost::asio::awaitable<Result<void>> send_message(signaling::SignalingMessage) override {
    co_return ok();
  }
};

class LegacyChunkStandInTest : public cloud::testing::StandInTest {
 protected:
  // Uploads |content| as a task of |file_size| bytes in chunks of 1000 bytes through |sender|
  // and gives what the upload ended with (none: it did not end in time).
  std::optional<std::optional<UploadError>> run_upload(
      std::shared_ptr<signaling::SignalingSender> sender, const std::string& content,
      std::uint64_t file_size) {
    // Made first, so it outlives the clients below: a progress report still under way when the
    // upload has ended completes (cancelled) into a live context when they go.
    boost::asio::io_context io;
    testkit::TempDir dir;
    std::ofstream(dir / "file.bin") << content;
    auto ctx = std::make_shared<const ShareLinkUploadContext>(ShareLinkUploadContext{
        .api = cloud::new_api_client(cloud().base_url()),
        .signaling = std::move(sender),
        .transfer_client = *cloud::HttpClient::create({}),
        .pending_dir = dir / "pending",
        .pool = std::make_shared<BlockingPool>(2, 16),
        .gate = tasks::EpkGateState(),
    });
    signaling::ShareLinkUploadRequest request;
    request.staging_id = "stage-legacy";
    request.path = "file.bin";
    request.chunk_size = 1000;
    request.file_size = file_size;
    for (std::uint64_t n = 0; n * 1000 < file_size; ++n) {
      auto url = cloud().presign("PUT", "legacy/" + std::to_string(n), std::chrono::seconds(600));
      EXPECT_TRUE(url);
      if (!url) return std::nullopt;
      request.urls.push_back({"_chunks/" + std::to_string(n), *url});
    }
    auto opened =
        open_share_file(dir.path().string(), std::filesystem::canonical(dir / "file.bin"));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return std::nullopt;
    auto file = std::make_shared<platform::ConfinedFile>(std::move(*opened));

    const config::ProgressHandle clock{std::make_shared<std::atomic<std::uint64_t>>(0),
                                       std::chrono::steady_clock::now()};
    std::optional<std::optional<UploadError>> outcome;
    boost::asio::co_spawn(
        io, upload_legacy_chunks(ctx, std::move(request), file, clock),
        [&](std::exception_ptr, std::optional<UploadError> value) { outcome = std::move(value); });
    for (int i = 0; i < 3000 && !outcome; ++i) io.run_for(std::chrono::milliseconds(10));
    // The upload may end with chunks or a progress report still under way; they complete into
    // this context before it goes, as the clients they hold may outlive it.
    for (int i = 0; i < 3000 && !io.stopped(); ++i) io.run_for(std::chrono::milliseconds(10));
    return outcome;
  }
};

// A chunk task that fails outside its own error paths (here its progress message throws once the
// chunk is stored) ends the upload with "Task panicked: {}"; the upload does not wait for it.
TEST_F(LegacyChunkStandInTest, AChunkTaskThatThrowsEndsTheUpload) {
  auto outcome = run_upload(std::make_shared<ThrowingSender>(), std::string(2500, 'x'), 2500);
  ASSERT_TRUE(outcome) << "the upload waits for a chunk task that has ended";
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, retryable_error("Task panicked: queue gone"));
}

// A file shorter than the task says ends at the chunk that runs past its end, with the I/O
// layer's end-of-file text (the one a part of a file gives, too); a later attempt may find it
// whole again.
TEST_F(LegacyChunkStandInTest, AFileThatEndsEarlyFailsAtItsShortChunk) {
  auto outcome = run_upload(std::make_shared<QuietSender>(), std::string(2000, 'x'), 2500);
  ASSERT_TRUE(outcome) << "the upload did not end";
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->message, "Failed to read chunk 2: failed to fill whole buffer");
  EXPECT_TRUE((*outcome)->retryable);

  auto whole = run_upload(std::make_shared<QuietSender>(), std::string(2500, 'x'), 2500);
  ASSERT_TRUE(whole) << "the upload did not end";
  EXPECT_FALSE(*whole) << (*whole)->message;
}

}  // namespace
}  // namespace tarnbeck::sharelink
