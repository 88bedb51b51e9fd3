/*
 * Checks the sealed layouts, error texts and tamper detection by round trips, fixed expected bytes
 * and deliberately damaged input. Sealing through one function and opening through another shows
 * that the blob-producing variants share one format. Keys are 32 copies of one byte from key_of,
 * so a test can rebuild the same key or a different one at will.
 */
#include "core/crypto/sealing.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnbeck::crypto {
namespace {

Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SealingTest, RoundTripsEveryLayoutAndFlavour) {
  const Key32 key = key_of(7);
  const SealingCipher cipher = new_aes_gcm(key);
  // Covers empty input, both sides of the 16-byte AES block, and sizes of many blocks.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
    Bytes plain(len);
    // As 31 is odd, the pattern takes all 256 byte values before it repeats, so shifted or swapped
    // data would not compare equal.
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    auto a = seal(key, plain);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), len + 28);
    EXPECT_EQ(*open_sealed_data(key, *a), plain);
    EXPECT_EQ(*open_sealed_data(cipher, *a), plain);
    // The buffer is a by-value parameter, so this opens a copy and |a| stays intact.
    EXPECT_EQ(*open_in_place(cipher, *a), plain);  // seal -> open_in_place

    auto b = seal_in_place(cipher, plain);
    ASSERT_TRUE(b);
    EXPECT_EQ(*open_sealed_data(key, *b), plain);  // seal_in_place -> open_sealed_data

    auto f = seal_frame(cipher, plain, 9);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), len + 16);
    EXPECT_EQ(*open_frame(cipher, *f, 9), plain);
  }
}

TEST(SealingTest, RandomNoncesDifferCounterNoncesRepeat) {
  const Key32 key = key_of(1);
  const Bytes plain = bytes_of("same plaintext");
  auto a = seal(key, plain), b = seal(key, plain);
  // Compares only the stored nonces, the first 12 bytes of each blob.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  // Nothing random enters seal_data, so whole blobs can be compared, tag included.
  EXPECT_EQ(*seal_data(key, plain, 5), *seal_data(key, plain, 5));
  EXPECT_NE(*seal_data(key, plain, 5), *seal_data(key, plain, 6));
}

TEST(SealingTest, CounterNonceLayout) {
  const Key32 key = key_of(2);
  struct Case {
    std::uint32_t counter;
    Bytes nonce;
  };
  // 16909060 is 0x01020304. Its four distinct bytes would expose a wrong byte order, which counter
  // 1 alone checks only at one position.
  const Case cases[] = {
      {1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {16909060, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto blob = seal_data(key, bytes_of("x"), c.counter);
    ASSERT_TRUE(blob);
    EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 12), c.nonce) << c.counter;
    EXPECT_EQ(*open_sealed_data(key, *blob), bytes_of("x"));
  }
}

// A sealing computed independently (python3-cryptography AESGCM, key 32 x 0x42, counter nonce
// 00000001 || 8 zero bytes, plaintext "tarnbeck") pins the layout byte for byte.
TEST(SealingTest, MatchesAnIndependentSealing) {
  const Key32 key = key_of(0x42);
  auto blob = seal_data(key, bytes_of("tarnbeck"), 1);
  ASSERT_TRUE(blob);
  // The blob is 12 + 8 + 16 = 36 bytes, or 72 hex digits: the first literal is the nonce, the
  // second the 8 ciphertext bytes followed by the tag.
  EXPECT_EQ(to_lower_hex(*blob),
            "000000010000000000000000"
            "ff27490d0b27965b6c7018ca227ca4a6ba155db78108610b");
}

