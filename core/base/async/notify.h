// OVERVIEW: a one-permit wake-up signal between coroutines (an asynchronous auto-reset event).
//
// notify_one() wakes the oldest waiter (each call wakes a different one); with nobody waiting it
// stores a permit, at most one, so any number of notifications while nobody waits wake exactly
// one later wait. A waiter that finds the permit takes it and returns at once. Typical use: a
// "something changed, look again" doorbell whose notifications may be merged.
//
// Cancellation: a wait honours its token's cancellation slot and ends with operation_aborted
// without consuming a permit.
//
// Thread-safe. Completions run on each waiter's associated executor.
// REQUIRES: the Notify outlives every wait on it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <mutex>

#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores the permit when nobody waits.
  void notify_one() {
    std::lock_guard lock(mu_);
    if (waiters_.notify_one()) {
      ++wakes_;  // a token for the woken waiter (or whichever wait comes first)
    } else {
      permit_ = true;
    }
  }

  // Completion: void(error_code): success once a permit was taken, or operation_aborted.
  template <class Token>
  auto async_wait(Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
      if (call == detail::WaitCall::kCancelWoken && waiters_.empty() && wakes_ > 0) {
        // Nobody left to hand the wake-up to: keep it as the stored permit.
        --wakes_;
        permit_ = true;
      }
      if (call != detail::WaitCall::kTry) return std::nullopt;
      if (wakes_ > 0) {
        --wakes_;
      } else if (permit_) {
        permit_ = false;
      } else {
        return std::nullopt;
      }
      return detail::WaitOutcome<void>{};
    };
    return waiters_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Errors: kCancelled "wait cancelled".
  boost::asio::awaitable<Result<void>> wait() {
    auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "wait cancelled", ec);
    co_return ok();
  }

  // True when a permit is stored (nobody has taken the last notification yet).
  bool has_permit() const {
    std::lock_guard lock(mu_);
    return permit_;
  }

 private:
  mutable std::mutex mu_;
  bool permit_ = false;
  std::size_t wakes_ = 0;  // notifications handed to woken waiters, not yet taken
  detail::WaitQueue<void> waiters_{mu_};
};

}  // namespace tarnbeck
