#include "core/transfer/receiver/io/chunk_io.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "core/base/blake3_hasher.h"
#include "core/crypto/sealing.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/test_support.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

using testing::as_bytes;
using testing::make_state;
using testing::pattern;

Bytes chunk_of(const std::string& data, std::uint32_t index, std::uint32_t chunk) {
  std::size_t start = static_cast<std::size_t>(index) * chunk;
  std::size_t len = std::min<std::size_t>(chunk, data.size() - start);
  return as_bytes(std::string_view(data).substr(start, len));
}

// Chunk |index| of |data| as a sender puts it on the wire: sealed with |key| where there is one.
Bytes wire_payload(const std::string& data, std::uint32_t index, std::uint32_t chunk,
                   const std::optional<crypto::Key32>& key) {
  Bytes p = chunk_of(data, index, chunk);
  return key ? *crypto::seal(*key, p) : p;
}

Bytes zstd_compress(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  out.resize(n);
  return out;
}

TEST(ChunkIo, OutOfOrderChunksGiveTheSourceFile) {
  testkit::TempDir dir;
  const std::string source = pattern(10 * 1000 + 17);  // last chunk shorter than the others
  testing::write_text(dir / "source.bin", source);
  auto state = make_state(dir.path(), source.size(), 1000);
  ASSERT_EQ(state->total_chunks, 11u);

  std::vector<std::uint32_t> order(state->total_chunks);
  std::iota(order.begin(), order.end(), 0);
  std::reverse(order.begin(), order.end());
  std::swap(order[2], order[7]);
  for (std::uint32_t i : order) {
    Result<bool> fresh = apply_chunk_job(*state, i, chunk_of(source, i, 1000), false);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_TRUE(*fresh);
  }
  EXPECT_EQ(state->received_count.load(), 11u);
  EXPECT_EQ(received_bytes(*state), source.size());
  EXPECT_EQ(first_missing_chunk(*state), 11u);

  Result<std::string> digest = compute_final_checksum(*state);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, testing::b3sum(dir / "source.bin"));
  EXPECT_EQ(testing::b3sum(state->temp_path), testing::b3sum(dir / "source.bin"));
}

TEST(ChunkIo, ReverseOrderHashesNothingUntilChunkZeroThenTheWholeRun) {
  testkit::TempDir dir;
  const std::string source = pattern(4000);
  auto state = make_state(dir.path(), source.size(), 1000);
  for (std::uint32_t i : {3u, 2u, 1u})
    ASSERT_TRUE(apply_chunk_job(*state, i, chunk_of(source, i, 1000), false));
  {
    std::lock_guard lock(state->frontier.mu);
    EXPECT_EQ(state->frontier.value.hashed, 0u);
  }
  ASSERT_TRUE(apply_chunk_job(*state, 0, chunk_of(source, 0, 1000), false));
  {
    std::lock_guard lock(state->frontier.mu);
    EXPECT_EQ(state->frontier.value.hashed, 4000u);
  }
  Result<std::string> digest = compute_final_checksum(*state);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, blake3_hex(blake3(source)));
}

TEST(ChunkIo, RepeatedChunkIsNotRecordedTwiceAndCannotChangeHashedBytes) {
  testkit::TempDir dir;
  const std::string source = pattern(3000);
  auto state = make_state(dir.path(), source.size(), 1000);
  ASSERT_TRUE(*apply_chunk_job(*state, 0, chunk_of(source, 0, 1000), false));
  const std::uint64_t bytes = received_bytes(*state);

  // A second copy with other bytes: not recorded, and the file keeps the first copy.
  Result<bool> again = apply_chunk_job(*state, 0, as_bytes(std::string(1000, 'X')), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(mark_chunk_received(*state, 0, 1000));
  EXPECT_EQ(state->received_count.load(), 1u);
  EXPECT_EQ(received_bytes(*state), bytes);

  ASSERT_TRUE(apply_chunk_job(*state, 1, chunk_of(source, 1, 1000), false));
  ASSERT_TRUE(apply_chunk_job(*state, 2, chunk_of(source, 2, 1000), false));
  EXPECT_EQ(testing::read_text(state->temp_path), source);
  EXPECT_EQ(*compute_final_checksum(*state), blake3_hex(blake3(source)));
}

TEST(ChunkIo, ChunkLongerThanItsRangeIsRefusedAndWritesNothing) {
  testkit::TempDir dir;
  const std::string source = pattern(2500);
  auto state = make_state(dir.path(), source.size(), 1000);
  ASSERT_TRUE(apply_chunk_job(*state, 1, chunk_of(source, 1, 1000), false));
  // Chunk 0 with 1500 bytes would spill into the recorded chunk 1.
  Result<bool> spill = apply_chunk_job(*state, 0, as_bytes(pattern(1500, 9)), false);
  ASSERT_FALSE(spill);
  EXPECT_EQ(spill.error().message, "Chunk 0 is 1500 bytes, more than its 1000 byte range");
  // The last chunk's range ends at the file size.
  Result<bool> last = apply_chunk_job(*state, 2, as_bytes(pattern(501, 9)), false);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "Chunk 2 is 501 bytes, more than its 500 byte range");
  EXPECT_EQ(state->received[0].load(), kChunkMissing);
  EXPECT_EQ(testing::read_text(state->temp_path).substr(1000, 1000), source.substr(1000, 1000));
}

