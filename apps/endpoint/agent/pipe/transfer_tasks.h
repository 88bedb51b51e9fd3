// OVERVIEW: the agent's in-flight transfer tasks, so that shutdown can wait for them.
//
// A transfer started over the pipe runs in its own task (its send outlives a client that went
// away). The task is registered here under its transfer id; the daemon drains the set at
// shutdown, waiting for every task together for a bounded time.
//
// Each task yields std::optional<std::string>: none when the send succeeded, the failure text
// when it failed. An Error from the task (an escaped exception, an abort) is a crash or a
// cancellation of the task itself.
//
// Thread-safe: add(), running() and drain() may be called from any thread or coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/task.h"

namespace tarnbeck::agent::pipe {

using TransferOutcome = std::optional<std::string>;  // none: success; text: failure
using TransferTask = TaskHandle<TransferOutcome>;

class TransferTasks {
 public:
  // Registers the running task of |transfer_id|. |task| stays shared with the caller, which
  // may join it; the set only waits for it to finish. Finished tasks are forgotten lazily.
  void add(std::string transfer_id, std::shared_ptr<TransferTask> task);

  // Tasks registered and not yet finished.
  std::size_t running() const;

  // Waits for every registered task, all together, at most |limit|. Logs "Transfer {} drained"
  // (info) for each that ended and "Transfer {} drain error: {}" (warning) for each still
  // running when the limit passed. Never fails.
  boost::asio::awaitable<void> drain(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string transfer_id;
    std::shared_ptr<TransferTask> task;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Waits for one transfer task and logs how it ended: "Transfer {} drained" (info) after a
// normal end, "Transfer {} drain error: {}" (warning) with the failure text when it crashed or
// was cancelled. Takes the task's result. Never fails.
boost::asio::awaitable<void> drain_transfer_task(std::string transfer_id, TransferTask task);

}  // namespace tarnbeck::agent::pipe
