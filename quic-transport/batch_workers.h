// OVERVIEW: BatchWorkers, a few threads kept for the receive path's short parallel loops.
//
//   BatchWorkers::shared().run(groups.size(), [&](std::size_t i) { feed(groups[i]); });
//
// run(count, fn) calls fn(i) once for every i below |count| on the calling thread and on the
// kept helper threads, and returns once every call has returned: the caller's writes before
// run() are seen by every call, and every call's writes are seen by the caller afterwards. Each
// thread takes the next index not yet taken. The helpers sleep between runs; starting a run
// costs a wake-up, not a thread. A run while another thread's run is under way (or with one
// index, or without helpers) loops on the calling thread alone, so run() never waits for
// another caller.
//
// Threading: run() may be called from any thread; fn must be safe to call from several threads
// at once for different indices. The destructor ends and joins the helpers; no run may be under
// way then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnbeck::quic {

class BatchWorkers {
 public:
  explicit BatchWorkers(std::size_t helpers);
  ~BatchWorkers();
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  void run(std::size_t count, const std::function<void(std::size_t)>& fn);
  std::size_t helpers() const { return threads_.size(); }

  // The process's helpers for the QUIC receive path: one fewer than the processors, at most
  // three (so four threads share a batch), none on a single processor.
  static BatchWorkers& shared();

 private:
  void helper_loop();
  void take_indices(const std::function<void(std::size_t)>& fn, std::size_t count);

  std::mutex run_mu_;  // one run at a time
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;  // the run under way
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;  // counts the runs started
  std::size_t active_ = 0;        // helpers inside the current run
  bool stop_ = false;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tarnbeck::quic