TEST(ChunkIo, ConcurrentCopiesOfOneChunkRecordItOnce) {
  testkit::TempDir dir;
  const std::string source = pattern(64 * 1024);
  auto state = make_state(dir.path(), source.size(), 64 * 1024);
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Result<bool> r = apply_chunk_job(*state, 0, chunk_of(source, 0, 64 * 1024), false);
      if (r && *r) ++fresh;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(state->received_count.load(), 1u);
  EXPECT_EQ(state->bytes_done.load(), source.size());
}

TEST(ChunkIo, SealedAndCompressedChunksAreOpenedBeforeWriting) {
  testkit::TempDir dir;
  const std::string source = pattern(2048);
  auto state = make_state(dir.path(), source.size(), 1024);
  crypto::Key32 key{};
  key.fill(7);
  state->transfer_key = key;

  Bytes zipped = zstd_compress(chunk_of(source, 0, 1024));
  Result<Bytes> sealed0 = crypto::seal(key, zipped);
  ASSERT_TRUE(sealed0);
  ASSERT_TRUE(*apply_chunk_job(*state, 0, *sealed0, true));
  Result<Bytes> sealed1 = crypto::seal(key, chunk_of(source, 1, 1024));
  ASSERT_TRUE(sealed1);
  ASSERT_TRUE(*apply_chunk_job(*state, 1, *sealed1, false));
  EXPECT_EQ(testing::read_text(state->temp_path), source);

  // A payload not sealed with the transfer key is refused before anything is written.
  auto fresh = make_state(dir.path(), source.size(), 1024, "t-2");
  fresh->transfer_key = key;
  Result<bool> plain = apply_chunk_job(*fresh, 0, chunk_of(source, 0, 1024), false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message.starts_with("Decryption failed: ")) << plain.error().message;
  EXPECT_EQ(fresh->received[0].load(), kChunkMissing);
}

TEST(ChunkIo, BadCompressedPayloadIsRefused) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 100, 100);
  Result<bool> r = apply_chunk_job(*state, 0, as_bytes("not zstd at all"), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Decompression failed: zstd decompression failed: "))
      << r.error().message;
}

TEST(ChunkIo, WithoutTempFileWritesFail) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 100, 100);
  state->temp_file.reset();
  Result<void> w = write_chunk_at(*state, 0, as_bytes("abc"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "File handle not available");
  // A failed write leaves the chunk missing, so it can be sent again.
  Result<bool> job = apply_chunk_job(*state, 0, as_bytes("abc"), false);
  ASSERT_FALSE(job);
  EXPECT_EQ(state->received[0].load(), kChunkMissing);
  EXPECT_EQ(state->received_count.load(), 0u);
}

TEST(ChunkIo, ZeroSizeFileIsVerifiedByAFullRead) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 0, 1024);
  ASSERT_TRUE(apply_chunk_job(*state, 0, Bytes{}, false));
  {
    std::lock_guard lock(state->frontier.mu);
    EXPECT_FALSE(state->frontier.value.hasher.has_value());
  }
  EXPECT_EQ(*compute_final_checksum(*state), blake3_hex(blake3("")));
}

TEST(ChunkIo, FrontierRestartsAfterReadFailure) {
  testkit::TempDir dir;
  const std::string source = pattern(3000);
  auto state = make_state(dir.path(), source.size(), 1000);
  ASSERT_TRUE(apply_chunk_job(*state, 0, chunk_of(source, 0, 1000), false));
  // Swap in a handle opened on a file of the wrong size: the next read at offset 1000 meets EOF.
  testing::write_text(dir / "short.bin", source.substr(0, 1000));
  auto good = state->temp_file.load();
  state->temp_file.store(std::make_shared<platform::PositionedFile>(
      std::move(platform::PositionedFile::open(dir / "short.bin",
                                               platform::PositionedFile::Mode::kReadWrite))
          .value()));
  // Record chunk 1 by hand (as if written), so the frontier tries to read it.
  state->received[1].store(kChunkRecorded);
  advance_frontier_hash(*state, true);
  {
    std::lock_guard lock(state->frontier.mu);
    EXPECT_FALSE(state->frontier.value.hasher.has_value());
    EXPECT_EQ(state->frontier.value.hashed, 0u);
  }
  state->temp_file.store(good);
  state->received[1].store(kChunkMissing);
  ASSERT_TRUE(apply_chunk_job(*state, 1, chunk_of(source, 1, 1000), false));
  ASSERT_TRUE(apply_chunk_job(*state, 2, chunk_of(source, 2, 1000), false));
  {
    std::lock_guard lock(state->frontier.mu);
    EXPECT_EQ(state->frontier.value.hashed, 3000u);
  }
  EXPECT_EQ(*compute_final_checksum(*state), blake3_hex(blake3(source)));
}

