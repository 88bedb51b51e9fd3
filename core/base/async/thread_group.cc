#include "core/base/async/thread_group.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/async/spawn.h"

namespace tarnbeck {

namespace {
std::atomic<std::size_t> g_live{0};
}  // namespace

struct ThreadGroup::State {
  mutable std::mutex mu;
  std::vector<std::jthread> threads;
  std::vector<std::function<void()>> stops;
  bool stopped = false;
  std::vector<Error> failures;
};

ThreadGroup::ThreadGroup() : state_(std::make_unique<State>()) {}

ThreadGroup::~ThreadGroup() {
  if (!state_) return;
  stop();
  join();
}

ThreadGroup::ThreadGroup(ThreadGroup&&) noexcept = default;

ThreadGroup& ThreadGroup::operator=(ThreadGroup&& o) noexcept {
  if (this != &o) {
    if (state_) {
      stop();
      join();
    }
    state_ = std::move(o.state_);
  }
  return *this;
}

Result<void> ThreadGroup::start(std::string name,
                                std::move_only_function<void(std::stop_token)> fn) {
  if (!state_) state_ = std::make_unique<State>();
  State* st = state_.get();
  auto body = [st, name, fn = std::move(fn)](std::stop_token token) mutable {
    try {
      fn(std::move(token));
    } catch (...) {
      Error error = error_from_exception(std::current_exception());
      log_task_failure(name, error);
      error.context.push_back(fmt::format("thread '{}'", name));
      std::lock_guard lock(st->mu);
      st->failures.push_back(std::move(error));
    }
    fn = nullptr;  // what the function owns goes before the thread counts as ended
    g_live.fetch_sub(1);
  };
  std::lock_guard lock(st->mu);
  g_live.fetch_add(1);
  try {
    st->threads.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    g_live.fetch_sub(1);
    return Error(Errc::kInternal, fmt::format("failed to start thread '{}': {}", name, e.what()));
  }
  if (st->stopped) st->threads.back().request_stop();
  return ok();
}

void ThreadGroup::on_stop(std::function<void()> fn) {
  if (!state_) state_ = std::make_unique<State>();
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
    for (std::jthread& t : state_->threads) t.request_stop();
  }
  for (auto& fn : stops) fn();
}

void ThreadGroup::join() {
  if (!state_) return;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  for (std::jthread& t : threads) {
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
