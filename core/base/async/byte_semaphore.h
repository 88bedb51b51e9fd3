// OVERVIEW: a closable counting semaphore whose holders take any number of permits at once,
// for budgets counted in bytes.
//
//   ByteSemaphore budget(64 << 20);
//   auto held = co_await budget.acquire(chunk.size());   // waits until that many are free
//   if (!held) co_return ...;                             // closed or cancelled
//   held->shrink_to(sealed.size());                       // gives part back early
//   held->absorb(std::move(*more));                       // one reservation from two
//   auto now = budget.try_acquire(n);                     // none unless free at once
//
// Requests are served first come, first served: a large request at the head of the line keeps
// later small ones waiting, so it cannot starve. close() ends every waiting and every later
// acquire with kCancelled "byte semaphore closed"; reservations already held stay valid and
// still give their permits back.
//
// A plain thread (never one that drives the semaphore's waiters) waits with acquire_blocking.
//
// Thread-safe. Completions run on each waiter's associated executor.
// REQUIRES: the ByteSemaphore outlives every reservation and every acquire on it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

class ByteSemaphore {
 public:
  // Permits held until destroyed, release()d or shrunk.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(ByteSemaphore* owner, std::uint64_t count) : owner_(owner), count_(count) {}
    Reservation(Reservation&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        count_ = std::exchange(o.count_, 0);
      }
      return *this;
    }
    ~Reservation() { release(); }
    void release() { shrink_to(0); }
    // Gives back everything above |count|; a larger |count| changes nothing.
    void shrink_to(std::uint64_t count) {
      if (owner_ == nullptr || count >= count_) return;
      owner_->give_back(count_ - count);
      count_ = count;
      if (count_ == 0) owner_ = nullptr;
    }
    std::uint64_t count() const { return count_; }
    // Takes over the permits of |other| (of the same semaphore, or none), which is left empty.
    void absorb(Reservation&& other) {
      if (other.owner_ == nullptr) return;
      if (owner_ == nullptr) owner_ = other.owner_;
      count_ += std::exchange(other.count_, 0);
      other.owner_ = nullptr;
    }

   private:
    ByteSemaphore* owner_ = nullptr;
    std::uint64_t count_ = 0;
  };

  explicit ByteSemaphore(std::uint64_t permits) : available_(permits) {}
  ByteSemaphore(const ByteSemaphore&) = delete;
  ByteSemaphore& operator=(const ByteSemaphore&) = delete;

  // Completion: void(error_code): success (the caller then owns |count| permits and must hand
  // them to a Reservation; prefer acquire()), operation_not_permitted once closed, or
  // operation_aborted when cancelled.
  template <class Token>
  auto async_acquire(std::uint64_t count, Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this, count,
         first = true](detail::WaitCall call) mutable -> std::optional<detail::WaitOutcome<void>> {
      if (call == detail::WaitCall::kCancelParked) {
        // A waiter that leaves the line may have been all that held back the ones behind it
        // (a large request at its head keeps smaller ones waiting that would fit).
        if (available_ > 0) waiters_.notify_one();
        return std::nullopt;
      }
      if (call != detail::WaitCall::kTry) return std::nullopt;
      const bool newcomer = std::exchange(first, false);
      if (closed_) {
        return detail::WaitOutcome<void>{
            boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted)};
      }
      // A newcomer queues behind earlier waiters even when its bytes are free now.
      if (newcomer && !waiters_.empty()) return std::nullopt;
      if (available_ < count) return std::nullopt;
      available_ -= count;
      if (available_ > 0) waiters_.notify_one();  // the next in line may fit as well
      return detail::WaitOutcome<void>{};
    };
    return waiters_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Errors: kCancelled "byte semaphore closed", kCancelled "byte semaphore wait cancelled".
  boost::asio::awaitable<Result<Reservation>> acquire(std::uint64_t count) {
    auto [ec] = co_await async_acquire(count, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return wait_error(ec);
    co_return Reservation(this, count);
  }
  // The same, cancelled through |cancel| instead of the awaiting coroutine's own cancellation.
  boost::asio::awaitable<Result<Reservation>> acquire(std::uint64_t count,
                                                      boost::asio::cancellation_slot cancel) {
    auto [ec] = co_await async_acquire(
        count, boost::asio::bind_cancellation_slot(
                   cancel, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec) co_return wait_error(ec);
    co_return Reservation(this, count);
  }

  // Takes |count| permits at once when they are free and nobody waits in line; none otherwise
  // (also once closed). Never suspends.
  std::optional<Reservation> try_acquire(std::uint64_t count) {
    std::lock_guard lock(mu_);
    if (closed_ || !waiters_.empty() || available_ < count) return std::nullopt;
    available_ -= count;
    return Reservation(this, count);
  }

  // Blocks the calling thread until |count| permits are held. Same errors as acquire().
  // Never call it on a thread that runs the completions of this semaphore's waiters.
  Result<Reservation> acquire_blocking(std::uint64_t count) {
    std::promise<boost::system::error_code> done;
    auto result = done.get_future();
    async_acquire(count, [&done](boost::system::error_code ec) { done.set_value(ec); });
    const boost::system::error_code ec = result.get();
    if (ec) return wait_error(ec);
    return Reservation(this, count);
  }

  // Ends every waiting and later acquire with the closed error.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Permits free now.
  std::uint64_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  static Error wait_error(const boost::system::error_code& ec) {
    if (ec == boost::system::errc::operation_not_permitted) {
      return Error(Errc::kCancelled, "byte semaphore closed");
    }
    return Error(Errc::kCancelled, "byte semaphore wait cancelled", ec);
  }

  void give_back(std::uint64_t count) {
    std::lock_guard lock(mu_);
    available_ += count;
    waiters_.notify_one();
  }

  mutable std::mutex mu_;
  std::uint64_t available_;
  bool closed_ = false;
  detail::WaitQueue<void> waiters_{mu_};
};

}  // namespace tarnbeck
