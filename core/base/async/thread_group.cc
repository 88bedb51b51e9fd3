#include "core/base/async/thread_group.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/async/spawn.h"
#include "core/base/async/wait_queue.h"

namespace tarnbeck {

namespace {

std::atomic<std::size_t> g_live{0};

// Joins the threads of dropped groups as they end, on a thread of its own, so that no owner
// waits for them. Destroyed with the other statics at exit, after it has joined every thread
// handed to it (all of them were asked to stop).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void take(std::vector<std::thread> threads) {
    if (threads.empty()) return;
    std::unique_lock lock(mu_);
    if (!worker_.joinable() && !quit_) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread for the reaper: the threads run on detached rather than be waited for.
        lock.unlock();
        for (std::thread& t : threads) t.detach();
        return;
      }
    }
    for (std::thread& t : threads) queue_.push_back(std::move(t));
    lock.unlock();
    cv_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
    for (std::thread& t : queue_) t.join();  // handed over after the reaper's thread ended
  }

 private:
  Reaper() = default;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::thread t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> queue_;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace

struct ThreadGroup::State {
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::stop_source stop;
  std::vector<std::function<void()>> stops;
  bool stopped = false;
  std::size_t running = 0;  // threads whose function has not returned
  std::vector<Error> failures;
  detail::WaitQueue<void> enders{mu};  // the waits of ended()
};

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() { let_go(); }

ThreadGroup::ThreadGroup(ThreadGroup&&) noexcept = default;

ThreadGroup& ThreadGroup::operator=(ThreadGroup&& o) noexcept {
  if (this != &o) {
    let_go();
    state_ = std::move(o.state_);
  }
  return *this;
}

void ThreadGroup::let_go() {
  if (!state_) return;
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  Reaper::instance().take(std::move(threads));
  state_.reset();
}

Result<void> ThreadGroup::start(std::string name,
                                std::move_only_function<void(std::stop_token)> fn) {
  if (!state_) state_ = std::make_shared<State>();
  // The thread shares the state: a group dropped while it runs leaves it to the thread.
  std::shared_ptr<State> st = state_;
  auto body = [st, name, fn = std::move(fn)]() mutable {
    try {
      fn(st->stop.get_token());
    } catch (...) {
      Error error = error_from_exception(std::current_exception());
      log_task_failure(name, error);
      error.context.push_back(fmt::format("thread '{}'", name));
      std::lock_guard lock(st->mu);
      st->failures.push_back(std::move(error));
    }
    fn = nullptr;  // what the function owns goes before the thread counts as ended
    g_live.fetch_sub(1);
    std::lock_guard lock(st->mu);
    if (--st->running == 0) st->enders.notify_all();
  };
  std::lock_guard lock(st->mu);
  g_live.fetch_add(1);
  ++st->running;
  try {
    st->threads.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    g_live.fetch_sub(1);
    --st->running;
    return Error(Errc::kInternal, fmt::format("failed to start thread '{}': {}", name, e.what()));
  }
  return ok();
}

void ThreadGroup::on_stop(std::function<void()> fn) {
  if (!state_) state_ = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->stops.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ThreadGroup::stop() {
  if (!state_) return;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    stops = std::move(state_->stops);
    state_->stops.clear();
  }
  state_->stop.request_stop();  // runs the stop callbacks of waits on the token, unlocked
  for (auto& fn : stops) fn();
}

std::stop_token ThreadGroup::stop_token() const {
  if (!state_) return {};
  return state_->stop.get_token();
}

boost::asio::awaitable<Result<void>> ThreadGroup::ended() {
  if (!state_) co_return ok();
  std::shared_ptr<State> st = state_;  // the wait's queue lives as long as the wait
  detail::WaitQueue<void>::Attempt attempt =
      [state = st.get()](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
    if (call != detail::WaitCall::kTry || state->running != 0) return std::nullopt;
    return detail::WaitOutcome<void>{};
  };
  auto [ec] = co_await st->enders.async_wait(std::move(attempt),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Error(Errc::kCancelled, "wait cancelled", ec);
  co_return ok();
}

void ThreadGroup::join() {
  if (!state_) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::vector<Error> ThreadGroup::failures() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->failures;
}

std::size_t ThreadGroup::live() { return g_live.load(); }

}  // namespace tarnbeck
