#include "quic-transport/batch_workers.h"

#include <algorithm>

namespace tarnbeck::quic {

BatchWorkers::BatchWorkers(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { helper_loop(); });
}

BatchWorkers::~BatchWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

BatchWorkers& BatchWorkers::shared() {
  static BatchWorkers workers([] {
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>(cpus - 1, 3);
  }());
  return workers;
}

void BatchWorkers::take_indices(const std::function<void(std::size_t)>& fn, std::size_t count) {
  for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) fn(i);
}

void BatchWorkers::run(std::size_t count, const std::function<void(std::size_t)>& fn) {
  std::unique_lock busy(run_mu_, std::defer_lock);
  if (count < 2 || threads_.empty() || !busy.try_lock()) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    count_ = count;
    next_.store(0);
    ++generation_;
  }
  if (count - 1 >= threads_.size()) {
    start_.notify_all();
  } else {
    for (std::size_t i = 1; i < count; ++i) start_.notify_one();
  }
  take_indices(fn, count);
  std::unique_lock lock(mu_);
  // A helper that has not woken yet finds the run gone and waits for the next.
  done_.wait(lock, [this] { return active_ == 0; });
  fn_ = nullptr;
  count_ = 0;
}

void BatchWorkers::helper_loop() {
  std::unique_lock lock(mu_);
  // From zero, not from the count at the start: a run that began before this thread got here is
  // still joined (or found ended).
  std::uint64_t seen = 0;
  for (;;) {
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    if (fn_ == nullptr) continue;  // woke after that run had ended
    const auto* fn = fn_;
    const std::size_t count = count_;
    ++active_;
    lock.unlock();
    take_indices(*fn, count);
    lock.lock();
    if (--active_ == 0) done_.notify_all();
  }
}

}  // namespace tarnbeck::quic
