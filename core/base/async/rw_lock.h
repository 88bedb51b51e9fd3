// OVERVIEW: an asynchronous read-write lock for state shared between coroutines.
//
// Many readers or one writer hold the lock at a time. Writers are preferred: once a writer
// waits, new readers wait behind it, so a steady stream of readers cannot starve writers.
// Waiting writers are served oldest first; readers waiting behind writers all enter together
// when no writer is left waiting.
//
// The guards release the lock when destroyed (on any thread); they are movable, not copyable.
//
//   auto guard = co_await state_lock.read();
//   if (!guard) co_return std::move(guard).error();   // only on cancellation
//
// Cancellation: waits honour their token's cancellation slot and end with operation_aborted (or
// kCancelled for read()/write()) without holding the lock.
//
// Thread-safe. Completions run on each waiter's associated executor.
// REQUIRES: the lock outlives its guards and every wait on it.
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

class RwLock {
 public:
  // Holds shared (read) access until destroyed or release()d.
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    RwLock* lock_ = nullptr;
  };

  // Holds exclusive (write) access until destroyed or release()d.
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    RwLock* lock_ = nullptr;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Completion: void(error_code). On success the caller holds shared access and must call
  // unlock_shared() (prefer read(), which returns a guard).
  template <class Token>
  auto async_lock_shared(Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry || writer_ || writers_waiting_ > 0) return std::nullopt;
      ++readers_;
      return detail::WaitOutcome<void>{};
    };
    return readers_q_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Completion: void(error_code). On success the caller holds exclusive access and must call
  // unlock() (prefer write(), which returns a guard).
  template <class Token>
  auto async_lock(Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this, counted = false](
            detail::WaitCall call) mutable -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry) {
        if (counted && --writers_waiting_ == 0 && !writer_) readers_q_.notify_all();
        return std::nullopt;
      }
      if (!writer_ && readers_ == 0) {
        if (counted) --writers_waiting_;
        writer_ = true;
        return detail::WaitOutcome<void>{};
      }
      if (!counted) {
        counted = true;
        ++writers_waiting_;
      }
      return std::nullopt;
    };
    return writers_q_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Errors: kCancelled "lock wait cancelled".
  boost::asio::awaitable<Result<ReadGuard>> read() {
    auto [ec] = co_await async_lock_shared(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "lock wait cancelled", ec);
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<Result<WriteGuard>> write() {
    auto [ec] = co_await async_lock(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "lock wait cancelled", ec);
    co_return WriteGuard(this);
  }

  // Non-waiting forms; an empty guard when the lock is not free for that kind of access.
  ReadGuard try_read() {
    std::lock_guard lock(mu_);
    if (writer_ || writers_waiting_ > 0) return ReadGuard();
    ++readers_;
    return ReadGuard(this);
  }
  WriteGuard try_write() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ > 0) return WriteGuard();
    writer_ = true;
    return WriteGuard(this);
  }

  // REQUIRES: the caller holds shared access.
  void unlock_shared() {
    std::lock_guard lock(mu_);
    EP_CHECK(readers_ > 0);
    if (--readers_ == 0) writers_q_.notify_one();
  }

  // REQUIRES: the caller holds exclusive access.
  void unlock() {
    std::lock_guard lock(mu_);
    EP_CHECK(writer_);
    writer_ = false;
    if (writers_waiting_ > 0) {
      writers_q_.notify_one();
    } else {
      readers_q_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t writers_waiting_ = 0;
  detail::WaitQueue<void> readers_q_{mu_};
  detail::WaitQueue<void> writers_q_{mu_};
};

}  // namespace tarnbeck
