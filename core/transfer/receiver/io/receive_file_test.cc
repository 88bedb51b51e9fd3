#include "core/transfer/receiver/io/receive_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace tarnbeck::transfer {
namespace {

// A table of the largest count costs its page directory only; a page is made when one of its
// flags is set, reading through a const table makes none, and the last page holds only what is
// left of the count.
TEST(ChunkFlagsTest, PagesAreMadeOnlyWhereFlagsAreSet) {
  ChunkFlags flags(std::numeric_limits<std::uint32_t>::max());
  const std::size_t directory = flags.allocated_bytes();
  EXPECT_LE(directory, (std::numeric_limits<std::uint32_t>::max() / kChunkFlagPage + 1) * 8);
  const ChunkFlags& reader = flags;
  for (std::size_t i : {std::size_t{0}, flags.size() / 2, flags.size() - 1}) {
    EXPECT_EQ(reader[i].load(), kChunkMissing);
  }
  EXPECT_EQ(flags.allocated_bytes(), directory);

  flags[flags.size() - 1].store(kChunkRecorded);
  const std::size_t last_page = flags.size() % kChunkFlagPage;
  EXPECT_EQ(flags.allocated_bytes(), directory + last_page);
  flags[5].store(kChunkClaimed);
  flags[6].store(kChunkRecorded);
  EXPECT_EQ(flags.allocated_bytes(), directory + last_page + kChunkFlagPage);
  EXPECT_EQ(reader[5].load(), kChunkClaimed);
  EXPECT_EQ(reader[6].load(), kChunkRecorded);
  EXPECT_EQ(reader[7].load(), kChunkMissing);
  EXPECT_EQ(reader[flags.size() - 1].load(), kChunkRecorded);
}

// Threads that reach flags of one page at once all land in the same page.
TEST(ChunkFlagsTest, ConcurrentFirstTouchesShareOnePage) {
  ChunkFlags flags(3 * kChunkFlagPage + 10);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&flags, t] {
      for (std::size_t i = t; i < flags.size(); i += 8) flags[i].store(kChunkRecorded);
    });
  }
  for (auto& t : threads) t.join();
  std::size_t recorded = 0;
  for (const auto& flag : static_cast<const ChunkFlags&>(flags)) {
    recorded += flag.load() == kChunkRecorded ? 1 : 0;
  }
  EXPECT_EQ(recorded, flags.size());
  EXPECT_EQ(flags.allocated_bytes(), 4 * sizeof(void*) + flags.size());
}

}  // namespace
}  // namespace tarnbeck::transfer