TEST(ChunkIo, DirectPackNeverTouchesTheFrontier) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 1000, 1000);
  state->direct_pack = true;
  ASSERT_TRUE(mark_chunk_received(*state, 0, 1000));
  advance_frontier_hash(*state, true);
  std::lock_guard lock(state->frontier.mu);
  EXPECT_FALSE(state->frontier.value.hasher.has_value());
}

TEST(ChunkIo, ProgressRecordsAndElapsedTime) {
  testkit::TempDir dir;
  const std::string source = pattern(3000);
  auto state = make_state(dir.path(), source.size(), 1000);
  EXPECT_FALSE(receive_progress_update(*state, false));
  EXPECT_FALSE(receive_elapsed_ms(*state));

  ASSERT_TRUE(apply_chunk_job(*state, 0, chunk_of(source, 0, 1000), false));
  EXPECT_TRUE(receive_elapsed_ms(*state));
  std::optional<cloud::KvBody> first = receive_progress_update(*state, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "transferring");
  EXPECT_EQ(first->bytes_transferred, 1000u);
  EXPECT_EQ(first->completed_chunks, 1u);
  EXPECT_EQ(first->total_chunks, 3u);
  // Nothing moved and the first speed was 0: no further record until bytes move.
  EXPECT_FALSE(receive_progress_update(*state, false));
  EXPECT_FALSE(receive_progress_update(*state, true));

  state->resumed = true;
  EXPECT_FALSE(receive_elapsed_ms(*state));
}

// A repeated Initiate marks a live transfer resumed while the progress ticker and chunk jobs
// read the flag on other threads (a data race that ThreadSanitizer reports when the flag is a
// plain bool).
TEST(ChunkIo, ResumedFlagIsSetWhileOtherThreadsReadTheElapsedTime) {
  testkit::TempDir dir;
  const std::string source = pattern(3000);
  auto state = make_state(dir.path(), source.size(), 1000);
  ASSERT_TRUE(apply_chunk_job(*state, 0, chunk_of(source, 0, 1000), false));
  std::atomic<bool> seen_resumed{false};
  std::thread reader([&] {
    while (receive_elapsed_ms(*state)) {
    }
    seen_resumed.store(true);
  });
  std::thread initiate([&] { state->resumed.store(true); });
  initiate.join();
  reader.join();
  EXPECT_TRUE(seen_resumed.load());
  EXPECT_FALSE(receive_elapsed_ms(*state));
}

TEST(ChunkIo, WrongFinalChecksumRemovesTempAndSidecarAndKeepsTheOlderFile) {
  testkit::TempDir dir;
  const std::string source = pattern(2500);
  auto state = make_state(dir.path(), source.size(), 1000);
  testing::write_text(state->final_path, "the older version");
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(apply_chunk_job(*state, i, chunk_of(source, i, 1000), false));
  }
  ASSERT_TRUE(save_transfer_progress(*state));
  Result<std::string> digest = compute_final_checksum(*state);
  ASSERT_TRUE(digest);
  ASSERT_NE(*digest, std::string(64, 'f'));  // the sender's (wrong) checksum
  state->temp_file.reset();
  cleanup_failed_verification(*state, "Final checksum mismatch");
  EXPECT_FALSE(std::filesystem::exists(state->temp_path));
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));
  EXPECT_EQ(testing::read_text(state->final_path), "the older version");
}

TEST(ChunkAccounting, NoteChunkBytesCapsAndNeverShrinks) {
  testkit::TempDir dir;
  constexpr std::uint32_t kMiB = 1 << 20;
  auto state = make_state(dir.path(), 10ull * kMiB + 1, 4 * kMiB);
  ASSERT_EQ(state->total_chunks, 3u);
  note_chunk_bytes(*state, 1, 5ull * kMiB);
  note_chunk_bytes(*state, 2, 3ull * kMiB);
  note_chunk_bytes(*state, 0, 3ull * kMiB);
  note_chunk_bytes(*state, 0, 1ull * kMiB);
  note_chunk_bytes(*state, 3, 1);  // beyond the chunks: only the activity stamp
  {
    std::lock_guard lock(state->partial_bytes.mu);
    auto& m = state->partial_bytes.value;
    EXPECT_EQ(m.at(1), 4ull * kMiB);
    EXPECT_EQ(m.at(2), 2ull * kMiB + 1);
    EXPECT_EQ(m.at(0), 3ull * kMiB);
    EXPECT_EQ(m.count(3), 0u);
  }
  EXPECT_EQ(received_bytes(*state), 9ull * kMiB + 1);
  ASSERT_TRUE(mark_chunk_received(*state, 0, 4 * kMiB));
  note_chunk_bytes(*state, 0, 1);  // recorded chunk: no new entry
  std::lock_guard lock(state->partial_bytes.mu);
  EXPECT_EQ(state->partial_bytes.value.count(0), 0u);
}