TEST(SealingTest, FrameNonceAndAssociatedDataComeFromTheIndex) {
  const SealingCipher cipher = new_aes_gcm(key_of(3));
  auto frame = seal_frame(cipher, bytes_of("frame five"), 5);
  ASSERT_TRUE(frame);
  // Detached opening with the documented nonce and associated data must agree.
  const std::uint8_t nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const std::uint8_t aad[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  // Spelling out the nonce and associated data by hand pins the frame format; a round trip through
  // open_frame would still pass if both sides changed together.
  auto plain = open_detached(cipher, nonce, *frame, aad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bytes_of("frame five"));
  // The neighbours on either side of 5; a wrong index changes both the nonce and the associated
  // data.
  for (std::uint64_t wrong : {4u, 6u}) {
    auto r = open_frame(cipher, *frame, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Decryption failed");
  }
}

TEST(SealingTest, ShortInputsGiveTheDocumentedErrors) {
  const Key32 key = key_of(4);
  const SealingCipher cipher = new_aes_gcm(key);
  // 11 bytes is the longest input that still lacks a full nonce.
  EXPECT_EQ(open_sealed_data(key, Bytes(11)).error().message,
            "Invalid data: Encrypted data too short (missing nonce)");
  EXPECT_EQ(open_sealed_data(cipher, Bytes(0)).error().message,
            "Invalid data: Encrypted data too short (missing nonce)");
  // Runs from the first length with a whole nonce to the last one below the 28 bytes of nonce and
  // tag, where the error text is a different one.
  for (std::size_t n : {12u, 20u, 27u}) {
    EXPECT_EQ(open_sealed_data(key, Bytes(n)).error().message, "Decryption failed") << n;
  }
  // open_in_place has a single limit of 28 bytes, so 27 gives its own message here and not
  // "Decryption failed".
  EXPECT_EQ(open_in_place(cipher, Bytes(27)).error().message,
            "Invalid data: Encrypted data too short (missing nonce or tag)");
  EXPECT_EQ(open_in_place(key, Bytes(27)).error().message,
            "Invalid data: Encrypted data too short (missing nonce or tag)");
  // One byte less than a tag; the refusal comes from open_detached and is worded by open_frame.
  EXPECT_EQ(open_frame(cipher, Bytes(15), 0).error().message, "Decryption failed");
  const std::uint8_t nonce[12] = {};
  EXPECT_FALSE(open_detached(cipher, nonce, Bytes{}, {}));
  EXPECT_FALSE(open_detached(cipher, nonce, Bytes(15), {}));

  // Sealing nothing still gives a nonce and a tag, and opening that must succeed with an empty
  // buffer, not count as too short.
  auto empty = seal(key, Bytes{});
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_TRUE(open_in_place(cipher, *empty)->empty());
}

TEST(SealingTest, EveryFlippedBitAndWrongKeyIsRefused) {
  const Key32 key = key_of(5);
  const SealingCipher cipher = new_aes_gcm(key);
  const Bytes plain = bytes_of("integrity matters");
  const Bytes blob = *seal(key, plain);
  // 17 bytes of plaintext make a 45-byte blob, so 360 single-bit changes are tried across nonce,
  // ciphertext and tag. The nonce is covered too, because the tag depends on it.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = blob;
      altered[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = open_sealed_data(cipher, altered);
      ASSERT_FALSE(r) << i << ":" << bit;
      EXPECT_EQ(r.error().message, "Decryption failed");
    }
  }
  EXPECT_EQ(open_sealed_data(key_of(6), blob).error().message, "Decryption failed");
  const Bytes frame = *seal_frame(cipher, plain, 1);
  // One flipped bit per byte is tried here, over the 33 bytes of ciphertext and tag.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Bytes altered = frame;
    altered[i] ^= 0x80;
    EXPECT_FALSE(open_frame(cipher, altered, 1)) << i;
  }
}

