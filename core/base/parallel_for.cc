#include "core/base/parallel_for.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarnbeck {
namespace {

// One call's indices. Shared with the helpers that were told of it: a helper that comes to it
// after every index was taken only lets it go.
struct KeptJob {
  std::size_t count = 0;
  const void* ctx = nullptr;
  void (*call)(const void*, std::size_t) = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  // Runs indices until none is left to take.
  void work() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      call(ctx, i);
      if (done.fetch_add(1) + 1 == count) done.notify_all();
    }
  }
};

class KeptHelpers {
 public:
  ~KeptHelpers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Tells |helpers| helpers of |job|, starting more while fewer are idle than there are calls
  // waiting for one (at most kMaxKeptHelpers in all).
  void offer(const std::shared_ptr<KeptJob>& job, std::size_t helpers) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
      while (threads_.size() < kMaxKeptHelpers && idle_ + starting_ < queue_.size()) {
        // Where no thread can be started, the caller runs the indices itself.
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
          break;
        }
        ++starting_;
      }
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

  // Takes back what is still queued of |job| once its caller has taken every index.
  void withdraw(const std::shared_ptr<KeptJob>& job) {
    std::lock_guard lock(mu_);
    std::erase(queue_, job);
  }

 private:
  void serve() {
    bool first = true;
    for (;;) {
      std::shared_ptr<KeptJob> job;
      {
        std::unique_lock lock(mu_);
        if (first) --starting_;
        first = false;
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<KeptJob>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;      // helpers waiting for a call
  std::size_t starting_ = 0;  // helpers started that have not yet come to wait
  bool stopping_ = false;
};

KeptHelpers& kept_helpers() {
  static KeptHelpers helpers;
  return helpers;
}

}  // namespace

void for_each_index_on_kept_threads(std::size_t count, std::size_t helpers, const void* ctx,
                                    void (*call)(const void* ctx, std::size_t i)) {
  if (count == 0) return;
  helpers = std::min({helpers, count - 1, kMaxKeptHelpers});
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) call(ctx, i);
    return;
  }
  auto job = std::make_shared<KeptJob>();
  job->count = count;
  job->ctx = ctx;
  job->call = call;
  kept_helpers().offer(job, helpers);
  job->work();
  kept_helpers().withdraw(job);
  // Every index is taken; wait for those still running on a helper.
  for (std::size_t d = job->done.load(); d != count; d = job->done.load()) job->done.wait(d);
}

}  // namespace tarnbeck