TEST(ChunkAccounting, SmallRules) {
  EXPECT_EQ(chunk_count_for(0, 5, 4 << 20), 1u);
  EXPECT_EQ(chunk_count_for(10, 0, 4), 0u);
  EXPECT_EQ(chunk_count_for(10, 3, 0), 10u);
  EXPECT_EQ(chunk_count_for((4 << 20) + 1, 2, 1 << 20), 5u);

  EXPECT_TRUE(is_sync_transfer_id("sync-A1"));
  EXPECT_FALSE(is_sync_transfer_id("sync"));
  EXPECT_FALSE(is_sync_transfer_id("Sync-A1"));

  EXPECT_EQ(sanitize_id64(""), "");
  EXPECT_EQ(sanitize_id64("ab/c"), "ab_c");
  EXPECT_EQ(sanitize_id64("a\xC3\xA9 b-9"), "a__b-9");  // é and space: one "_" each
  EXPECT_EQ(sanitize_id64(std::string(70, 'x')), std::string(64, 'x'));

  TempPaths p = temp_paths_for("/d", "ab-c9", "report.pdf");
  EXPECT_EQ(p.temp, "/d/.ab-c9.report.pdf.tmp");
  EXPECT_EQ(p.sidecar, "/d/.ab-c9.report.pdf.progress");
  const std::string encoded = transfer_file_id("ab/c");
  EXPECT_EQ(temp_paths_for("/d", "ab/c", "report.pdf").temp,
            std::filesystem::path("/d/." + encoded + ".report.pdf.tmp"));

  auto a = unique_temp_path("/d", "f.txt");
  auto b = unique_temp_path("/d", "f.txt");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.string().size(), std::string("/d/.f.txt.12345678.tarnbeck-tmp").size());
  EXPECT_TRUE(a.string().starts_with("/d/.f.txt.") && a.string().ends_with(".tarnbeck-tmp"));
}

TEST(ChunkAccounting, TransferIdsNeverShareAFileName) {
  // Ids that one character mapping or a cut at 64 characters would merge.
  const std::vector<std::vector<std::string>> groups = {
      {"a.b", "a_b", "a b", "a/b",
       "a\xC3\xA9"
       "b",
       "a\xC3\xA8"
       "b"},
      {std::string(64, 'x'), std::string(65, 'x'), std::string(70, 'x'),
       std::string(64, 'x') + "."},
      {"", "_", "transfer"},
      {"t1", "t1.", ".t1", "t1_"},
  };
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  std::set<std::string> seen;
  for (const auto& group : groups) {
    for (const std::string& id : group) {
      const std::string name = transfer_file_id(id);
      SCOPED_TRACE(id);
      EXPECT_TRUE(seen.insert(name).second) << name << " given twice";
      EXPECT_FALSE(name.empty());
      EXPECT_LE(name.size(), 64u);
      EXPECT_TRUE(std::all_of(name.begin(), name.end(), allowed)) << name;
      EXPECT_EQ(transfer_file_id(id), name) << "not stable";
    }
  }
  // Plain ids keep their name, so partial files of such ids are found again as before.
  for (const char* plain : {"t1", "sync-4f2a-9", "A-z-0"})
    EXPECT_EQ(transfer_file_id(plain), plain);
  EXPECT_EQ(transfer_file_id(std::string(64, 'x')), std::string(64, 'x'));
}

TEST(ChunkAccounting, ProgressGate) {
  using std::chrono::milliseconds;
  SteadyTime t0{};
  std::optional<SteadyTime> last;
  EXPECT_TRUE(progress_due(last, t0));
  EXPECT_FALSE(progress_due(last, t0 + milliseconds(100)));
  EXPECT_TRUE(progress_due(last, t0 + milliseconds(250)));
  EXPECT_FALSE(progress_due(last, t0 + milliseconds(400)));
  EXPECT_TRUE(progress_due(last, t0 + milliseconds(500)));
}

TEST(ChunkAccounting, TouchSetsFirstDataOnce) {
  ReceiveFile state;
  touch_transfer_activity(state);
  auto first = state.first_data_at.get();
  ASSERT_TRUE(first);
  touch_transfer_activity(state);
  EXPECT_EQ(state.first_data_at.get(), first);
  EXPECT_EQ(state.last_activity_secs.load(), monotonic_now_secs());
}

// Writes |payload| through a streamed writer of chunk |index| in pieces of |piece| bytes and
// finishes it; the error of the first step that fails.
Result<bool> write_streamed(const std::shared_ptr<ReceiveFile>& state, std::uint32_t index,
                            Bytes payload, std::size_t piece) {
  auto writer = StreamedChunkWriter::claim(state, index, payload.size());
  if (!writer) return std::move(writer).error();
  if (!*writer) return false;
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::size_t n = std::min(piece, payload.size() - at);
    auto written = (*writer)->write(std::span<std::uint8_t>(payload).subspan(at, n));
    if (!written) return std::move(written).error();
  }
  return (*writer)->finish();
}

