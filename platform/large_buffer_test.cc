#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_reader.h"

namespace tarnbeck::platform {
namespace {

// The "VmFlags" line of the mapping of this process that holds |address|, or "" when none does.
std::string vm_flags_at(std::uintptr_t a) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= a && a < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

std::string vm_flags_at(const void* address) {
  return vm_flags_at(reinterpret_cast<std::uintptr_t>(address));
}

bool kernel_has_huge_pages() {
  std::error_code ec;
  return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled", ec);
}

TEST(LargeBufferTest, ReservedBytesFillWithoutMovingAndCarryTheAdvice) {
  const std::size_t size = 8 * kHugePageSize + 123;
  Bytes b = reserve_large_bytes(size);
  EXPECT_TRUE(b.empty());
  ASSERT_GE(b.capacity(), size);
  const std::uint8_t* before = b.data();
  b.resize(size);
  EXPECT_EQ(b.data(), before) << "filling up to the reserved size must not reallocate";
  for (std::size_t i = 0; i < size; i += 4096) b[i] = static_cast<std::uint8_t>(i >> 12);
  EXPECT_EQ(b[size - 1], 0);
  EXPECT_EQ(b[4096 * 3], 3);

  if (!kernel_has_huge_pages()) GTEST_SKIP() << "kernel without transparent huge pages";
  // The middle of the buffer lies in a whole huge page, so its mapping carries the advice.
  const std::string flags = vm_flags_at(b.data() + size / 2);
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

TEST(LargeBufferTest, LargeReadBuffersCarryTheAdvice) {
  const std::size_t size = 8 * kHugePageSize;
  AlignedBytes memory = allocate_aligned_zeroed(size);
  EXPECT_EQ(memory[0], 0);
  EXPECT_EQ(memory[size - 1], 0);
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "kernel without transparent huge pages";
  const std::string flags = vm_flags_at(memory.get() + size / 2);
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

TEST(LargeBufferTest, SmallAndEmptyRequestsAreOrdinaryVectors) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kLargeBufferThreshold - 1}) {
    Bytes b = reserve_large_bytes(size);
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), size);
    b.assign(size, 0xAB);
    if (size > 0) {
      EXPECT_EQ(b[size - 1], 0xAB);
    }
  }
}

TEST(LargeBufferTest, AdviceOnRangesWithoutAWholeHugePageChangesNothing) {
  AlignedBytes memory = allocate_aligned_zeroed(3 * kHugePageSize);
  std::uint8_t* p = memory.get();
  // Null, empty, shorter than a huge page, and unaligned ranges: no effect, no failure.
  advise_huge_pages(nullptr, 10 * kHugePageSize);
  advise_huge_pages(p, 0);
  advise_huge_pages(p + 1, kHugePageSize - 1);
  advise_huge_pages(p + 7, kHugePageSize + 5);
  p[0] = 1;
  p[3 * kHugePageSize - 1] = 2;
  EXPECT_EQ(p[0] + p[3 * kHugePageSize - 1], 3);
}

// A vector of |capacity| bytes of capacity, as a finished chunk would hand it back.
Bytes used_vector(std::size_t capacity) {
  Bytes b = reserve_large_bytes(capacity);
  b.resize(capacity, 0x5A);
  return b;
}

TEST(LargeBufferTest, RecycledVectorsServeLaterReservationsOnlyWhileRecyclingIsOn) {
  const std::size_t size = 3 * kLargeBufferThreshold;
  {
    // Off: nothing is kept.
    recycle_large_bytes(used_vector(size));
    EXPECT_EQ(recycled_large_bytes(), 0u);
  }
  const std::uint8_t* kept_at = nullptr;
  {
    LargeBytesRecycling on;
    Bytes first = used_vector(size);
    kept_at = first.data();
    recycle_large_bytes(std::move(first));
    EXPECT_GE(recycled_large_bytes(), size);
    { LargeBytesRecycling nested; }
    EXPECT_GE(recycled_large_bytes(), size) << "an inner scope's end keeps what the outer holds";
    Bytes again = reserve_large_bytes(size - 100);
    EXPECT_EQ(again.data(), kept_at) << "the kept memory serves the next frame";
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), size - 100);
    EXPECT_EQ(recycled_large_bytes(), 0u);
    recycle_large_bytes(std::move(again));
  }
  EXPECT_EQ(recycled_large_bytes(), 0u) << "the last scope's end frees what was kept";
}

TEST(LargeBufferTest, RecyclingKeepsOnlyLargeVectorsAndServesOnlyFittingRequests) {
  LargeBytesRecycling on;
  const std::size_t size = 4 * kLargeBufferThreshold;
  struct Case {
    const char* what;
    std::size_t recycled;   // capacity handed back
    std::size_t requested;  // the next reservation
    bool kept;
    bool served;
  };
  const Case cases[] = {
      {"below the large-buffer size: freed", kLargeBufferThreshold - 1, kLargeBufferThreshold - 1,
       false, false},
      {"same size: served", size, size, true, true},
      {"smaller request within half: served", size, size / 2 + 1, true, true},
      {"request under half: not served", size, size / 2 - 4096, true, false},
      {"request larger than kept: not served", size, size + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes v;
    v.reserve(c.recycled);
    const std::uint8_t* at = v.data();
    recycle_large_bytes(std::move(v));
    EXPECT_EQ(recycled_large_bytes() > 0, c.kept);
    Bytes next = reserve_large_bytes(c.requested);
    EXPECT_GE(next.capacity(), c.requested);
    if (c.kept) {
      EXPECT_EQ(next.data() == at, c.served);
    }
    EXPECT_EQ(recycled_large_bytes() > 0, c.kept && !c.served);
    // Empty the cache for the next case.
    while (recycled_large_bytes() > 0) (void)reserve_large_bytes(c.recycled);
  }
}

TEST(LargeBufferTest, RecyclingHoldsAtMostItsCeiling) {
  LargeBytesRecycling on;
  const std::size_t size = kMaxRecycledBytes / 2 + kLargeBufferThreshold;
  for (int i = 0; i < 2; ++i) {  // the second is over the ceiling: freed
    Bytes v;
    v.reserve(size);
    recycle_large_bytes(std::move(v));
  }
  EXPECT_GE(recycled_large_bytes(), size);
  EXPECT_LT(recycled_large_bytes(), 2 * size);
  EXPECT_LE(recycled_large_bytes(), kMaxRecycledBytes);
}

// A freed block of several MiB leaves the process at once, also after the first such free (after
// which the allocator would otherwise keep the next ones in its pools). The setting is the GNU C
// library's; the sanitizer build replaces that allocator with its own, so there the test is not
// part of the program (the optimised build runs it).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
TEST(LargeBufferTest, LargeAllocationsAreUnmappedWhenFreed) {
  map_large_allocations();
  const std::size_t size = 8 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    // The address as a number: the freed pointer itself is never used again.
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    ASSERT_NE(vm_flags_at(address), "");
    std::free(block);
    EXPECT_EQ(vm_flags_at(address), "") << "the freed block is still mapped";
  }
}
#endif

}  // namespace
}  // namespace tarnbeck::platform
