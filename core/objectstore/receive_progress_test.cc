/*
 * Checks the chunk arithmetic at its limits and the round trip of a progress record through a
 * sidecar on disk. The geometry tests call the functions directly with sizes that reach one check
 * after another. The fixture tests put a sidecar in a temporary directory, load it under the same
 * or a changed context, and compare the flags and the log. The difference they guard is that a
 * sidecar from elsewhere loses its chunks silently, while a changed checksum loses them with a
 * warning.
 */
#include "core/objectstore/receive_progress.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::objectstore {
namespace {

constexpr char kLogFilter[] = "tarnbeck_core=debug";

struct GeometryCase {
  std::uint64_t size;
  std::uint32_t chunk;
  std::uint32_t total;
  const char* error;  // "" when valid
};

// Some rows break two rules to fix the order: 2000000001 chunks for 4000000001 one-byte pieces is
// over the limit and also inconsistent, and the limit is what gets reported. The largest chunk
// size is itself allowed: 2^40 bytes in chunks of 2^27 make exactly 8192.
TEST(ReceiveProgress, MetadataChecksInOrder) {
  const GeometryCase cases[] = {
      {0, 4, 1, ""},
      {0, 4, 2, "R2 metadata inconsistent: total_chunks=2 != ceil(file_size=0/chunk_size=4)"},
      {10, 4, 3, ""},
      {10, 4, 2, "R2 metadata inconsistent: total_chunks=2 != ceil(file_size=10/chunk_size=4)"},
      {10, 0, 3, "R2 metadata is incomplete (chunk_size=0, total_chunks=3)"},
      {10, 4, 0, "R2 metadata is incomplete (chunk_size=4, total_chunks=0)"},
      {10, 134217729, 1, "R2 chunk_size 134217729 exceeds the maximum 134217728"},
      {1ULL << 40, 134217728, 8192, ""},
      {4000000001, 1, 2000000001, "R2 total_chunks 2000000001 exceeds the maximum 2000000000"},
      // A count that does not fit 32 bits is inconsistent, never a wrapped match.
      {(1ULL << 32) + 1, 1, 1,
       "R2 metadata inconsistent: total_chunks=1 != ceil(file_size=4294967297/chunk_size=1)"},
  };
  for (const auto& c : cases) {
    auto r = validate_r2_metadata(c.size, c.chunk, c.total);
    if (c.error[0] == '\0') {
      // The streamed r.error() is evaluated only when the expectation fails, which is when r does
      // hold an error.
      EXPECT_TRUE(r) << c.size << "/" << c.chunk << ": " << r.error();
    } else {
      // An ASSERT, because the next line may read the error only if there is one.
      ASSERT_FALSE(r) << c.size << "/" << c.chunk;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// 10 bytes in chunks of 4 split into 4, 4 and 2, so index 3 is the first one out of range. An
// empty file still has chunk 0, with length 0.
TEST(ReceiveProgress, ChunkLengths) {
  EXPECT_EQ(*r2_chunk_length(10, 4, 3, 0), 4u);
  EXPECT_EQ(*r2_chunk_length(10, 4, 3, 2), 2u);
  EXPECT_EQ(*r2_chunk_length(0, 4, 1, 0), 0u);
  EXPECT_EQ(r2_chunk_length(10, 4, 3, 3).error(), "Chunk 3 is outside declared chunk count 3");
  // Offsets past 4 GiB are computed in 64 bits.
  EXPECT_EQ(*r2_chunk_length(5ULL << 30, 1u << 30, 5, 4), 1ULL << 30);
}

// Each test gets its own fixture object and so its own directory, which means that no sidecar
// exists until the test writes one.
class ProgressFileTest : public ::testing::Test {
 protected:
  std::filesystem::path sidecar() const { return dir_ / ".t1.a.bin.progress"; }
  // Writes raw text past save_chunk_progress, so that broken records can be planted. The ASSERT
  // leaves only this helper on failure; the calling test goes on.
  void write(const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomically(sidecar(), text));
  }
  // Fixes the context that sidecars are judged against: transfer t1, 10 bytes, chunks of 4, 3
  // chunks. Tests vary only what they pass.
  R2ChunkProgressData load(std::optional<std::string> sum = std::nullopt, std::uint64_t size = 10,
                           std::string_view name = ".t1.a.bin.tmp") {
    return load_chunk_progress(sidecar(), "t1", name, size, 4, 3, sum);
  }
  testkit::TempDir dir_;
};

TEST_F(ProgressFileTest, SavedRecordResumesWithItsChunks) {
  testkit::LogCapture log(kLogFilter);
  // There is no sidecar yet, so this is a fresh record and chunk 0 is the first one missing.
  R2ChunkProgressData p = load();
  EXPECT_EQ(progress_first_missing(p), 0u);
  ASSERT_TRUE(progress_mark(p, 0));
  ASSERT_TRUE(progress_mark(p, 1));
  // A repeated index and one past the end are both refused and leave the flags as they were, as
  // the saved text below shows.
  EXPECT_FALSE(progress_mark(p, 1));
  EXPECT_FALSE(progress_mark(p, 3));
  ASSERT_TRUE(save_chunk_progress(p));
  // Compares the exact bytes, key order included, so a change of the file form shows up here.
  EXPECT_EQ(*platform::read_file(sidecar()),
            R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,)"
            R"("total_chunks":3,"expected_checksum":"","received_chunks":[true,true,false]})");

  R2ChunkProgressData again = load();
  EXPECT_EQ(progress_received_count(again), 2u);
  EXPECT_EQ(progress_first_missing(again), 2u);
  EXPECT_EQ(progress_bytes_received(again), 8u);
  EXPECT_EQ(log.matching("[R2Receiver] Found progress sidecar " + sidecar().string() +
                         ": 2/3 chunks, resuming from 2")
                .size(),
            1u);
  // The last chunk holds only 2 bytes: 8 + 2 = 10. With nothing missing, the first missing index
  // equals the chunk count, 3.
  ASSERT_TRUE(progress_mark(again, 2));
  EXPECT_EQ(progress_first_missing(again), 3u);
  EXPECT_EQ(progress_bytes_received(again), 10u);
}

TEST_F(ProgressFileTest, ForeignOrBrokenSidecarsGiveAFreshRecordSilently) {
  // Two flags are set, so a record accepted by mistake would show a count of 2 instead of 0.
  const std::string good_tail = R"("expected_checksum":"","received_chunks":[true,true,false]})";
  const std::string cases[] = {
      // another transfer, chunk size, chunk count, file size, file name
      R"({"transfer_id":"t2","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,)" +
          good_tail,
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":5,"total_chunks":3,)" +
          good_tail,
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":2,"expected_checksum":"","received_chunks":[true,true]})",
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":11,"chunk_size":4,"total_chunks":3,)" +
          good_tail,
      R"({"transfer_id":"t1","file_name":".t1.b.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,)" +
          good_tail,
      // flag list of the wrong length, a missing key, a repeated key, wrong types, not JSON
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,"expected_checksum":"","received_chunks":[true,true]})",
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,"received_chunks":[true,true,false]})",
      R"({"transfer_id":"t1","transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,)" +
          good_tail,
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":"10","chunk_size":4,"total_chunks":3,)" +
          good_tail,
      R"({"transfer_id":"t1","file_name":".t1.a.bin.tmp","file_size":10,"chunk_size":4,"total_chunks":3,"expected_checksum":"","received_chunks":[1,1,0]})",
      "{\"transfer_id\":\"t1\"",
  };
  for (const auto& text : cases) {
    // A new capture for each text. It is searched for the bare log tag below, so neither the
    // resume line nor the checksum warning may appear.
    testkit::LogCapture log(kLogFilter);
    write(text);
    R2ChunkProgressData p = load();
    EXPECT_EQ(progress_received_count(p), 0u) << text;
    // The fresh record takes its shape from the caller: 3 flags and 10 bytes, even where the
    // sidecar says 2 chunks or 11 bytes.
    EXPECT_EQ(p.data.received_chunks.size(), 3u);
    EXPECT_EQ(p.data.file_size, 10u);
    EXPECT_TRUE(log.matching("[R2Receiver]").empty()) << text;
  }
}

