/*
 * Drives ChunkFrameSource until the announced payload length is reached, joins the pieces and
 * compares them with the chunk's text, opening them first when sealed. One test uses a chunk that
 * is complete from the start and varies the piece size. The other has a thread fill the chunk
 * while it is being sent, then a reader that stops early.
 */
#include "core/datachannel/chunk_sealing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/protocols/memory_stream_test_support.h"
#include "core/transfer/common/chunk_buffer_pool.h"

namespace tarnbeck::datachannel {
namespace {

// Copies before resizing: the text goes into the buffer's free room, and resize() then sets the
// length to match.
transfer::ChunkBuffer filled(transfer::ChunkBuffer buffer, const std::string& text) {
  std::memcpy(buffer.room().data(), text.data(), text.size());
  buffer.resize(text.size());
  return buffer;
}

// Every piece of a chunk's frame source, sealed or plain, for pieces of every size from one
// byte: together they are the payload the frame announces, and a sealed one opens to the chunk.
TEST(ChunkSealingTest, AFrameSourceYieldsTheWholePayloadInPieces) {
  crypto::Key32 key{};
  key[0] = 3;
  const crypto::SealingCipher cipher = crypto::new_aes_gcm(key);
  std::string text(5000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 11 % 253);
  auto pool = std::make_shared<BlockingPool>(1, 16);
  for (const bool sealed : {false, true}) {
    // The sizes include 1, the nonce's 12 and one more, one that does not divide 5000, the whole
    // chunk, and one larger than it.
    for (std::size_t piece : {1u, 2u, 12u, 13u, 999u, 5000u, 8192u}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed " : "plain ") << piece);
      transfer::ChunkBuffer buffer = filled(transfer::ChunkBuffer(text.size()), text);
      ChunkFrameSource source(buffer, sealed ? &cipher : nullptr, *pool, piece);
      EXPECT_EQ(source.payload_len(), text.size() + (sealed ? crypto::kSealOverhead : 0));
      Bytes payload;
      while (payload.size() < source.payload_len()) {
        auto next = protocols::run_now(source.next());
        ASSERT_TRUE(next) << next.error().to_string();
        // An empty piece before the full length would leave this loop running without end.
        ASSERT_FALSE(next->empty());
        // Nonce and tag are not cut to the piece size, so with pieces of 1 byte the largest span
        // is still the 16-byte tag.
        EXPECT_LE(next->size(), std::max<std::size_t>(piece, crypto::kTagSize));
        payload.insert(payload.end(), next->begin(), next->end());
      }
      ASSERT_EQ(payload.size(), source.payload_len());
      if (sealed) {
        auto opened = crypto::open_sealed_data(cipher, payload);
        ASSERT_TRUE(opened) << opened.error().to_string();
        payload = std::move(*opened);
      }
      EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
    }
  }
}

// A chunk still being read gives each piece once its reader has it: sealed or plain, the pieces
// are the payload of the whole chunk. A reader that ends short fails the next piece it lacks
// as a read failure, not a sealing one.
TEST(ChunkSealingTest, AFrameSourceWaitsForAChunkStillBeingRead) {
  crypto::Key32 key{};
  key[0] = 5;
  const crypto::SealingCipher cipher = crypto::new_aes_gcm(key);
  std::string text(7000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 251);
  auto pool = std::make_shared<BlockingPool>(1, 16);
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    transfer::ChunkBuffer buffer(text.size());
    // The buffer has its full length before any byte is read, so the fill alone tells how much of
    // it is valid.
    buffer.resize(text.size());
    auto fill = std::make_shared<transfer::ChunkFill>();
    buffer.set_fill(fill);
    std::uint8_t* bytes = buffer.data();
    ChunkFrameSource source(buffer, sealed ? &cipher : nullptr, *pool, 1000);
    std::thread reader([&] {
      // Steps of 300 do not line up with pieces of 1000: the first piece has to wait for the
      // fourth step, at 1200, and the last step brings only 100 bytes.
      for (std::size_t at = 0; at < text.size(); at += 300) {
        const std::size_t n = std::min<std::size_t>(300, text.size() - at);
        std::memcpy(bytes + at, text.data() + at, n);
        // Announced only after the copy. The source seals in place, so the reader must not write
        // again to bytes it has announced.
        fill->advance(at + n);
        std::this_thread::yield();
      }
      fill->end();
    });
    Bytes payload;
    while (payload.size() < source.payload_len()) {
      auto next = protocols::run_now(source.next());
      ASSERT_TRUE(next) << next.error().to_string();
      payload.insert(payload.end(), next->begin(), next->end());
    }
    // The thread uses locals of this loop pass, so it has to finish before they go away.
    reader.join();
    if (sealed) {
      auto opened = crypto::open_sealed_data(cipher, payload);
      ASSERT_TRUE(opened) << opened.error().to_string();
      payload = std::move(*opened);
    }
    EXPECT_EQ(std::string(payload.begin(), payload.end()), text);

    transfer::ChunkBuffer cut(text.size());
    cut.resize(text.size());
    auto short_fill = std::make_shared<transfer::ChunkFill>();
    cut.set_fill(short_fill);
    short_fill->advance(2500);
    // The fill ends before the source is made, so the shortfall is certain and no thread is
    // needed.
    short_fill->end();
    ChunkFrameSource partial(cut, sealed ? &cipher : nullptr, *pool, 1000);
    std::size_t got = 0;
    for (;;) {
      auto next = protocols::run_now(partial.next());
      if (!next) {
        EXPECT_EQ(next.error().message, "The chunk's bytes could not be read from the source");
        break;
      }
      got += next->size();
    }
    // The pieces ending at 1000 and 2000 are covered by the 2500 bytes read; the third needs 3000
    // and fails. The sealed form has also given out its 12-byte nonce by then.
    EXPECT_EQ(got, 2000u + (sealed ? crypto::kNonceSize : 0));
    EXPECT_TRUE(partial.read_failed());
    EXPECT_FALSE(partial.sealing_failed());
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
