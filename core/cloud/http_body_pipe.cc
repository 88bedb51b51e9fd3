#include "core/cloud/http_body_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnbeck::cloud {

void HttpBodyPipe::notify_locked_unlock(std::unique_lock<std::mutex>& lock) {
  bool wake = std::exchange(consumer_waiting_, false);
  auto ready = ready_;
  lock.unlock();
  if (wake && ready) ready();
}

bool HttpBodyPipe::push(std::string piece) {
  std::unique_lock lock(mu_);
  if (!closed_ && pieces_.size() >= capacity_) {
    ++blocked_pushes_;
    blocked_.notify_all();
    space_.wait(lock, [&] { return closed_ || pieces_.size() < capacity_; });
    --blocked_pushes_;
  }
  if (closed_ || finished_ || failure_) return false;
  if (piece.empty()) return true;
  pieces_.push_back(std::move(piece));
  notify_locked_unlock(lock);
  return true;
}

void HttpBodyPipe::finish() {
  std::unique_lock lock(mu_);
  if (finished_ || failure_) return;
  finished_ = true;
  notify_locked_unlock(lock);
}

void HttpBodyPipe::fail(std::string message) {
  std::unique_lock lock(mu_);
  if (finished_ || failure_) return;
  failure_ = std::move(message);
  notify_locked_unlock(lock);
}

HttpBodyPipe::ReadResult HttpBodyPipe::read(char* out, std::size_t capacity) {
  std::unique_lock lock(mu_);
  if (failure_) return {ReadKind::kFailed, 0};
  std::size_t copied = 0;
  while (copied < capacity && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    std::size_t n = std::min(capacity - copied, front.size() - offset_);
    std::memcpy(out + copied, front.data() + offset_, n);
    copied += n;
    offset_ += n;
    if (offset_ == front.size()) {
      pieces_.pop_front();
      offset_ = 0;
    }
  }
  if (copied > 0) {
    lock.unlock();
    space_.notify_one();
    return {ReadKind::kData, copied};
  }
  if (finished_) return {ReadKind::kEnd, 0};
  consumer_waiting_ = true;
  return {ReadKind::kPending, 0};
}

void HttpBodyPipe::set_ready_callback(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  ready_ = std::move(callback);
}

void HttpBodyPipe::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pieces_.clear();
    ready_ = nullptr;
  }
  space_.notify_all();
}

std::optional<std::string> HttpBodyPipe::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void HttpBodyPipe::wait_for_blocked_push_for_testing() {
  std::unique_lock lock(mu_);
  blocked_.wait(lock, [&] { return blocked_pushes_ > 0; });
}

}  // namespace tarnbeck::cloud
