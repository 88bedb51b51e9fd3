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
// When a pool ends (closed, or its last handle and buffer gone) its buffers are kept warm for
// the next pool of the same buffer size, so that one send after another does not fault a fresh
// set of pages in each time. What is kept stays within the ended pool's own bound (|limit|
// buffers), whatever sizes came before, and a new pool of another size frees it: the process
// holds no more between sends than one send may hold while it runs, nor more during a send.
// A kept buffer no pool has taken within ten seconds is freed.
//
// close() ends every take() that waits, and every later one, with none; buffers still out keep
// working and are kept warm (or freed) when they come back. The pool lives as long as the last
// of its buffers. Thread-safe; take() blocks its thread: for plain threads only, never coroutines.
#pragma once

#include <chrono>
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

  // Bytes of ended pools' buffers kept for later pools, process-wide.
  static std::size_t warm_bytes();
  // How long buffers kept from now on wait for a pool (ten seconds unless set).
  static void set_warm_time_for_testing(std::chrono::milliseconds time);

 private:
  friend class ChunkBuffer;
  struct Private {};

 public:
  ChunkBufferPool(Private, std::size_t chunk_size, std::size_t limit);
  ~ChunkBufferPool();
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

 private:
  void give_back(platform::AlignedBytes bytes);
  std::size_t capacity() const;
  // The most bytes of buffers this pool may leave kept warm: |limit| buffers.
  std::size_t warm_bound() const;
  void keep_warm(platform::AlignedBytes bytes) const;

  const std::size_t chunk_size_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::AlignedBytes> free_;
  std::size_t out_ = 0;
  bool closed_ = false;
};

}  // namespace tarnbeck::transfer