// Chunks written in pieces of every size from one byte, sealed or plain, give the source file:
// each is recorded only by finish, never while its pieces are still coming.
TEST(ChunkIo, StreamedChunksInPiecesOfEverySizeGiveTheSourceFile) {
  const crypto::Key32 key = [] {
    crypto::Key32 k;
    k.fill(9);
    return k;
  }();
  for (const bool sealed : {false, true}) {
    for (std::size_t piece : {1u, 2u, 3u, 11u, 12u, 13u, 16u, 17u, 999u, 1000u, 1028u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed" : "plain") << ", piece " << piece);
      testkit::TempDir dir;
      const std::string source = pattern(3 * 1000 + 17);
      testing::write_text(dir / "source.bin", source);
      std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), 1000);
      if (sealed) state->transfer_key = key;
      std::uint32_t finished = 0;
      for (std::uint32_t i : {2u, 0u, 3u, 1u}) {
        Bytes payload = chunk_of(source, i, 1000);
        if (sealed) payload = *crypto::seal(key, payload);
        auto writer = StreamedChunkWriter::claim(state, i, payload.size());
        ASSERT_TRUE(writer && *writer);
        for (std::size_t at = 0; at < payload.size(); at += piece) {
          const std::size_t n = std::min(piece, payload.size() - at);
          ASSERT_TRUE((*writer)->write(std::span<std::uint8_t>(payload).subspan(at, n)));
          EXPECT_EQ(state->received[i].load(), kChunkClaimed);
        }
        EXPECT_EQ(state->received_count.load(), finished);
        Result<bool> fresh = (*writer)->finish();
        ++finished;
        ASSERT_TRUE(fresh) << fresh.error().to_string();
        EXPECT_TRUE(*fresh);
        EXPECT_EQ(state->received[i].load(), kChunkRecorded);
      }
      EXPECT_EQ(state->received_count.load(), 4u);
      EXPECT_EQ(received_bytes(*state), source.size());
      Result<std::string> digest = compute_final_checksum(*state);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, testing::b3sum(dir / "source.bin"));
    }
  }
}

// A sealed chunk whose streamed bytes do not match its tag, one whose stream ends early, and
// one cut off (its writer dropped mid-chunk) are not recorded and leave the chunk free: the
// next good copy records it. A copy that finds the chunk claimed or recorded writes nothing.
TEST(ChunkIo, AStreamedChunkIsRecordedOnlyWhenWholeAndItsTagMatches) {
  crypto::Key32 key;
  key.fill(4);
  testkit::TempDir dir;
  const std::string source = pattern(2000);
  std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), 1000);
  state->transfer_key = key;
  const Bytes good = *crypto::seal(key, chunk_of(source, 1, 1000));
  struct Case {
    const char* what;
    std::size_t flip;  // byte to alter, or none
    std::size_t keep;  // bytes written before the writer is dropped or finished
    bool finish;
    std::string error;
  };
  const std::size_t none = SIZE_MAX;
  for (const Case& c : {
           Case{"ciphertext", 500, good.size(), true, "Decryption failed: Decryption failed"},
           Case{"nonce", 3, good.size(), true, "Decryption failed: Decryption failed"},
           Case{"tag", good.size() - 1, good.size(), true, "Decryption failed: Decryption failed"},
           Case{"short", none, good.size() - 5, true, "Chunk 1 is shorter than announced"},
           Case{"cut", none, 600, false, ""},
       }) {
    SCOPED_TRACE(c.what);
    Bytes payload = good;
    if (c.flip != none) payload[c.flip] ^= 0x20;
    {
      auto writer = StreamedChunkWriter::claim(state, 1, payload.size());
      ASSERT_TRUE(writer && *writer);
      ASSERT_TRUE((*writer)->write(std::span<std::uint8_t>(payload).first(c.keep)));
      // While held, another copy is dropped without writing.
      auto other = StreamedChunkWriter::claim(state, 1, payload.size());
      ASSERT_TRUE(other);
      EXPECT_FALSE(*other);
      if (c.finish) {
        Result<bool> done = (*writer)->finish();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.error);
      }
    }
    EXPECT_EQ(state->received[1].load(), kChunkMissing);
    EXPECT_EQ(state->received_count.load(), 0u);
  }
  Result<bool> fresh = write_streamed(state, 1, good, 333);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(state->received_count.load(), 1u);
  Result<bool> again = write_streamed(state, 1, good, 333);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // What is refused before anything is claimed.
  struct Refused {
    std::uint32_t index;
    std::size_t len;
    std::string error;
  };
  for (const Refused& r :
       {Refused{2, 100, "Invalid chunk index"},
        Refused{0, 27,
                "Decryption failed: Invalid data: Encrypted data too short (missing nonce "
                "or tag)"},
        Refused{0, 1029, "Chunk 0 is 1001 bytes, more than its 1000 byte range"}}) {
    auto writer = StreamedChunkWriter::claim(state, r.index, r.len);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message, r.error);
  }
  EXPECT_EQ(state->received[0].load(), kChunkMissing);
}

