// OVERVIEW: the threads that run blocking work (file I/O, hashing, compression, SQLite) for
// coroutines.
//
//   auto job = [path] { return read_file(path); };   // named: see below
//   Result<Bytes> data = co_await pool.run(std::move(job));
//
// run() queues the function on the pool's threads and suspends the calling coroutine; when the
// function returns, the coroutine resumes on its OWN executor (never on a pool thread), with the
// function's return value. An exception thrown by the function is rethrown in the coroutine
// (functions here should return Result instead).
//
// Back-pressure: the pool counts queued and running jobs. At |queue_limit| or more it is "over
// limit": run() still accepts work, but callers that produce work from the network (a peer's
// incoming blocks) should check over_limit() after queueing and stop reading until
// wait_below_limit() completes, as a disk thread tells peers to hold off when its queue is full.
//
// Cancellation: a queued or running job is not cancelled; run() completes when it has run.
//
// g++ 12 destroys a class-type temporary that appears inside a co_await expression twice, so a
// lambda with non-trivial captures must be named before it is passed (as above).
// Thread-safe. The destructor waits for every queued job.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

class BlockingPool {
 public:
  // REQUIRES: threads >= 1, queue_limit >= 1.
  BlockingPool(std::size_t threads, std::size_t queue_limit)
      : pool_(threads), threads_(threads), limit_(queue_limit) {
    EP_CHECK(threads >= 1 && queue_limit >= 1);
  }
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs |fn| on a pool thread; see the overview.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    return run_impl(this, std::move(fn));
  }

  // Runs |fn| on a pool thread and tells no one when it has run: for work whose result is
  // picked up elsewhere, which must not keep a caller's executor (or its io_context) busy or
  // alive. |fn| must own what it uses; exceptions it throws are dropped. Counts toward
  // pending() like run().
  template <class F>
  void post_detached(F fn) {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    boost::asio::post(pool_, [this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(mu_);
      if (--pending_ < limit_) below_limit_.notify_all();
    });
  }

  // The threads the jobs run on.
  std::size_t threads() const { return threads_; }
  // Jobs queued or running.
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }
  bool over_limit() const {
    std::lock_guard lock(mu_);
    return pending_ >= limit_;
  }

  // Completion: void(error_code): success once fewer than queue_limit jobs are pending (at
  // once when that is already so), or operation_aborted when cancelled.
  template <class Token>
  auto async_wait_below_limit(Token&& token) {
    detail::WaitQueue<void>::Attempt attempt =
        [this](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry || pending_ >= limit_) return std::nullopt;
      return detail::WaitOutcome<void>{};
    };
    return below_limit_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

 private:
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&>> run_impl(BlockingPool* self, F fn) {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot out{};
    std::exception_ptr error;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [self, &fn, &out, &error](auto handler) {
          self->submit(std::move(handler), fn, out, error);
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  // Queues |fn|; the caller's frame (holding |fn|, |out|, |error|) stays suspended until
  // |handler| runs, so the references stay valid.
  template <class Handler, class F, class Slot>
  void submit(Handler handler, F& fn, Slot& out, std::exception_ptr& error) {
    auto ex = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
        boost::asio::execution::outstanding_work.tracked);
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    boost::asio::post(pool_, [this, h = std::move(handler), ex, &fn, &out, &error]() mutable {
      try {
        if constexpr (std::is_same_v<Slot, bool>) {
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        if (--pending_ < limit_) below_limit_.notify_all();
      }
      boost::asio::post(ex, std::move(h));
    });
  }

  boost::asio::thread_pool pool_;
  const std::size_t threads_;
  mutable std::mutex mu_;
  std::size_t pending_ = 0;
  const std::size_t limit_;
  detail::WaitQueue<void> below_limit_{mu_};
};

}  // namespace tarnbeck
