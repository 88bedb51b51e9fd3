#include "core/transfer/common/chunk_buffer_pool.h"

#include <algorithm>
#include <utility>

namespace tarnbeck::transfer {

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(std::size_t chunk_size,
                                                         std::size_t limit) {
  return std::make_shared<ChunkBufferPool>(Private{}, chunk_size, std::max<std::size_t>(limit, 1));
}

ChunkBufferPool::ChunkBufferPool(Private, std::size_t chunk_size, std::size_t limit)
    : chunk_size_(chunk_size), limit_(limit) {}

std::optional<ChunkBuffer> ChunkBufferPool::take() {
  platform::AlignedBytes bytes;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || out_ < limit_; });
    if (closed_) return std::nullopt;
    ++out_;
    if (!free_.empty()) {
      bytes = std::move(free_.back());
      free_.pop_back();
    }
  }
  const std::size_t capacity = chunk_size_ + kChunkSpareCapacity;
  if (!bytes) bytes = platform::allocate_aligned(capacity);
  return ChunkBuffer(std::move(bytes), capacity, shared_from_this());
}

void ChunkBufferPool::close() {
  std::vector<platform::AlignedBytes> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(free_);
  }
  cv_.notify_all();
}

void ChunkBufferPool::give_back(platform::AlignedBytes bytes) {
  {
    std::lock_guard lock(mu_);
    --out_;
    if (!closed_) free_.push_back(std::move(bytes));
  }
  cv_.notify_one();
}

}  // namespace tarnbeck::transfer
