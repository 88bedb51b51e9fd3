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
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>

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

// Runs |job| on |pool|. An exception escaping it becomes Errc::kInternal with the message
// "{what}: {text}" (just "{text}" when |what| is empty), text as blocking_job_failure_text.
// REQUIRES: |what| points at a string that outlives the call (a literal).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking_job(BlockingPool& pool, F job,
                                                                          const char* what) {
  std::string failure;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_await pool.run(std::move(job));
      co_return ok();
    } else {
      co_return co_await pool.run(std::move(job));
    }
  } catch (...) {
    failure = blocking_job_failure_text(std::current_exception());
  }
  if (*what != '\0') failure = std::string(what) + ": " + failure;
  co_return Error(Errc::kInternal, std::move(failure));
}

}  // namespace tarnbeck
