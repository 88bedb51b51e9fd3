#include "core/datachannel/chunk_sealing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/transfer/common/chunk_buffer_pool.h"

namespace tarnbeck::datachannel {
namespace {

transfer::ChunkBuffer filled(transfer::ChunkBuffer buffer, const std::string& text) {
  std::memcpy(buffer.room().data(), text.data(), text.size());
  buffer.resize(text.size());
  return buffer;
}

// Sealed where it lies when the buffer has the room (a reader's buffer always has), into a new
// buffer otherwise; either way it opens to the chunk again.
TEST(ChunkSealingTest, SealsInTheChunksOwnBufferAndOpensBack) {
  crypto::Key32 key{};
  key[0] = 9;
  const crypto::SealingCipher cipher = crypto::new_aes_gcm(key);
  const std::string text(5000, 'q');
  auto pool = transfer::ChunkBufferPool::create(text.size(), 1);
  struct Case {
    const char* name;
    transfer::ChunkBuffer buffer;
    bool in_place;
  };
  Case cases[] = {
      {"pooled", filled(std::move(*pool->take()), text), true},
      {"room", filled(transfer::ChunkBuffer(text.size()), text), true},
      {"full", filled(transfer::ChunkBuffer(text.size() - transfer::kChunkSpareCapacity), text),
       false},
      {"empty", transfer::ChunkBuffer(0), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain(reinterpret_cast<const char*>(c.buffer.data()), c.buffer.size());
    const std::uint8_t* before = c.buffer.data();
    ASSERT_TRUE(seal_chunk(cipher, c.buffer));
    EXPECT_EQ(c.buffer.data() == before, c.in_place);
    ASSERT_EQ(c.buffer.size(), plain.size() + crypto::kSealOverhead);
    auto opened = crypto::open_sealed_data(cipher, c.buffer.bytes());
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
