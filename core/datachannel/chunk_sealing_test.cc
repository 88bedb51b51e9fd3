#include "core/datachannel/chunk_sealing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/protocols/memory_stream_test_support.h"
#include "core/transfer/common/chunk_buffer_pool.h"

namespace tarnbeck::datachannel {
namespace {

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
    for (std::size_t piece : {1u, 2u, 12u, 13u, 999u, 5000u, 8192u}) {
      SCOPED_TRACE(::testing::Message() << (sealed ? "sealed " : "plain ") << piece);
      transfer::ChunkBuffer buffer = filled(transfer::ChunkBuffer(text.size()), text);
      ChunkFrameSource source(buffer, sealed ? &cipher : nullptr, *pool, piece);
      EXPECT_EQ(source.payload_len(), text.size() + (sealed ? crypto::kSealOverhead : 0));
      Bytes payload;
      while (payload.size() < source.payload_len()) {
        auto next = protocols::run_now(source.next());
        ASSERT_TRUE(next) << next.error().to_string();
        ASSERT_FALSE(next->empty());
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

}  // namespace
}  // namespace tarnbeck::datachannel
