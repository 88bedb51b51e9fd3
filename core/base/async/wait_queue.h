// OVERVIEW: the parking lot under the async primitives (internal).
// (Used by channel.h, notify.h, rw_lock.h, semaphore.h, task.h and blocking_pool.h.)
//
// A WaitQueue holds the suspended operations of one primitive (a channel's receivers, a lock's
// writers). Each operation brings an |attempt|: a function that runs under the primitive's mutex,
// checks the primitive's state and either finishes the operation (taking a value, a permit or the
// lock, and returning the outcome) or returns nullopt to keep waiting. The attempt runs once when
// the operation starts and again after each wake-up, then on the waiting operation's own executor,
// so a waiter that was cancelled in the meantime never takes anything: it ends with
// operation_aborted and hands its wake-up to the next waiter. A cancellable operation (one whose
// token has a connected cancellation slot) makes even its first attempt on its own executor,
// and completes right after the attempt that finished it: whatever it takes is delivered before
// anything else runs there, so a select whose branches run on one strand never drops a value
// that a losing branch took.
//
// Completions always run on the operation's associated executor (for a coroutine, its own) and
// never inside the call that started or woke them. A parked operation keeps its executor's work
// count up, so an io_context does not run out of work while a coroutine waits here.
//
// Lifetime: the queue (and the mutex) must outlive every operation started on it, including the
// wake-ups already posted for them. A parked operation holds its executor's work count, so the
// primitive must not outlive the io_context of an operation still parked on it: close or
// cancel, let the waiters finish, then destroy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tarnbeck::detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class R>
struct WaitOutcome {
  error_code ec;
  R value{};
};
template <>
struct WaitOutcome<void> {
  error_code ec;
};

// Why an attempt is called: to try to finish, or to clean up after a cancellation that reached
// the operation while it was parked, or after it had been woken (its wake-up is then handed to
// the next parked waiter, if any, right after the call).
enum class WaitCall { kTry, kCancelParked, kCancelWoken };

template <class R>
struct WaitSignature {
  using type = void(error_code, R);
};
template <>
struct WaitSignature<void> {
  using type = void(error_code);
};

template <class R>
class WaitQueue {
 public:
  using Outcome = WaitOutcome<R>;
  // Called under the mutex. For the cancel calls, undo any bookkeeping and return nullopt.
  using Attempt = std::move_only_function<std::optional<Outcome>(WaitCall call)>;
  using Signature = typename WaitSignature<R>::type;

  explicit WaitQueue(std::mutex& mu) : mu_(mu) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Starts an operation that finishes when |attempt| returns an outcome. Cancellable through the
  // token's cancellation slot (terminal, partial or total): the outcome is then
  // operation_aborted. Call WITHOUT holding the mutex.
  template <class Token>
  auto async_wait(Attempt attempt, Token&& token) {
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, Attempt a) { start(std::move(handler), std::move(a)); }, token,
        std::move(attempt));
  }

  // REQUIRES: the mutex is held. Lets the oldest waiter try again; false when none waits.
  bool notify_one() {
    while (!parked_.empty()) {
      auto node = std::move(parked_.front());
      parked_.pop_front();
      if (node->done) continue;
      schedule(std::move(node));
      return true;
    }
    return false;
  }

  // REQUIRES: the mutex is held. Lets every waiter try again.
  void notify_all() {
    auto all = std::move(parked_);
    parked_.clear();
    for (auto& node : all) {
      if (!node->done) schedule(std::move(node));
    }
  }

  // REQUIRES: the mutex is held.
  bool empty() const { return parked_.empty(); }

 private:
  struct Node {
    Attempt attempt;
    std::move_only_function<void(Outcome)> complete;  // runs the handler; call on |executor|
    asio::any_io_executor executor;                   // tracks outstanding work
    bool cancelled = false;
    bool done = false;
    bool waited = false;  // has been parked before: it goes back to the front of the line
  };

  template <class Handler>
  void start(Handler handler, Attempt attempt) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->attempt = std::move(attempt);
    node->executor =
        asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    node->complete = [h = std::move(handler), slot](Outcome o) mutable {
      if (slot.is_connected()) slot.clear();
      if constexpr (std::is_void_v<R>) {
        std::move(h)(o.ec);
      } else {
        std::move(h)(o.ec, std::move(o.value));
      }
    };
    std::unique_lock lock(mu_);
    if (!slot.is_connected()) {
      if (auto outcome = node->attempt(WaitCall::kTry)) {
        node->done = true;
        lock.unlock();
        post_completion(std::move(node), std::move(*outcome));
        return;
      }
      node->waited = true;
      parked_.push_back(std::move(node));
      return;
    }
    // A cancellable operation makes its first attempt on its own executor, not here: taking a
    // value now and delivering it later would leave a gap in which a cancellation (the losing
    // branch of a select) can no longer stop it, and the value would be lost with the result.
    // The attempt runs where the completion runs, right before it.
    slot.assign([this, weak = std::weak_ptr<Node>(node)](asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      cancel(weak.lock());
    });
    schedule(std::move(node));
  }

  void cancel(std::shared_ptr<Node> node) {
    if (!node) return;
    std::unique_lock lock(mu_);
    if (node->done || node->cancelled) return;
    node->cancelled = true;
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (*it == node) {
        parked_.erase(it);
        node->done = true;
        node->attempt(WaitCall::kCancelParked);
        lock.unlock();
        post_completion(std::move(node), Outcome{asio::error::operation_aborted});
        return;
      }
    }
    // Not parked: a wake-up is on its way and will see |cancelled|.
  }

  // REQUIRES: the mutex is held.
  void schedule(std::shared_ptr<Node> node) {
    auto ex = node->executor;
    asio::post(ex, [this, node = std::move(node)]() mutable { retry(std::move(node)); });
  }

  // Runs on the waiter's executor.
  void retry(std::shared_ptr<Node> node) {
    std::unique_lock lock(mu_);
    if (node->done) return;
    if (node->cancelled) {
      node->done = true;
      if (node->waited) {
        node->attempt(WaitCall::kCancelWoken);
        notify_one();  // the wake-up was meant for someone who can use it
      }                // else cancelled before its first attempt: nothing to undo or hand on
      lock.unlock();
      finish(std::move(node), Outcome{asio::error::operation_aborted});
      return;
    }
    if (auto outcome = node->attempt(WaitCall::kTry)) {
      node->done = true;
      lock.unlock();
      finish(std::move(node), std::move(*outcome));
      return;
    }
    if (node->waited) {
      parked_.push_front(std::move(node));  // keeps its place in line
    } else {
      node->waited = true;
      parked_.push_back(std::move(node));  // a first attempt joins the end of the line
    }
  }

  void post_completion(std::shared_ptr<Node> node, Outcome outcome) {
    auto ex = node->executor;
    asio::post(ex, [node = std::move(node), o = std::move(outcome)]() mutable {
      finish(std::move(node), std::move(o));
    });
  }

  static void finish(std::shared_ptr<Node> node, Outcome outcome) {
    auto complete = std::move(node->complete);
    node->attempt = nullptr;  // drops values the attempt still holds (an unsent message)
    node.reset();
    complete(std::move(outcome));
  }

  std::mutex& mu_;
  std::deque<std::shared_ptr<Node>> parked_;
};

}  // namespace tarnbeck::detail