// The frontier hash as it stands: how far it reached and the digest of those bytes.
std::pair<std::uint64_t, std::string> frontier_now(ReceiveFile& state) {
  std::lock_guard lock(state.frontier.mu);
  const FrontierHash& f = state.frontier.value;
  if (!f.hasher) return {f.hashed, ""};
  return {f.hashed, blake3_hex(f.hasher->finalize())};
}

// A chunk that streams while the frontier stands at its start is hashed on from the frontier
// piece by piece (a chunk the frontier reaches mid-way catches up once on what it wrote before),
// and the frontier then takes that state: the digest equals the one of the bytes read back. A
// chunk failing its tag after its pieces were hashed leaves the frontier as it was.
TEST(ChunkIo, AFrontierHashedFromStreamedPiecesEqualsTheOneReadBack) {
  crypto::Key32 key;
  key.fill(6);
  const std::string source = pattern(4 * 1000 + 17);
  const auto prefix_digest = [&](std::size_t n) {
    return blake3_hex(blake3(std::string_view(source).substr(0, n)));
  };
  for (const bool sealed : {false, true}) {
    for (std::size_t piece : {1u, 7u, 333u, 1000u, 1028u}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed" : "plain") << ", piece " << piece);
      testkit::TempDir dir;
      std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), 1000);
      if (sealed) state->transfer_key = key;
      auto payload_of = [&](std::uint32_t i) {
        return wire_payload(source, i, 1000, sealed ? std::optional(key) : std::nullopt);
      };
      auto write_pieces = [&](StreamedChunkWriter& w, Bytes& payload, std::size_t from,
                              std::size_t to) {
        for (std::size_t at = from; at < to; at += piece) {
          const std::size_t n = std::min(piece, to - at);
          ASSERT_TRUE(w.write(std::span<std::uint8_t>(payload).subspan(at, n)));
        }
      };

      // Chunk 1 starts before the frontier reaches it: nothing is hashed on for it yet.
      Bytes one = payload_of(1);
      auto second = StreamedChunkWriter::claim(state, 1, one.size());
      ASSERT_TRUE(second && *second);
      const std::size_t half = one.size() / 2;
      write_pieces(**second, one, 0, half);
      EXPECT_EQ((*second)->prehashed(), 0u);

      // Chunk 0 streams with the frontier at its start: all of it is hashed on as it comes.
      Bytes zero = payload_of(0);
      auto first = StreamedChunkWriter::claim(state, 0, zero.size());
      ASSERT_TRUE(first && *first);
      write_pieces(**first, zero, 0, zero.size());
      EXPECT_EQ((*first)->prehashed(), 1000u);
      EXPECT_EQ(frontier_now(*state).first, 0u);  // nothing counts before the tag is checked
      ASSERT_TRUE((*first)->finish());
      EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{1000}, prefix_digest(1000)));

      // Chunk 1 goes on with the frontier at its start now: it catches up and hashes on.
      write_pieces(**second, one, half, one.size());
      EXPECT_EQ((*second)->prehashed(), 1000u);
      ASSERT_TRUE((*second)->finish());
      EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{2000}, prefix_digest(2000)));

      // Chunk 2 arrives altered (sealed) or too short (plain) after its pieces were hashed: the
      // frontier keeps its state, and the good copy then carries it on.
      Bytes bad = payload_of(2);
      if (sealed) {
        bad[40] ^= 0x01;
      } else {
        bad.pop_back();
      }
      {
        auto w = StreamedChunkWriter::claim(state, 2, sealed ? bad.size() : bad.size() + 1);
        ASSERT_TRUE(w && *w);
        write_pieces(**w, bad, 0, bad.size());
        EXPECT_GT((*w)->prehashed(), 0u);
        EXPECT_FALSE((*w)->finish());
      }
      EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{2000}, prefix_digest(2000)));
      for (std::uint32_t i : {4u, 2u, 3u}) {
        Bytes p = payload_of(i);
        Result<bool> fresh = write_streamed(state, i, p, piece);
        ASSERT_TRUE(fresh) << fresh.error().to_string();
        EXPECT_TRUE(*fresh);
      }
      EXPECT_EQ(frontier_now(*state),
                std::make_pair(std::uint64_t{source.size()}, prefix_digest(source.size())));
      Result<std::string> digest = compute_final_checksum(*state);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, prefix_digest(source.size()));
      EXPECT_EQ(testing::b3sum(state->temp_path), *digest);
    }
  }
}

