// Test helpers for the async primitives: run a coroutine to completion on an io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnbeck::testkit {

// Starts |a| on |io| and returns a slot that holds its result once it finished.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  return out;
}

inline std::shared_ptr<bool> start(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, std::move(a), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  return done;
}

// Where the last copies of a caller's work-tracking executor were let go. A thread that keeps
// such a copy after handing a completion back races the caller: once the completion has run,
// the caller may destroy its io_context, and dropping the copy then reads freed memory. Every
// tracked copy should therefore be dropped on the caller's own thread.
struct TrackedDrops {
  std::mutex mu;
  std::vector<std::thread::id> threads;

  std::vector<std::thread::id> snapshot() {
    std::lock_guard lock(mu);
    return threads;
  }
};

// An io_context executor that records in |drops| the thread on which each of its work-tracking
// copies is destroyed (moved-from copies hold nothing and are not recorded). Wrap it in an
// any_io_executor to spawn coroutines on it.
template <bool Tracked>
class DropRecordingExecutor {
  using Inner = std::conditional_t<Tracked,
                                   std::decay_t<decltype(boost::asio::prefer(
                                       std::declval<boost::asio::io_context::executor_type>(),
                                       boost::asio::execution::outstanding_work.tracked))>,
                                   boost::asio::io_context::executor_type>;

 public:
  DropRecordingExecutor(boost::asio::io_context& io, TrackedDrops& drops)
      : inner_(io.get_executor()), drops_(&drops) {}
  DropRecordingExecutor(Inner inner, TrackedDrops* drops)
      : inner_(std::move(inner)), drops_(drops) {}
  DropRecordingExecutor(const DropRecordingExecutor&) = default;
  DropRecordingExecutor(DropRecordingExecutor&& other) noexcept
      : inner_(std::move(other.inner_)), drops_(std::exchange(other.drops_, nullptr)) {}
  DropRecordingExecutor& operator=(const DropRecordingExecutor&) = default;
  DropRecordingExecutor& operator=(DropRecordingExecutor&&) = default;
  ~DropRecordingExecutor() {
    if (Tracked && drops_) {
      std::lock_guard lock(drops_->mu);
      drops_->threads.push_back(std::this_thread::get_id());
    }
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  static constexpr boost::asio::execution::outstanding_work_t query(
      boost::asio::execution::outstanding_work_t) noexcept {
    if constexpr (Tracked) {
      return boost::asio::execution::outstanding_work.tracked;
    } else {
      return boost::asio::execution::outstanding_work.untracked;
    }
  }
  DropRecordingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  DropRecordingExecutor<true> prefer(boost::asio::execution::outstanding_work_t::tracked_t) const {
    return {boost::asio::prefer(untracked(), boost::asio::execution::outstanding_work.tracked),
            drops_};
  }
  DropRecordingExecutor<false> prefer(
      boost::asio::execution::outstanding_work_t::untracked_t) const {
    return {untracked(), drops_};
  }

  template <class F>
  void execute(F f) const {
    boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::move(f));
  }

  friend bool operator==(const DropRecordingExecutor& a, const DropRecordingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.drops_ == b.drops_;
  }

 private:
  template <bool>
  friend class DropRecordingExecutor;

  boost::asio::io_context::executor_type untracked() const {
    return boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.untracked);
  }

  Inner inner_;
  TrackedDrops* drops_;
};

}  // namespace tarnbeck::testkit
