// OVERVIEW: a coroutine started with a handle that can abort it and await its result.
//
//   TaskHandle<Manifest> h = spawn_task(ex, load_manifest(dir), "load manifest");
//   ...
//   h.abort();                          // asks the task to stop
//   Result<Manifest> r = co_await h.join();
//
// The task runs on its own strand of |ex|. abort() emits a terminal cancellation into it: the
// operation it awaits ends with operation_aborted (primitives in core/base/async and Asio's own
// operations honour this), and later awaits in it throw, so it unwinds. join() then gives
// kCancelled "task aborted" unless the task still produced a value or Error of its own, which
// is returned as it is.
//
// An exception escaping the task becomes an Error (error_from_exception) and is logged, like
// every failure of spawn_detached; it is also what join() returns.
//
// Dropping the handle does NOT abort the task: it runs on, detached, unless
// set_abort_on_drop(true) was called, in which case destroying the handle aborts it.
//
// A task whose coroutine is destroyed before it finishes (its io_context was destroyed while it
// waited) is finished with kCancelled "task abandoned", so whoever joins it is not left waiting
// for ever (and a joiner that is itself destroyed with that io_context is freed with it).
//
// Thread-safe: abort(), is_finished() and join() may be called from any thread; join() at most
// once per task (a second join gives kInternal "task result already taken").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/async/spawn.h"
#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(const boost::asio::any_io_executor& ex, std::string n)
      : strand(boost::asio::make_strand(ex)), name(std::move(n)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::string name;
  boost::asio::cancellation_signal signal;  // used on |strand| only
  bool started_finish = false;              // on |strand| only

  std::mutex mu;
  bool aborted = false;
  bool finished = false;
  std::optional<Result<T>> result;
  WaitQueue<void> joiners{mu};
};

// Held by a task's completion handler: finishes the task as abandoned when the handler is
// destroyed without having run.
template <class T>
class AbandonedTaskGuard {
 public:
  explicit AbandonedTaskGuard(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  AbandonedTaskGuard(AbandonedTaskGuard&& o) noexcept : st_(std::move(o.st_)) {}
  AbandonedTaskGuard& operator=(AbandonedTaskGuard&&) = delete;
  ~AbandonedTaskGuard() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (st_->finished) return;
    st_->result = Error(Errc::kCancelled, "task abandoned");
    st_->finished = true;
    st_->joiners.notify_all();
  }
  // The handler ran: nothing to do when it goes.
  void disarm() { st_.reset(); }

 private:
  std::shared_ptr<TaskState<T>> st_;
};

inline boost::asio::awaitable<Result<void>> as_result(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return ok();
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      abort_on_drop_ = o.abort_on_drop_;
    }
    return *this;
  }
  ~TaskHandle() { drop(); }

  // Asks the task to stop. No effect once it has finished. Never blocks.
  void abort() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (state_->finished) return;
      state_->aborted = true;
    }
    boost::asio::post(state_->strand, [st = state_] {
      if (!st->started_finish) st->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

  void set_abort_on_drop(bool on) { abort_on_drop_ = on; }
  bool valid() const { return state_ != nullptr; }

  // Completion: void(error_code): success once the task has finished (its result is then
  // ready for take_result), or operation_aborted when this wait was cancelled.
  template <class Token>
  auto async_wait_finished(Token&& token) {
    auto st = state_;
    detail::WaitQueue<void>::Attempt attempt =
        [st](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry || !st->finished) return std::nullopt;
      return detail::WaitOutcome<void>{};
    };
    return st->joiners.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Waits for the task and gives its result.
  // Errors: the task's own Error; kCancelled "task aborted" (aborted and ended by the
  // cancellation); kInternal for an escaped exception; kCancelled "join cancelled" when this
  // wait itself was cancelled (the task runs on); kInternal "no task" on an empty handle;
  // kInternal "task result already taken".
  boost::asio::awaitable<Result<T>> join() {
    if (!state_) co_return Error(Errc::kInternal, "no task");
    auto st = state_;  // the handle may be moved while we wait
    auto [ec] = co_await async_wait_finished(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error(Errc::kCancelled, "join cancelled", ec);
    co_return take_result(*st);
  }

 private:
  static Result<T> take_result(detail::TaskState<T>& st) {
    std::lock_guard lock(st.mu);
    if (!st.result) return Error(Errc::kInternal, "task result already taken");
    Result<T> r = std::move(*st.result);
    st.result.reset();
    return r;
  }

  void drop() {
    if (state_ && abort_on_drop_) abort();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  bool abort_on_drop_ = false;
};

// Starts |task| on a new strand of |ex| and returns its handle. |name| labels log lines.
template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& ex,
                         boost::asio::awaitable<Result<T>> task, std::string name) {
  auto st = std::make_shared<detail::TaskState<T>>(ex, std::move(name));
  auto on_done = [st, guard = detail::AbandonedTaskGuard<T>(st)](std::exception_ptr e,
                                                                 Result<T> r) mutable {
    guard.disarm();
    st->started_finish = true;
    // The coroutine's frame may still be unwinding around this call and its cancellation state
    // lives in |signal|: keep the state alive until this handler has returned.
    boost::asio::post(st->strand, [keep = st] {});
    bool aborted;
    {
      std::lock_guard lock(st->mu);
      aborted = st->aborted;
    }
    if (e) {
      Error err = error_from_exception(e);
      if (aborted && err.code == Errc::kCancelled) {
        err = Error(Errc::kCancelled, "task aborted");
      } else {
        log_task_failure(st->name, err);
      }
      r = std::move(err);
    }
    std::lock_guard lock(st->mu);
    st->result = std::move(r);
    st->finished = true;
    st->joiners.notify_all();
  };
  boost::asio::co_spawn(
      st->strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          st->signal.slot(), boost::asio::bind_executor(st->strand, std::move(on_done))));
  return TaskHandle<T>(std::move(st));
}

inline TaskHandle<void> spawn_task(const boost::asio::any_io_executor& ex,
                                   boost::asio::awaitable<void> task, std::string name) {
  return spawn_task<void>(ex, detail::as_result(std::move(task)), std::move(name));
}

}  // namespace tarnbeck