TEST(SealingTest, KeyLengthIsChecked) {
  // The temporary Bytes lives until the end of the full expression, so the span stays valid during
  // the call.
  EXPECT_FALSE(new_aes_gcm(std::span<const std::uint8_t>(Bytes(31))));
  EXPECT_EQ(new_aes_gcm(std::span<const std::uint8_t>(Bytes(33))).error().message,
            "Invalid key length");
  // 32 bytes of value 9 equal key_of(9), so opening a blob sealed under the Key32 shows that both
  // ways of building a cipher agree.
  auto c = new_aes_gcm(std::span<const std::uint8_t>(Bytes(32, 9)));
  ASSERT_TRUE(c);
  EXPECT_EQ(*open_sealed_data(*c, *seal(key_of(9), bytes_of("k"))), bytes_of("k"));
}

TEST(SealingTest, OneCipherServesManyThreads) {
  const SealingCipher cipher = new_aes_gcm(key_of(8));
  std::vector<std::thread> threads;
  // Threads only count failures; the expectation is checked once on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Lengths run from 64 to 263 and the fill byte is the thread number, so data mixed up
        // between threads would not match.
        Bytes plain(64 + i, static_cast<std::uint8_t>(t));
        auto blob = seal(cipher, plain);
        // A failed seal is turned into a failed Result, so the test below stops at !back and never
        // dereferences it.
        auto back = blob ? open_sealed_data(cipher, *blob) : Result<Bytes>(Error());
        if (!back || *back != plain) ++failures;
      }
    });
  }
  // Joining must come before the count is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A blob sealed in pieces opens whole, a whole blob opens in pieces, for pieces of every size
// from one byte; any altered byte fails only at the end, when the tag is checked.
TEST(SealingTest, SealingStreamMatchesTheWholeBlobInPiecesOfEverySize) {
  const Key32 key = key_of(5);
  const SealingCipher cipher = new_aes_gcm(key);
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  // 333 and 999 leave a last piece of one byte, 1000 fits exactly, and 4096 exceeds the text, so
  // one update takes it all.
  for (std::size_t piece : {1u, 2u, 3u, 15u, 16u, 17u, 333u, 999u, 1000u, 4096u}) {
    SCOPED_TRACE(piece);
    Bytes blob(plain.size() + kSealOverhead);
    // The nonce is written straight into the front of |blob|; with the pieces behind it and the
    // tag last, this builds the full stored layout.
    auto sealing = SealingStream::start_seal(
        cipher, std::span<std::uint8_t, kNonceSize>(blob.data(), kNonceSize));
    ASSERT_TRUE(sealing);
    for (std::size_t at = 0; at < plain.size(); at += piece) {
      // Shortens the last piece: with 333, the fourth starts at 999 and has 1 byte.
      const std::size_t n = std::min(piece, plain.size() - at);
      ASSERT_TRUE(sealing->update(std::span(plain).subspan(at, n), blob.data() + kNonceSize + at));
    }
    ASSERT_TRUE(sealing->finish_seal(
        std::span<std::uint8_t, kTagSize>(blob.data() + kNonceSize + plain.size(), kTagSize)));
    EXPECT_EQ(*open_sealed_data(cipher, blob), plain);

    const Bytes whole = *seal(cipher, plain);
    for (const bool altered : {false, true}) {
      Bytes in = whole;
      // Offset 512, in the middle of the ciphertext.
      if (altered) in[kNonceSize + plain.size() / 2] ^= 1;
      auto opening = SealingStream::start_open(
          cipher, std::span<const std::uint8_t, kNonceSize>(in.data(), kNonceSize));
      ASSERT_TRUE(opening);
      Bytes out(plain.size());
      for (std::size_t at = 0; at < plain.size(); at += piece) {
        const std::size_t n = std::min(piece, plain.size() - at);
        // Expected to succeed for the altered blob as well, since update does not look at the tag.
        ASSERT_TRUE(opening->update(std::span(in).subspan(kNonceSize + at, n), out.data() + at));
      }
      auto done = opening->finish_open(
          std::span<const std::uint8_t, kTagSize>(in.data() + kNonceSize + plain.size(), kTagSize));
      if (altered) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, kDecryptionFailed);
      } else {
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_EQ(out, plain);
      }
    }
  }
}

}  // namespace
}  // namespace tarnbeck::crypto