// Where chunks start at whole BLAKE3 chunks, each streamed chunk is hashed from its own pieces,
// in whatever order the chunks come and end: the frontier takes each hash in when it reaches the
// chunk, so the file is never read back (bytes scribbled over the written file do not change
// the digest). A chunk whose tag fails leaves nothing behind for the frontier; beyond the ones
// kept ahead, later chunks are read back.
TEST(ChunkIo, ChunksAtWholeHashChunksAreHashedFromTheirPiecesInAnyOrderAndNeverReadBack) {
  crypto::Key32 key;
  key.fill(5);
  constexpr std::uint32_t kChunk = 64 * 1024;
  const std::string source = pattern(4 * kChunk + 100);
  const std::string whole = blake3_hex(blake3(source));
  for (const bool sealed : {false, true}) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{kChunk} + 12}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed" : "plain") << ", piece " << piece);
      testkit::TempDir dir;
      std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), kChunk);
      if (sealed) state->transfer_key = key;
      std::vector<Bytes> payloads;
      std::vector<std::optional<StreamedChunkWriter>> writers;
      for (std::uint32_t i = 0; i < 5; ++i) {
        Bytes p = chunk_of(source, i, kChunk);
        payloads.push_back(sealed ? *crypto::seal(key, p) : p);
        auto w = StreamedChunkWriter::claim(state, i, payloads.back().size());
        ASSERT_TRUE(w && *w);
        writers.push_back(std::move(*w));
      }
      // All five stream at once, a piece of each in turn.
      for (std::size_t at = 0; at < payloads[0].size(); at += piece) {
        for (std::uint32_t i = 0; i < 5; ++i) {
          if (at >= payloads[i].size()) continue;
          const std::size_t n = std::min(piece, payloads[i].size() - at);
          ASSERT_TRUE(writers[i]->write(std::span<std::uint8_t>(payloads[i]).subspan(at, n)));
        }
      }
      // Every byte is written: from here on only what was hashed from the pieces counts.
      {
        std::shared_ptr<platform::PositionedFile> file = state->temp_file.load();
        const Bytes junk(source.size(), 0xEE);
        ASSERT_TRUE(file->write_at(0, junk));
      }
      for (std::uint32_t i : {3u, 1u, 4u}) {
        Result<bool> done = writers[i]->finish();
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_TRUE(*done);
      }
      EXPECT_EQ(frontier_now(*state).first, 0u);
      ASSERT_TRUE(writers[0]->finish());
      EXPECT_EQ(frontier_now(*state).first, std::uint64_t{2} * kChunk);
      if (sealed) {
        // A copy of chunk 2 whose tag fails is dropped first; the good one still streams.
        // (Writing opens a payload in place: each copy is sealed anew.)
        Bytes bad = *crypto::seal(key, chunk_of(source, 2, kChunk));
        bad[100] ^= 1;
        writers[2].reset();
        auto w = StreamedChunkWriter::claim(state, 2, bad.size());
        ASSERT_TRUE(w && *w);
        ASSERT_TRUE((*w)->write(bad));
        EXPECT_FALSE((*w)->finish());
        EXPECT_EQ(frontier_now(*state).first, std::uint64_t{2} * kChunk);
        Bytes good = *crypto::seal(key, chunk_of(source, 2, kChunk));
        auto again = StreamedChunkWriter::claim(state, 2, good.size());
        ASSERT_TRUE(again && *again);
        writers[2].emplace(std::move(**again));
        ASSERT_TRUE(writers[2]->write(good));
      }
      ASSERT_TRUE(writers[2]->finish());
      EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{source.size()}, whole));
      Result<std::string> digest = compute_final_checksum(*state);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, whole);
    }
  }

  // More chunks ahead of the frontier than are kept: the rest are read back, the digest holds.
  const std::uint32_t count = static_cast<std::uint32_t>(kMaxChunksHashedAhead) + 6;
  const std::string many = pattern(std::size_t{count} * 1024 - 7);
  testkit::TempDir dir;
  std::shared_ptr<ReceiveFile> state = make_state(dir.path(), many.size(), 1024);
  for (std::uint32_t i = count; i-- > 0;) {
    Result<bool> fresh = write_streamed(state, i, chunk_of(many, i, 1024), 300);
    ASSERT_TRUE(fresh && *fresh) << i;
  }
  EXPECT_EQ(frontier_now(*state),
            std::make_pair(std::uint64_t{many.size()}, blake3_hex(blake3(many))));
}

