// OVERVIEW: the plain threads one owner starts for blocking work that runs for a whole stream
// (a send's disk readers, its bulk feeder and sealer), owned and stopped with it.
//
//   ThreadGroup threads;
//   threads.on_stop([rx = chunks.stopper()] { rx(); });   // unblocks the threads' waits
//   if (auto started = threads.start("disk reader", std::move(job)); !started) ...;
//   ...
//   threads.stop();                     // when the work is no longer wanted
//   (void)co_await threads.ended();     // a coroutine owner: every thread has returned
//
// Each thread runs its function with the group's std::stop_token. An exception escaping the
// function is the thread's failure: it is logged with the thread's name (as log_task_failure
// does for a task: "task 'disk reader' failed: ...") and kept for failures().
//
// stop() requests stop on the token and runs the stop functions (close the queues and channels
// the threads wait on) once. The owner must give stop functions that end every wait of its
// threads, and the threads must pass the token to every other wait (a rate limit), so that each
// wait that is not one step of disk or CPU work ends when stop is asked.
//
// Ending: a coroutine owner awaits ended(), which completes on the awaiting coroutine's own
// executor once every thread started so far has returned; its thread is never blocked. A plain
// thread may join() instead. The destructor never waits: it stops the threads and hands those
// still running to a process-wide reaper thread, which joins them as they end (and, at process
// exit, before the statics they may use go). So an owner dropped half-way on an event-loop
// thread (a cancelled send) returns at once, and the threads end soon after on their own; they
// must therefore own (or share) everything they touch.
//
// start() never ends the process: when no thread can be started it returns
// Error{kInternal, "failed to start thread '{name}': {reason}"}.
// Thread-safe, except that the group itself is moved or destroyed by one thread at a time.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck {

class ThreadGroup {
 public:
  ThreadGroup();
  // Stops the threads and lets them end without waiting for them (see the overview).
  ~ThreadGroup();
  ThreadGroup(ThreadGroup&&) noexcept;
  // Lets the threads held so far end as the destructor does, then takes |o|'s.
  ThreadGroup& operator=(ThreadGroup&& o) noexcept;

  // Runs |fn| on a new thread named |name|; its token is already stopped after stop().
  Result<void> start(std::string name, std::move_only_function<void(std::stop_token)> fn);
  // Adds a function that stop() runs; run at once when stop() already ran.
  void on_stop(std::function<void()> fn);
  void stop();
  // The token every thread of the group is given.
  std::stop_token stop_token() const;
  // Completes once every thread started so far has returned (at once for none). Errors:
  // kCancelled "wait cancelled" when this wait was cancelled (the threads go on).
  boost::asio::awaitable<Result<void>> ended();
  // Waits for every thread started so far. REQUIRES: called on a plain thread that is not one
  // of them, never on one that runs coroutines.
  void join();
  // The failures of the threads that ended, each with its thread's name in its context.
  std::vector<Error> failures() const;

  // Threads of every group, process-wide, whose function has not returned yet.
  static std::size_t live();

 private:
  struct State;
  void let_go();
  std::shared_ptr<State> state_;
};

}  // namespace tarnbeck
