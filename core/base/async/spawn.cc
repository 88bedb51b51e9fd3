/*
 * Starts coroutines with a completion handler that logs the failure that ended them. An escaped
 * exception is first turned into an Error, a returned Error is used as it is, and both go to one
 * function that picks the log level from the error code.
 */
#include "core/base/async/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/log.h"

namespace tarnbeck {

// Rethrows to sort by type, so e must not be null; the handlers below test it first. system_error
// is caught ahead of its base std::exception, or the error code would be lost.
Error error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted) {
      return Error(Errc::kCancelled, "cancelled", se.code());
    }
    return Error(Errc::kInternal, se.what(), se.code());
  } catch (const std::exception& ex) {
    return Error(Errc::kInternal, ex.what());
  } catch (...) {
    return Error(Errc::kInternal, "unknown exception");
  }
}

void log_task_failure(std::string_view name, const Error& error) {
  if (error.code == Errc::kCancelled) {
    EP_LOG_DEBUG(kAsyncLogTarget, "task '{}' cancelled: {}", name, error.to_string());
  } else {
    EP_LOG_ERROR(kAsyncLogTarget, "task '{}' failed: {}", name, error.to_string());
  }
}

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string name) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, error_from_exception(e));
  });
}

void spawn_detached(const boost::asio::any_io_executor& ex,
                    boost::asio::awaitable<Result<void>> task, std::string name) {
  // e is tested first because r holds no outcome of the task when an exception ended it.
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name)](std::exception_ptr e, Result<void> r) {
                          if (e) {
                            log_task_failure(name, error_from_exception(e));
                          } else if (!r) {
                            log_task_failure(name, r.error());
                          }
                        });
}

// A string literal picks this overload over the std::string one, since decaying to a pointer needs
// no user-defined conversion. So does the result of c_str(), whose buffer must then last until the
// handler has run.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    const char* name) {
  boost::asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (e) log_task_failure(name, error_from_exception(e));
  });
}

void spawn_detached(const boost::asio::any_io_executor& ex,
                    boost::asio::awaitable<Result<void>> task, const char* name) {
  boost::asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e, Result<void> r) {
    if (e) {
      log_task_failure(name, error_from_exception(e));
    } else if (!r) {
      log_task_failure(name, r.error());
    }
  });
}

}  // namespace tarnbeck
