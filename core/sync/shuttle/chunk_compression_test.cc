/*
 * Checks both sides of the minimum length, that noise is left alone, and that compressed output
 * opens again to the same bytes.
 */
#include "core/sync/shuttle/chunk_compression.h"

#include <gtest/gtest.h>

#include <random>

#include "core/crypto/shuttle_chunk_codec.h"

namespace tarnbeck::shuttle {
namespace {

TEST(ChunkCompressionTest, CompressesOnlyWhenItPays) {
  std::vector<std::uint8_t> random(10'000);
  // The fixed seed gives the same noise on each run, so the outcome cannot vary.
  std::mt19937 rng(3);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool compressed;
  };
  const Case cases[] = {
      {"4,095 zeros", std::vector<std::uint8_t>(4095, 0), false},
      {"4,096 zeros", std::vector<std::uint8_t>(4096, 0), true},
      {"random", random, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = compress_shuttle_chunk(c.data);
    ASSERT_EQ(out.has_value(), c.compressed);
    if (!out) continue;
    // Multiplied out in integers, so the 95 % limit is tested without rounding.
    EXPECT_LE(out->size() * 100, c.data.size() * 95);
    // A standard frame that the receiver's bounded decoder opens.
    auto back = crypto::check_decompressed_size(*out, crypto::kChunkDecompressLimit);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), c.data);
  }
}

}  // namespace
}  // namespace tarnbeck::shuttle
