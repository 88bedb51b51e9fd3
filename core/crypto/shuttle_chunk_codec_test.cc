/*
 * Exercises the chunk codec from single steps up to a parallel batch. PackTest seals three chunks
 * into one pack body for each test, and its tests then alter the slices, the key or the set of
 * compressed ids to make a chosen check fail. The ChunkObjectTest cases need no pack: they seal or
 * compress their data on the spot. Exact messages are compared where the codec words them itself,
 * and only prefixes where zstd's wording follows.
 */
#include "core/crypto/shuttle_chunk_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <map>
#include <set>

#include "core/base/blake3_hasher.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::crypto {
namespace {

std::string id_of(const Bytes& content) { return blake3_hex(blake3(as_text(content))); }

Bytes compress(const Bytes& data) {
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

Key32 pair_key(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The shuttle's records as this codec sees them.
struct Slice {
  std::uint64_t offset, length;
};
// Has the three members the record form of seal_packed_chunk uses, plus one it knows nothing of,
// to show that the rest of a record is carried along.
struct Record {
  std::string chunk_id;
  Bytes bytes;
  std::uint64_t sealed_len = 0;
  int bookkeeping = 0;
};

// A micro-pack of three chunks, the second stored compressed.
class PackTest : public ::testing::Test {
 protected:
  // Builds the body by appending each sealed blob. The sizes matter to the tests: the first blob
  // is 1000 + 28 = 1028 bytes at offset 0, the second starts at 1028, and the third is 3 + 28 = 31
  // bytes at the very end.
  void SetUp() override {
    contents_ = {Bytes(1000, 'a'), Bytes(50000, 'b'), Bytes{1, 2, 3}};
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const std::string id = id_of(contents_[i]);
      ids_.push_back(id);
      Record rec{id, i == 1 ? compress(contents_[i]) : contents_[i], 0, 42};
      if (i == 1) compressed_.insert(id);
      auto sealed = seal_packed_chunk(key_, rec);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->bookkeeping, 42);
      EXPECT_EQ(sealed->bytes.size(), sealed->sealed_len + 28);
      // The offset is the body's size before the blob is appended, so this line must come before
      // the insert.
      slices_[id] = Slice{body_.size(), sealed->bytes.size()};
      body_.insert(body_.end(), sealed->bytes.begin(), sealed->bytes.end());
    }
  }
  // Takes the body as an argument but reads slices_, key_ and compressed_ from the fixture, so a
  // test changes the outcome by changing those members first.
  Result<OpenedChunk> open(const std::string& id, const Bytes& body) {
    return open_packed_chunk("pack-1", slices_, body, key_, compressed_, id);
  }

  Key32 key_ = pair_key(1);
  std::vector<Bytes> contents_;
  std::vector<std::string> ids_;
  std::map<std::string, Slice> slices_;
  std::set<std::string> compressed_;
  Bytes body_;
};

TEST_F(PackTest, OpensEveryChunk) {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    auto chunk = open(ids_[i], body_);
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(chunk->chunk_id, ids_[i]);
    EXPECT_EQ(chunk->content, contents_[i]);
  }
}

TEST_F(PackTest, RangeErrorsInCheckOrder) {
  EXPECT_EQ(open(std::string(64, '0'), body_).error().message,
            "micro-pack pack-1 missing chunk " + std::string(64, '0'));
  const std::string last = ids_[2];
  // The sum of these two would wrap to 0, so only the overflow check can refuse the slice.
  slices_[last] = Slice{UINT64_MAX, 1};
  EXPECT_EQ(open(last, body_).error().message, "micro-pack range overflow");
  // An empty slice at 0 is within range, so it gets past both range checks and fails at the
  // opening, where there is no nonce to read.
  slices_[last] = Slice{0, 0};
  EXPECT_EQ(
      open(last, body_).error().message,
      "decrypt packed chunk " + last + ": Invalid data: Encrypted data too short (missing nonce)");
  // A slice ending exactly at the body's end is accepted; one byte more is out of bounds.
  slices_[last] = Slice{body_.size() - 31, 31};
  // The last blob is exactly 31 bytes, so this is the original slice again and the chunk opens in
  // full.
  EXPECT_TRUE(open(last, body_));
  slices_[last] = Slice{body_.size() - 31, 32};
  EXPECT_EQ(open(last, body_).error().message, "micro-pack pack-1 slice out of bounds for " + last);
}

