// OVERVIEW: a bounded queue between two plain threads, with ends that notice each other going.
//
//   auto [tx, rx] = make_blocking_queue<Item>(8);
//   thread A: if (!tx.put(std::move(item))) return;   // receiver gone: stop quietly
//   thread B: while (auto item = rx.take()) ...;      // none once the sender is gone and drained
//
// put() blocks while the queue is full; take() blocks while it is empty. Destroying (or
// close()-ing) the sending end lets the receiver drain what is queued and then see the end;
// destroying the receiving end makes every put, waiting or later, fail at once.
// Each end is used by one thread at a time; the two ends may live on different threads.
// stopper() gives a function that ends the queue for both sides from any thread (queued items
// are dropped, every put fails and every take ends), for an owner that stops the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/result.h"

namespace tarnbeck::transfer {

namespace detail {
template <class T>
struct BlockingQueueState {
  explicit BlockingQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  const std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
std::function<void()> queue_stopper(const std::shared_ptr<BlockingQueueState<T>>& st) {
  return [st] {
    if (!st) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      st->receiver_gone = true;
      dropped.swap(st->items);
    }
    st->cv.notify_all();
  };
}
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::BlockingQueueState<T>> st) : st_(std::move(st)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~QueueSender() { close(); }

  // Queues |item|, waiting for room. False (the item is dropped) when the receiver is gone.
  bool put(T item) {
    if (!st_) return false;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->receiver_gone || st_->items.size() < st_->capacity; });
    if (st_->receiver_gone) return false;
    st_->items.push_back(std::move(item));
    st_->cv.notify_all();
    return true;
  }

  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_gone = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }

  std::function<void()> stopper() const { return detail::queue_stopper(st_); }

 private:
  std::shared_ptr<detail::BlockingQueueState<T>> st_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::BlockingQueueState<T>> st) : st_(std::move(st)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item, waiting for one; none once the sender is gone and the queue is drained.
  std::optional<T> take() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->sender_gone || !st_->items.empty(); });
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->cv.notify_all();
    return out;
  }

  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
      st_->items.clear();
    }
    st_->cv.notify_all();
    st_.reset();
  }

  std::function<void()> stopper() const { return detail::queue_stopper(st_); }

 private:
  std::shared_ptr<detail::BlockingQueueState<T>> st_;
};

// REQUIRES: capacity >= 1.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_blocking_queue(std::size_t capacity) {
  EP_CHECK(capacity >= 1);
  auto st = std::make_shared<detail::BlockingQueueState<T>>(capacity);
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace tarnbeck::transfer
