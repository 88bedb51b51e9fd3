// OVERVIEW: a fixed number of chunk buffers shared by the stages of one send, so that the bytes a
// send holds in memory are bounded by the pool, whichever stage holds them.
//
//   auto pool = ChunkBufferPool::create(chunk_size, limit);
//   std::optional<ChunkBuffer> buf = pool->take();   // waits while |limit| buffers are out
//   ...                                              // the buffer moves down the pipeline
//   // its destructor hands the memory back to the pool; a waiting take() gets it
//
// Memory is allocated on first need (at most |limit| buffers, never more) and reused from then
// on: a steady send faults its pages in once and never clears them again. A pooled buffer is not
// zero-filled; its readers only ever see bytes written through room() first.
//
// close() ends every take() that waits, and every later one, with none; buffers still out keep
// working and their memory is freed when they come back. The pool lives as long as the last of
// its buffers. Thread-safe; take() blocks its thread: for plain threads only, never coroutines.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {

class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  // Buffers with room for |chunk_size| + kChunkSpareCapacity bytes; at most max(|limit|, 1) out
  // at a time.
  static std::shared_ptr<ChunkBufferPool> create(std::size_t chunk_size, std::size_t limit);

  // An empty buffer (length 0) once one of the pool's buffers is free; none after close().
  std::optional<ChunkBuffer> take();
  void close();

  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t limit() const { return limit_; }

 private:
  friend class ChunkBuffer;
  struct Private {};

 public:
  ChunkBufferPool(Private, std::size_t chunk_size, std::size_t limit);

 private:
  void give_back(platform::AlignedBytes bytes);

  const std::size_t chunk_size_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::AlignedBytes> free_;
  std::size_t out_ = 0;
  bool closed_ = false;
};

}  // namespace tarnbeck::transfer