// A piece whose write fails fails the writer: the chunk stays missing, and what its pieces
// before had fed to the chunk's hash never reaches the frontier, so a later good copy gives the
// file's digest.
TEST(ChunkIo, AStreamedPieceWhoseWriteFailsLeavesTheChunkMissingAndTheFrontierAsItWas) {
  crypto::Key32 key;
  key.fill(9);
  const std::string source = pattern(3 * 1000);
  const std::string whole = blake3_hex(blake3(source));
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    testkit::TempDir dir;
    std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), 1000);
    if (sealed) state->transfer_key = key;
    auto payload_of = [&](std::uint32_t i) {
      return wire_payload(source, i, 1000, sealed ? std::optional(key) : std::nullopt);
    };
    Result<bool> zero = write_streamed(state, 0, payload_of(0), 400);
    ASSERT_TRUE(zero && *zero);
    const auto before = frontier_now(*state);
    ASSERT_EQ(before.first, 1000u);

    // The file can only be read now: chunk 1's second piece fails to be written, after its
    // first was hashed on from the frontier.
    std::shared_ptr<platform::PositionedFile> writable = state->temp_file.load();
    Bytes one = payload_of(1);
    auto writer = StreamedChunkWriter::claim(state, 1, one.size());
    ASSERT_TRUE(writer && *writer);
    ASSERT_TRUE((*writer)->write(std::span<std::uint8_t>(one).first(400)));
    auto read_only =
        platform::PositionedFile::open(state->temp_path, platform::PositionedFile::Mode::kReadOnly);
    ASSERT_TRUE(read_only);
    state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*read_only)));
    Result<void> failed = (*writer)->write(std::span<std::uint8_t>(one).subspan(400, 400));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("seek_write failed at offset"), std::string::npos)
        << failed.error().message;
    EXPECT_FALSE((*writer)->finish());
    writer->reset();
    EXPECT_EQ(state->received[1].load(), kChunkMissing);
    EXPECT_EQ(frontier_now(*state), before);

    state->temp_file.store(writable);
    for (std::uint32_t i : {2u, 1u}) {
      Result<bool> fresh = write_streamed(state, i, payload_of(i), 300);
      ASSERT_TRUE(fresh) << fresh.error().to_string();
      EXPECT_TRUE(*fresh);
    }
    EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{source.size()}, whole));
    EXPECT_EQ(testing::b3sum(state->temp_path), whole);
  }
}

// Chunks and pieces of several MiB at offsets that are no power of two, so the frontier hashes
// whole subtrees on several threads: a chunk hashed on from the frontier as its pieces come, one
// that catches up on what it wrote before the frontier came, one read back because it was
// recorded ahead of the frontier, and one written whole give the serial hash of the source.
TEST(ChunkIo, AFrontierOfLargeChunksHashedOnSeveralThreadsEqualsTheSerialHash) {
  const std::uint32_t chunk = 3 * 1024 * 1024 + 4096 + 5;
  const std::string source = pattern(3 * std::size_t{chunk} + 1024 * 1024 + 77, 3);
  const std::string serial = blake3_hex(blake3(source));
  for (const bool sealed : {false, true}) {
    for (std::size_t piece : {std::size_t{1024 * 1024 + 3}, std::size_t{4 * 1024 * 1024}}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed" : "plain") << ", piece " << piece);
      testkit::TempDir dir;
      std::shared_ptr<ReceiveFile> state = make_state(dir.path(), source.size(), chunk);
      crypto::Key32 key;
      key.fill(8);
      if (sealed) state->transfer_key = key;
      auto payload_of = [&](std::uint32_t i) {
        return wire_payload(source, i, chunk, sealed ? std::optional(key) : std::nullopt);
      };
      // Chunk 1 writes its first piece before the frontier reaches it, and chunk 2 is recorded
      // whole ahead of the frontier; chunk 0 then moves the frontier to chunk 1's start.
      Bytes one = payload_of(1);
      auto second = StreamedChunkWriter::claim(state, 1, one.size());
      ASSERT_TRUE(second && *second);
      const std::size_t first_piece = 1024 * 1024 + 1;
      ASSERT_TRUE((*second)->write(std::span<std::uint8_t>(one).first(first_piece)));
      Result<bool> two = write_streamed(state, 2, payload_of(2), piece);
      ASSERT_TRUE(two && *two);
      Result<bool> zero = write_streamed(state, 0, payload_of(0), piece);
      ASSERT_TRUE(zero && *zero);
      EXPECT_EQ(frontier_now(*state).first, std::uint64_t{chunk});
      // Chunk 1 catches up on its first piece and hashes on; once recorded, the frontier reads
      // chunk 2 back. The short last chunk, written whole, is hashed from memory.
      for (std::size_t at = first_piece; at < one.size(); at += piece) {
        const std::size_t n = std::min(piece, one.size() - at);
        ASSERT_TRUE((*second)->write(std::span<std::uint8_t>(one).subspan(at, n)));
      }
      EXPECT_EQ((*second)->prehashed(), std::uint64_t{chunk});
      ASSERT_TRUE((*second)->finish());
      EXPECT_EQ(frontier_now(*state).first, 3 * std::uint64_t{chunk});
      Result<bool> last = apply_chunk_job(*state, 3, payload_of(3), false);
      ASSERT_TRUE(last && *last);
      EXPECT_EQ(frontier_now(*state), std::make_pair(std::uint64_t{source.size()}, serial));
      Result<std::string> digest = compute_final_checksum(*state);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, serial);
    }
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
