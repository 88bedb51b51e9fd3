// OVERVIEW: a counting semaphore for coroutines: at most N holders of a permit at a time.
//
//   Semaphore slots(2);
//   auto permit = co_await slots.acquire();   // waits while all N are held
//   if (!permit) co_return ...;               // cancelled
//   ...                                       // the permit goes back when destroyed
//
// Waiters are served oldest first when a permit comes back; an acquire that finds a permit free
// takes it at once. Cancellation: an acquire honours its token's cancellation slot (for example
// the losing branch of a select) and ends with operation_aborted without taking a permit; a
// permit released to it while it was being cancelled goes to the next waiter.
//
// Thread-safe. Completions run on each waiter's associated executor.
// REQUIRES: the Semaphore outlives every permit and every acquire on it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

class Semaphore {
 public:
  // One permit, held until destroyed or release()d.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Completion: void(error_code). On success the caller holds a permit and must give it back
  // through a Permit (prefer acquire(), which returns one).
  template <class Token>
  auto async_acquire(Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry || available_ == 0) return std::nullopt;
      --available_;
      return detail::WaitOutcome<void>{};
    };
    return waiters_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Errors: kCancelled "semaphore wait cancelled".
  boost::asio::awaitable<Result<Permit>> acquire() {
    auto [ec] = co_await async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "semaphore wait cancelled", ec);
    co_return Permit(this);
  }

  // A permit when one is free now, else an empty one.
  Permit try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return Permit();
    --available_;
    return Permit(this);
  }

  // Permits free now.
  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  void give_back() {
    std::lock_guard lock(mu_);
    ++available_;
    waiters_.notify_one();
  }

  mutable std::mutex mu_;
  std::size_t available_;
  detail::WaitQueue<void> waiters_{mu_};
};

}  // namespace tarnbeck
