#include "platform/large_buffer.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace tarnbeck::platform {

void advise_huge_pages(void* data, std::size_t size) {
  if (data == nullptr || size < kHugePageSize) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
  const std::uintptr_t end = (begin + size) & ~std::uintptr_t{kHugePageSize - 1};
  if (first >= end) return;
#ifdef MADV_HUGEPAGE
  // Advice only: EINVAL on a kernel without transparent huge pages changes nothing.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

Bytes reserve_large_bytes(std::size_t capacity) {
  Bytes out;
  out.reserve(capacity);
  if (capacity >= kLargeBufferThreshold) advise_huge_pages(out.data(), out.capacity());
  return out;
}

void map_large_allocations(std::size_t threshold) {
#if defined(__GLIBC__)
  // Setting the threshold also switches off its dynamic raising.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
#else
  (void)threshold;
#endif
}

}  // namespace tarnbeck::platform
