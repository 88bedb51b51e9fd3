// OVERVIEW: the one way to run a blocking job (file writes, hashing, unpacking, sealing, manifest
// builds) on a BlockingPool and learn about a job that threw.
//
//   auto job = [state] { return compute_final_checksum(*state); };   // named: g++ 12
//   Result<Result<std::string>> sum =
//       co_await run_blocking_job(*pool_, std::move(job), "checksum task failed");
//
// The outer Result fails only when an exception escaped the job; the job's own value (often a
// Result itself) is the outer value, so a caller can tell a failed job from a job that threw.
// Resumes on the caller's executor (see BlockingPool::run).
//
// Tests make a job throw with set_blocking_job_fault_for_testing, naming jobs by their label.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"

namespace tarnbeck {

// The text of an exception that escaped a blocking job: its what(), or "unknown failure" for
// one that is not a std::exception.
inline std::string blocking_job_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Fault injection: while a hook is set, every job run through run_blocking_job first calls it,
// on the pool thread, with the job's label; an exception the hook throws counts as one the job
// threw. An empty function removes the hook. For tests only.
using BlockingJobFault = std::function<void(std::string_view label)>;

namespace detail {
struct BlockingJobFaultSlot {
  std::atomic<bool> set{false};
  std::mutex mu;
  BlockingJobFault hook;  // guarded by mu
};
inline BlockingJobFaultSlot& blocking_job_fault_slot() {
  static BlockingJobFaultSlot slot;
  return slot;
}
inline void run_blocking_job_fault(std::string_view label) {
  BlockingJobFaultSlot& slot = blocking_job_fault_slot();
  if (!slot.set.load(std::memory_order_acquire)) return;
  BlockingJobFault hook;
  {
    std::lock_guard lock(slot.mu);
    hook = slot.hook;
  }
  if (hook) hook(label);
}
}  // namespace detail

// Calls the fault hook with |label| (nothing happens without one): marks a step inside a job
// whose failure its caller catches and handles on its own.
inline void blocking_job_fault_point(std::string_view label) {
  detail::run_blocking_job_fault(label);
}

inline void set_blocking_job_fault_for_testing(BlockingJobFault hook) {
  detail::BlockingJobFaultSlot& slot = detail::blocking_job_fault_slot();
  std::lock_guard lock(slot.mu);
  slot.set.store(static_cast<bool>(hook), std::memory_order_release);
  slot.hook = std::move(hook);
}

// Runs |job| on |pool|. An exception escaping it becomes Errc::kInternal with the message
// "{what}: {text}" (just "{text}" when |what| is empty), text as blocking_job_failure_text.
// |label| names the job to the fault hook; without one, |what| does.
// REQUIRES: |what| and |label| point at strings that outlive the call (literals).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking_job(
    BlockingPool& pool, F job, const char* what, const char* label = nullptr) {
  std::string failure;
  const std::string_view named = label != nullptr ? label : what;
  auto guarded = [job = std::move(job), named]() mutable -> std::invoke_result_t<F&> {
    detail::run_blocking_job_fault(named);
    return job();
  };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_await pool.run(std::move(guarded));
      co_return ok();
    } else {
      co_return co_await pool.run(std::move(guarded));
    }
  } catch (...) {
    failure = blocking_job_failure_text(std::current_exception());
  }
  if (*what != '\0') failure = std::string(what) + ": " + failure;
  co_return Error(Errc::kInternal, std::move(failure));
}

// For a job that answers a Result of its own: a job that threw fails that Result with the text
// above, so the caller sees one failure whichever way the job failed.
// REQUIRES: as run_blocking_job.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_result(BlockingPool& pool, F job,
                                                                     const char* what,
                                                                     const char* label = nullptr) {
  auto ran = co_await run_blocking_job(pool, std::move(job), what, label);
  if (!ran) co_return std::move(ran).error();
  co_return std::move(*ran);
}

}  // namespace tarnbeck
