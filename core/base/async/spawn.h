// OVERVIEW: starting coroutines so that no failure goes unseen.
//
// Every coroutine is started through spawn_detached (fire and forget) or spawn_task
// (core/base/async/task.h). Both install a completion handler that turns an exception escaping
// the coroutine into an Error and logs it under the target "tarnbeck::async" with the task's
// name, so nothing escapes into the io_context's run() call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

#include "core/base/result.h"

namespace tarnbeck {

inline constexpr std::string_view kAsyncLogTarget = "tarnbeck::async";

// The Error an escaped exception stands for: a cancellation (operation_aborted, as thrown by
// an awaited operation after its coroutine was cancelled) is kCancelled; any other
// boost::system::system_error is kInternal with the error code as cause; other exceptions are
// kInternal with their what() text.
Error error_from_exception(std::exception_ptr e);

// Starts |task| on |ex| and forgets it. A returned Error is logged at error level (kCancelled
// at debug); an escaped exception is logged the same way after error_from_exception.
// |name| appears in those lines: "task 'heartbeat' failed: ...". |ex| may be a strand (it
// converts to any_io_executor and the task then runs on that strand).
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string name);
void spawn_detached(const boost::asio::any_io_executor& ex,
                    boost::asio::awaitable<Result<void>> task, std::string name);

// The same for a name with static storage (a string literal), for tasks started per stream or
// per request: the handler keeps the pointer and builds no string.
// REQUIRES: |name| outlives the task.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    const char* name);
void spawn_detached(const boost::asio::any_io_executor& ex,
                    boost::asio::awaitable<Result<void>> task, const char* name);

// Logs |error| as the failure of the task |name| (the handler spawn_detached installs).
void log_task_failure(std::string_view name, const Error& error);

}  // namespace tarnbeck
