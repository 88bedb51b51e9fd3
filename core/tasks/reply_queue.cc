#include "core/tasks/reply_queue.h"

#include <optional>

namespace tarnbeck::tasks {
namespace asio = boost::asio;

asio::awaitable<Result<void>> ReplyQueue::send_message(signaling::SignalingMessage message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(Errc::kUnavailable, "channel closed");
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  co_return ok();
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_one();
}

std::size_t ReplyQueue::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

asio::awaitable<void> ReplyQueue::drain() {
  for (;;) {
    std::optional<signaling::SignalingMessage> next;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      } else {
        done = closed_;
      }
    }
    if (next) {
      signaling::SignalingMessage message = std::move(*next);
      (void)co_await connection_->send_message(std::move(message));
      continue;
    }
    if (done) co_return;
    Result<void> woke = co_await ready_.wait();
    if (!woke) co_return;
  }
}

}  // namespace tarnbeck::tasks
