#include "core/transfer/common/chunk_buffer_pool.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnbeck::transfer {

namespace {

// Buffers of pools that ended, kept for the next pool of the same buffer size. Never destroyed:
// reader threads are detached and may hand back their last buffer while the process exits.
class WarmChunkBuffers {
 public:
  // A kept buffer of |capacity| bytes, or none.
  platform::AlignedBytes take(std::size_t capacity) {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first != capacity) continue;
      platform::AlignedBytes bytes = std::move(it->second);
      held_.erase(it);
      held_bytes_ -= capacity;
      return bytes;
    }
    return nullptr;
  }

  // Keeps |bytes| (|capacity| long) and frees what is needed so that everything kept stays
  // within |bound| bytes: buffers of another size go first (the next send is most likely one
  // like the last), then the oldest of this size; |bytes| itself when it does not fit at all.
  void keep(std::size_t capacity, platform::AlignedBytes bytes, std::size_t bound) {
    std::vector<platform::AlignedBytes> dropped;  // freed outside the lock
    {
      std::lock_guard lock(mu_);
      const auto over = [&] { return held_bytes_ + capacity > bound; };
      for (bool same_size : {false, true}) {
        for (auto it = held_.begin(); it != held_.end() && over();) {
          if ((it->first == capacity) != same_size) {
            ++it;
            continue;
          }
          held_bytes_ -= it->first;
          dropped.push_back(std::move(it->second));
          it = held_.erase(it);
        }
      }
      if (over()) {
        dropped.push_back(std::move(bytes));
      } else {
        held_bytes_ += capacity;
        held_.emplace_back(capacity, std::move(bytes));
      }
    }
  }

  // Frees every kept buffer of another size than |capacity|: a pool of that size has started and
  // will not use them.
  void drop_other_sizes(std::size_t capacity) {
    std::vector<platform::AlignedBytes> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first == capacity) {
        ++it;
        continue;
      }
      held_bytes_ -= it->first;
      dropped.push_back(std::move(it->second));
      it = held_.erase(it);
    }
  }

  std::size_t held_bytes() {
    std::lock_guard lock(mu_);
    return held_bytes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, platform::AlignedBytes>> held_;
  std::size_t held_bytes_ = 0;
};

WarmChunkBuffers& warm_chunk_buffers() {
  static WarmChunkBuffers* warm = new WarmChunkBuffers;
  return *warm;
}

}  // namespace

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(std::size_t chunk_size,
                                                         std::size_t limit) {
  auto pool =
      std::make_shared<ChunkBufferPool>(Private{}, chunk_size, std::max<std::size_t>(limit, 1));
  // Kept buffers of another size would only add to what this pool holds.
  warm_chunk_buffers().drop_other_sizes(pool->capacity());
  return pool;
}

ChunkBufferPool::ChunkBufferPool(Private, std::size_t chunk_size, std::size_t limit)
    : chunk_size_(chunk_size), limit_(limit) {}

ChunkBufferPool::~ChunkBufferPool() {
  for (platform::AlignedBytes& bytes : free_) keep_warm(std::move(bytes));
}

std::size_t ChunkBufferPool::capacity() const { return chunk_size_ + kChunkSpareCapacity; }

std::size_t ChunkBufferPool::warm_bound() const {
  const std::size_t c = capacity();
  return limit_ > SIZE_MAX / c ? SIZE_MAX : limit_ * c;
}

void ChunkBufferPool::keep_warm(platform::AlignedBytes bytes) const {
  if (bytes) warm_chunk_buffers().keep(capacity(), std::move(bytes), warm_bound());
}

std::size_t ChunkBufferPool::warm_bytes() { return warm_chunk_buffers().held_bytes(); }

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
  if (!bytes) bytes = warm_chunk_buffers().take(capacity());
  if (!bytes) bytes = platform::allocate_aligned(capacity());
  return ChunkBuffer(std::move(bytes), capacity(), shared_from_this());
}

void ChunkBufferPool::close() {
  std::vector<platform::AlignedBytes> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(free_);
  }
  cv_.notify_all();
  for (platform::AlignedBytes& bytes : dropped) keep_warm(std::move(bytes));
}

void ChunkBufferPool::give_back(platform::AlignedBytes bytes) {
  {
    std::lock_guard lock(mu_);
    --out_;
    if (!closed_) {
      free_.push_back(std::move(bytes));
      bytes = nullptr;
    }
  }
  cv_.notify_one();
  keep_warm(std::move(bytes));
}

}  // namespace tarnbeck::transfer
