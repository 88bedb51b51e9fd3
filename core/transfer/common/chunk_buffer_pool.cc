#include "core/transfer/common/chunk_buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarnbeck::transfer {

namespace {

// How long a kept buffer waits for a pool of its size before it is freed (milliseconds): long
// enough for the next of several sends in a row, short enough that an idle agent gives the
// memory back.
std::atomic<std::int64_t> warm_for_ms{10'000};

// Buffers of pools that ended, kept for the next pool of the same buffer size, each freed by a
// thread of the store's own once it has been kept for warm_for_ms. Never destroyed: reader threads
// are detached and may hand back their last buffer while the process exits.
class WarmChunkBuffers {
 public:
  // A kept buffer of |capacity| bytes (the one kept last), or none.
  platform::AlignedBytes take(std::size_t capacity) {
    std::lock_guard lock(mu_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->capacity != capacity) continue;
      platform::AlignedBytes bytes = std::move(it->bytes);
      held_.erase(std::next(it).base());
      held_bytes_ -= capacity;
      return bytes;
    }
    return nullptr;
  }

  // Keeps |bytes| (|capacity| long) and frees what is needed so that everything kept stays
  // within |bound| bytes: buffers of another size go first (the next send is most likely one
  // like the last), then the oldest of this size; |bytes| itself when it does not fit at all.
  void keep(std::size_t capacity, platform::AlignedBytes bytes, std::size_t bound) {
    std::call_once(expiry_started_, [this] { std::thread([this] { expire(); }).detach(); });
    std::vector<platform::AlignedBytes> dropped;  // freed outside the lock
    {
      std::lock_guard lock(mu_);
      const auto over = [&] { return held_bytes_ + capacity > bound; };
      for (bool same_size : {false, true}) {
        for (auto it = held_.begin(); it != held_.end() && over();) {
          if ((it->capacity == capacity) != same_size) {
            ++it;
            continue;
          }
          held_bytes_ -= it->capacity;
          dropped.push_back(std::move(it->bytes));
          it = held_.erase(it);
        }
      }
      if (over()) {
        dropped.push_back(std::move(bytes));
      } else {
        held_bytes_ += capacity;
        held_.push_back(Kept{capacity, std::move(bytes),
                             Clock::now() + std::chrono::milliseconds(warm_for_ms.load())});
      }
    }
    cv_.notify_all();
  }

  // Frees every kept buffer of another size than |capacity|: a pool of that size has started and
  // will not use them.
  void drop_other_sizes(std::size_t capacity) {
    std::vector<platform::AlignedBytes> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->capacity == capacity) {
        ++it;
        continue;
      }
      held_bytes_ -= it->capacity;
      dropped.push_back(std::move(it->bytes));
      it = held_.erase(it);
    }
  }

  std::size_t held_bytes() {
    std::lock_guard lock(mu_);
    return held_bytes_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::size_t capacity = 0;
    platform::AlignedBytes bytes;
    Clock::time_point free_at;
  };

  // The expiry thread: frees each buffer at its time (the oldest first: kept in that order).
  void expire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (held_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point next = held_.front().free_at;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      platform::AlignedBytes bytes = std::move(held_.front().bytes);
      held_bytes_ -= held_.front().capacity;
      held_.pop_front();
      lock.unlock();
      bytes.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Kept> held_;  // oldest first
  std::size_t held_bytes_ = 0;
  std::once_flag expiry_started_;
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

void ChunkBufferPool::set_warm_time_for_testing(std::chrono::milliseconds time) {
  warm_for_ms.store(time.count());
}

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
