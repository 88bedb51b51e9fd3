/*
 * Seals plaintext with the matching cipher calls, feeds the bodies through FrameDecryptor and
 * checks the plaintext, offsets and exact error texts. seal_chunk numbers frames as the decryptor
 * expects, so a case can seal a body for one chunk and open it as another. Collect records sink
 * calls by offset, which lets the tests count the frames that reached the destination. The
 * remaining tests cover a sink that fails and the length check.
 */
#include "core/objectstore/frame_decryptor.h"

#include <gtest/gtest.h>

#include <map>

#include "core/crypto/sealing.h"

namespace tarnbeck::objectstore {
namespace {

// Small enough to work through by hand: a full sealed frame is 64 + 16 = 80 bytes.
constexpr std::uint32_t kFrame = 64;
constexpr std::uint64_t kPerChunk = 4;  // K

FrameDecryptParams context() {
  crypto::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  FrameDecryptParams c;
  c.cipher = std::make_shared<crypto::SealingCipher>(crypto::new_aes_gcm(key));
  c.frame_size = kFrame;
  c.frames_per_chunk = kPerChunk;
  return c;
}

// The sealed body of |plain| as chunk |index| (frames counted from index x K).
std::vector<std::uint8_t> seal_chunk(const FrameDecryptParams& c, std::uint32_t index,
                                     const std::string& plain) {
  std::vector<std::uint8_t> out;
  std::uint64_t counter = std::uint64_t{index} * c.frames_per_chunk;
  // substr clips the last part, so 202 bytes give frames of 64, 64, 64 and 10; empty plaintext
  // gives an empty body.
  for (std::size_t at = 0; at < plain.size(); at += c.frame_size) {
    std::string_view part = std::string_view(plain).substr(at, c.frame_size);
    auto sealed = crypto::seal_frame(
        *c.cipher, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()),
        counter++);
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

// 64 is not a multiple of 26, so successive frames start on different letters (a, m, y, k) and a
// swapped frame would show.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Collects plaintext by offset.
struct Collect {
  // Ordered by offset, so joined() gives destination order; two writes at one offset would count
  // as one entry.
  std::map<std::uint64_t, std::string> writes;
  ChunkDestination sink() {
    return
        [this](std::uint64_t off, std::span<const std::uint8_t> b) -> Expected<void, std::string> {
          writes[off] = std::string(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        };
  }
  std::string joined() const {
    std::string out;
    for (auto& [o, s] : writes) out += s;
    return out;
  }
};

TEST(FrameDecryptor, AnyPieceSizeGivesTheSamePlaintextAtTheChunksOffsets) {
  const auto c = context();
  const std::string plain = pattern(kFrame * 3 + 10);  // three full frames and a short one
  const auto body = seal_chunk(c, 3, plain);
  // The body is 3 x 80 + 26 = 266 bytes. Pieces of 1 and 7 split frames and tags, 80 matches a
  // sealed frame exactly, and the last size sends everything in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{80}, body.size()}) {
    // Sealed from counter 12 (chunk 3 x K = 4): it opens only if the decryptor starts there.
    FrameDecryptor d(c, 3, 1000);
    Collect out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto part = std::span(body).subspan(at, std::min(piece, body.size() - at));
      ASSERT_TRUE(d.push_ciphertext(part, out.sink())) << piece;
    }
    auto total = d.finish_frames(out.sink());
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, plain.size());
    EXPECT_EQ(out.joined(), plain);
    EXPECT_EQ(out.writes.begin()->first, 1000u);
    // The short frame follows 192 plaintext bytes, so it lands at 1192.
    EXPECT_EQ(out.writes.rbegin()->first, 1000u + 3 * kFrame);
  }
}

TEST(FrameDecryptor, BodyEndingOnAFrameBoundaryHasNoFinalFrame) {
  const auto c = context();
  const std::string plain = pattern(kFrame * 2);
  const auto body = seal_chunk(c, 0, plain);
  ASSERT_EQ(body.size(), 2 * (kFrame + 16));
  FrameDecryptor d(c, 0, 0);
  Collect out;
  ASSERT_TRUE(d.push_ciphertext(body, out.sink()));
  EXPECT_EQ(out.writes.size(), 2u);
  // The buffer is already empty, so this returns the 128 bytes produced without calling the sink
  // again.
  EXPECT_EQ(*d.finish_frames(out.sink()), 2 * kFrame);
  EXPECT_EQ(out.writes.size(), 2u);
}

TEST(FrameDecryptor, DamageFailsAtTheFrameItHits) {
  const auto c = context();
  const std::string plain = pattern(kFrame * 3);
  struct Case {
    std::uint32_t sealed_as;  // chunk index the body was sealed as
    std::size_t flip;         // byte to flip, or npos
    std::size_t cut;          // bytes to keep
    std::string error;
    std::size_t frames_written;
  };
  const std::size_t full = 3 * (kFrame + 16);
  // Opened as chunk 1, the counters start at 4. Byte 85 lies in the second frame, hence counter 5;
  // a cut at 170 leaves 10 bytes after two frames, less than a tag, so the final frame 6 fails.
  const Case cases[] = {
      {1, (kFrame + 16) + 5, full, "decrypt frame 5: Decryption failed", 1},
      {1, std::string::npos, 2 * (kFrame + 16) + 10, "decrypt final frame 6: Decryption failed", 2},
      // A chunk opened under another chunk's counters (a misplaced object) opens nothing.
      {2, std::string::npos, full, "decrypt frame 4: Decryption failed", 0},
  };
  for (const auto& k : cases) {
    auto body = seal_chunk(c, k.sealed_as, plain);
    if (k.flip != std::string::npos) body[k.flip] ^= 0x01;
    body.resize(k.cut);
    FrameDecryptor d(c, 1, 0);
    Collect out;
    auto pushed = d.push_ciphertext(body, out.sink());
    std::string error;
    // A damaged full frame fails in push_ciphertext; a truncated tail is only found by
    // finish_frames.
    if (!pushed) {
      error = pushed.error();
    } else {
      auto finished = d.finish_frames(out.sink());
      ASSERT_FALSE(finished);
      error = finished.error();
    }
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(out.writes.size(), k.frames_written) << k.error;
  }
}

TEST(FrameDecryptor, SinkErrorStopsDecryption) {
  const auto c = context();
  const auto body = seal_chunk(c, 0, pattern(kFrame * 2));
  FrameDecryptor d(c, 0, 0);
  int calls = 0;
  ChunkDestination failing = [&](std::uint64_t,
                                 std::span<const std::uint8_t>) -> Expected<void, std::string> {
    ++calls;
    return std::unexpected(std::string("[disk_full] Failed to write staged file x: full"));
  };
  auto r = d.push_ciphertext(body, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[disk_full] Failed to write staged file x: full");
  // The body holds two frames; the second is not opened once the sink refuses the first.
  EXPECT_EQ(calls, 1);
}

TEST(FrameDecryptor, PlaintextLengthCheck) {
  EXPECT_TRUE(check_plaintext_length(2, 4096, 4096));
  EXPECT_EQ(check_plaintext_length(2, 4096, 100).error(),
            "Chunk 2 plaintext length mismatch: expected 4096 bytes, wrote 100 bytes");
}

}  // namespace
}  // namespace tarnbeck::objectstore