TEST_F(PackTest, AuthenticationDecompressionAndHashFailures) {
  // Another pair's key.
  key_ = pair_key(2);
  // The slice is in range and the blob untouched, so the key alone makes authentication fail.
  EXPECT_EQ(open(ids_[0], body_).error().message,
            "decrypt packed chunk " + ids_[0] + ": Decryption failed");
  key_ = pair_key(1);
  // Marked compressed but stored plain: opens, then fails to decompress.
  compressed_.insert(ids_[0]);
  // rfind with position 0 matches only at the start, which makes it a prefix test; the rest of the
  // message comes from zstd.
  const std::string msg = open(ids_[0], body_).error().message;
  EXPECT_EQ(msg.rfind("decompress chunk " + ids_[0] + ": zstd decompression failed: ", 0), 0u)
      << msg;
  compressed_.erase(ids_[0]);
  // An upper-case id never matches: the tag verifies but the content is refused.
  std::string upper = ids_[2];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both ids point at the same blob, so range and tag pass and only the hash comparison can tell
  // them apart.
  slices_[upper] = slices_[ids_[2]];
  EXPECT_EQ(open(upper, body_).error().message,
            "chunk hash mismatch: expected " + upper + ", got " + ids_[2]);
}

TEST_F(PackTest, ParallelBatchOpensAllOrFailsFirst) {
  auto all = run_chunk_batch<OpenedChunk>(ids_.size(), 3,
                                          [&](std::size_t i) { return open(ids_[i], body_); });
  ASSERT_TRUE(all);
  // Results are stored by index, so they keep the order of the ids whichever thread finishes
  // first.
  for (std::size_t i = 0; i < ids_.size(); ++i) EXPECT_EQ((*all)[i].content, contents_[i]);
  std::vector<std::string> with_missing = ids_;
  // Only this entry can fail, so the message is the same however the two threads share out the
  // jobs.
  with_missing.insert(with_missing.begin() + 1, "missing");
  auto failed = run_chunk_batch<OpenedChunk>(
      with_missing.size(), 2, [&](std::size_t i) { return open(with_missing[i], body_); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "micro-pack pack-1 missing chunk missing");
}

TEST(ChunkObjectTest, DecodesAndChecks) {
  const Key32 key = pair_key(3);
  const Bytes content(3000, 'z');
  const std::string id = id_of(content);
  EXPECT_EQ(*decode_chunk_object(id, *seal(key, compress(content)), key, true), content);
  EXPECT_EQ(*decode_chunk_object(id, *seal(key, content), key, false), content);
  EXPECT_EQ(decode_chunk_object(id, *seal(key, content), pair_key(4), false).error().message,
            "decrypt chunk " + id + ": Decryption failed");
  // Sealed under the right key, so the tag verifies and the differing content is caught by its
  // hash.
  EXPECT_EQ(decode_chunk_object(id, *seal(key, Bytes(3000, 'y')), key, false).error().message,
            "chunk hash mismatch: expected " + id + ", got " + id_of(Bytes(3000, 'y')));
}

TEST(ChunkObjectTest, DecompressionLimit) {
  const Bytes exact(kChunkDecompressLimit, 7);
  auto ok_chunk = inflate_chunk(compress(exact), true, "id");
  ASSERT_TRUE(ok_chunk) << ok_chunk.error().message;
  EXPECT_EQ(ok_chunk->size(), kChunkDecompressLimit);
  // One byte more than the case above, to pin the limit from both sides.
  const Bytes over(kChunkDecompressLimit + 1, 7);
  EXPECT_EQ(inflate_chunk(compress(over), true, "id").error().message,
            "decompress chunk id: decompressed payload exceeds the 16777216 byte limit");
  Bytes truncated = compress(Bytes(100000, 5));
  // Half of the compressed data cannot hold the whole frame, so decoding must end in an error
  // whose exact wording is left open.
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(inflate_chunk(truncated, true, "id")
                .error()
                .message.rfind("decompress chunk id: zstd decompression failed: ", 0),
            0u);
  // These bytes are not zstd data; they come back as given because the flag is false.
  EXPECT_EQ(*inflate_chunk(Bytes{9, 9}, false, "id"), (Bytes{9, 9}));
}

// The receiver's limits are not the shuttle's: the bound is the caller's, to the byte.
TEST(ChunkObjectTest, DecompressionBoundIsTheCallers) {
  const Bytes zipped = compress(Bytes(5000, 'a'));
  // The output buffer grows from 4096 to the cap of 5001, so 5000 bytes leave one spare and the
  // decoder is seen to be drained.
  auto exact = check_decompressed_size(zipped, 5000);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 5000u);
  // Here the cap is 5000, and filling it is one byte over the limit.
  auto over = check_decompressed_size(zipped, 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "decompressed payload exceeds the 4999 byte limit");
  // Losing its last three bytes leaves the frame unfinished, though most of the input is intact.
  const Bytes cut(zipped.begin(), zipped.end() - 3);
  auto short_frame = check_decompressed_size(cut, 5000);
  ASSERT_FALSE(short_frame);
  EXPECT_TRUE(short_frame.error().message.starts_with("zstd decompression failed: "));
}

}  // namespace
}  // namespace tarnbeck::crypto
