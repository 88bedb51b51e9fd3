// OVERVIEW: memory for large transfer buffers (a chunk of a send, its compressed or sealed form,
// a chunk read off the bulk stream).
//
// Such buffers are allocated once per chunk, many MiB at a time, and every page of fresh memory
// costs a page fault at its first write. With 4 KiB pages that cost is of the order of the copy
// itself (and far above it on virtual machines where a fault traps to the hypervisor). Advising
// transparent huge pages before the first write lets the kernel map 2 MiB per fault where it can.
#pragma once

#include <cstddef>

#include "core/base/bytes.h"

namespace tarnbeck::platform {

inline constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
// Buffers below this size are left to the normal page size.
inline constexpr std::size_t kLargeBufferThreshold = 2 * kHugePageSize;
// Allocations from this size on get pages of their own (map_large_allocations).
inline constexpr std::size_t kLargeAllocationThreshold = 1024 * 1024;

// Advises the kernel to back the whole huge pages inside [|data|, |data| + |size|) with
// transparent huge pages. Advice only, never an error: a range holding no whole huge page, a
// kernel without transparent huge pages or with them switched off leaves the memory as it was,
// and it works the same either way. Call it before the range is first written.
void advise_huge_pages(void* data, std::size_t size);

// An empty byte vector with capacity for at least |capacity| bytes. From
// kLargeBufferThreshold bytes on, its memory is advised for huge pages before anything is
// written, so fill it with resize(), assign() or insert() up to |capacity| (no reallocation).
// While recycling is on (LargeBytesRecycling) a kept vector whose capacity lies between
// |capacity| and twice it is handed out instead of new memory.
Bytes reserve_large_bytes(std::size_t capacity);

// Reuse of large vectors between chunks. A stream of chunks of one size that allocates each
// chunk afresh pays for faulting in (and the kernel for clearing) every page of every chunk;
// while at least one LargeBytesRecycling lives, recycle_large_bytes keeps a finished chunk's
// vector (from kLargeBufferThreshold bytes of capacity on, at most kMaxRecycledBytes held in
// all) and reserve_large_bytes serves the next chunk from it. When the last one ends, every kept
// vector is freed, so nothing stays held between transfers. Thread-safe.
inline constexpr std::size_t kMaxRecycledBytes = 256 * 1024 * 1024;

class LargeBytesRecycling {
 public:
  LargeBytesRecycling();
  ~LargeBytesRecycling();
  LargeBytesRecycling(const LargeBytesRecycling&) = delete;
  LargeBytesRecycling& operator=(const LargeBytesRecycling&) = delete;
};

// Keeps |bytes| for reuse while recycling is on and there is room; else frees it.
void recycle_large_bytes(Bytes bytes);

// The capacity of the vectors kept for reuse, in bytes.
std::size_t recycled_large_bytes();

// Has the C library's allocator give every block of |threshold| bytes or more pages of its own,
// handed back to the system the moment the block is freed. Left alone, the allocator raises its
// threshold after the first large block is freed and from then on keeps freed blocks of many
// MiB in its per-thread pools, so a process that cycles through such buffers (upload parts,
// transfer chunks) stays resident far above what it still holds. Call it at the start of main,
// before any thread runs; a no-op where the allocator has no such setting.
void map_large_allocations(std::size_t threshold = kLargeAllocationThreshold);

}  // namespace tarnbeck::platform
