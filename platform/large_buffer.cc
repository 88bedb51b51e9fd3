#include "platform/large_buffer.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

namespace {

// The vectors kept for reuse. Never destroyed: detached threads may free their last chunk while
// the process exits.
class Recycler {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    ++users_;
  }

  void leave() {
    std::vector<Bytes> freed;
    {
      std::lock_guard lock(mu_);
      if (--users_ > 0) return;
      freed.swap(kept_);
      held_ = 0;
    }
    // |freed| goes out of scope here, outside the lock.
  }

  std::optional<Bytes> take(std::size_t capacity) {
    std::lock_guard lock(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const std::size_t c = it->capacity();
      if (c < capacity || c / 2 > capacity) continue;
      if (best == kept_.end() || c < best->capacity()) best = it;
    }
    if (best == kept_.end()) return std::nullopt;
    Bytes out = std::move(*best);
    kept_.erase(best);
    held_ -= out.capacity();
    return out;
  }

  void give(Bytes bytes) {
    const std::size_t c = bytes.capacity();
    if (c < kLargeBufferThreshold) return;
    std::lock_guard lock(mu_);
    if (users_ == 0 || held_ + c > kMaxRecycledBytes) return;  // freed on return, unlocked
    bytes.clear();
    held_ += c;
    kept_.push_back(std::move(bytes));
  }

  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::size_t users_ = 0;
  std::size_t held_ = 0;
  std::vector<Bytes> kept_;
};

Recycler& recycler() {
  static Recycler* r = new Recycler;
  return *r;
}

}  // namespace

Bytes reserve_large_bytes(std::size_t capacity) {
  if (capacity >= kLargeBufferThreshold) {
    if (std::optional<Bytes> kept = recycler().take(capacity)) return std::move(*kept);
  }
  Bytes out;
  out.reserve(capacity);
  if (capacity >= kLargeBufferThreshold) advise_huge_pages(out.data(), out.capacity());
  return out;
}

LargeBytesRecycling::LargeBytesRecycling() { recycler().enter(); }

LargeBytesRecycling::~LargeBytesRecycling() { recycler().leave(); }

void recycle_large_bytes(Bytes bytes) {
  if (bytes.capacity() >= kLargeBufferThreshold) recycler().give(std::move(bytes));
}

std::size_t recycled_large_bytes() { return recycler().held(); }

void map_large_allocations(std::size_t threshold) {
#if defined(__GLIBC__)
  // Setting the threshold also switches off its dynamic raising.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
#else
  (void)threshold;
#endif
}

}  // namespace tarnbeck::platform