TEST_F(ProgressFileTest, ChangedChecksumContextForgetsChunksAndSavesTheNewContext) {
  // Nothing is stored yet, so this gives a fresh record that carries the checksum "abc" into the
  // save.
  R2ChunkProgressData p = load(std::string("abc"));
  progress_mark(p, 0);
  ASSERT_TRUE(save_chunk_progress(p));
  testkit::LogCapture log(kLogFilter);
  // Only the checksum differs from the saved context. None counts as an empty string, which does
  // not equal "abc", so the flag of chunk 0 is dropped.
  R2ChunkProgressData without = load(std::nullopt);
  EXPECT_EQ(progress_received_count(without), 0u);
  EXPECT_EQ(log.matching("[R2Receiver] Progress sidecar " + sidecar().string() +
                         " has checksum context mismatch; resetting bitmap")
                .size(),
            1u);
  // Saving the reset record replaces "abc" on disk, so a further load without a checksum would
  // find a matching context.
  ASSERT_TRUE(save_chunk_progress(without));
  EXPECT_NE(platform::read_file(sidecar())->find(R"("expected_checksum":"")"), std::string::npos);
}

// Indexes 0 and 100 are due even with no chunk marked. Index 101 becomes due only once the 250
// flags are set, which is the completion rule.
TEST(ReceiveProgress, SaveIsDueAtEveryHundredthIndexAndAtTheEnd) {
  R2ChunkProgressData p;
  p.data.total_chunks = 250;
  p.data.received_chunks.assign(250, false);
  EXPECT_TRUE(progress_should_save(p, 0));
  EXPECT_TRUE(progress_should_save(p, 100));
  EXPECT_FALSE(progress_should_save(p, 101));
  p.data.received_chunks.assign(250, true);
  EXPECT_TRUE(progress_should_save(p, 101));
}

TEST(ReceiveProgress, PathHelpers) {
  EXPECT_EQ(parent_or_dot("a.bin"), ".");
  EXPECT_EQ(parent_or_dot("/x/a.bin"), "/x");
  EXPECT_EQ(file_name_or("/x/a.bin", "file"), "a.bin");
  // The byte 0xff never occurs in valid UTF-8, so the name is replaced as a whole, extension
  // included.
  EXPECT_EQ(file_name_or(std::string("/x/\xff.bin"), "file"), "file");
  EXPECT_EQ(file_name_or("/x/", "file"), "file");
  EXPECT_EQ(folder_progress_path("/d/.tb-t.tmp"), "/d/.tb-t.tmp/.tarnbeck.progress");
}

}  // namespace
}  // namespace tarnbeck::objectstore
