// OVERVIEW: the plain threads one owner starts for blocking work that runs for a whole stream
// (a send's disk readers, its bulk feeder and sealer), owned and joined instead of detached.
//
//   ThreadGroup threads;
//   threads.on_stop([rx = chunks.stopper()] { rx(); });   // unblocks the threads' waits
//   if (auto started = threads.start("disk reader", std::move(job)); !started) ...;
//
// Each thread runs its function with a std::stop_token. An exception escaping the function is
// the thread's failure: it is logged with the thread's name (as log_task_failure does for a
// task: "task 'disk reader' failed: ...") and kept for failures().
//
// stop() requests stop on every thread and runs the stop functions (close the queues and
// channels the threads wait on) once; join() waits for every thread. The destructor does both,
// in that order, so an owner that is dropped half-way leaves no thread behind. The owner must
// give stop functions that end every wait of its threads that is not bounded by one step of
// disk or CPU work; then the join never waits for an io thread.
//
// start() never ends the process: when no thread can be started it returns
// Error{kInternal, "failed to start thread '{name}': {reason}"}.
// Thread-safe, except that the group itself is moved or destroyed by one thread at a time.
#pragma once

#include <atomic>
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
  ~ThreadGroup();
  ThreadGroup(ThreadGroup&&) noexcept;
  ThreadGroup& operator=(ThreadGroup&&) noexcept;

  // Runs |fn| on a new thread named |name|.
  Result<void> start(std::string name, std::move_only_function<void(std::stop_token)> fn);
  // Adds a function that stop() runs; run at once when stop() already ran.
  void on_stop(std::function<void()> fn);
  void stop();
  // Waits for every thread started so far. REQUIRES: not called from one of them.
  void join();
  // The failures of the threads that ended, each with its thread's name in its context.
  std::vector<Error> failures() const;

  // Threads of every group, process-wide, whose function has not returned yet.
  static std::size_t live();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnbeck
