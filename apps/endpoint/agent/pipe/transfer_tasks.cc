/*
 * Keeps a locked list of running transfers and waits for them to end within one time limit. New
 * entries push finished ones out, so the list shrinks only when something is added. Draining works
 * on a copy of the list, so a transfer added after the copy is neither waited for nor logged by
 * that drain.
 */
#include "apps/endpoint/agent/pipe/transfer_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "core/base/async/select.h"
#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;

void TransferTasks::add(std::string transfer_id, std::shared_ptr<TransferTask> task) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const Entry& e) { return e.task->is_finished(); });
  entries_.push_back(Entry{std::move(transfer_id), std::move(task)});
}

std::size_t TransferTasks::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.task->is_finished() ? 0 : 1;
  return n;
}

namespace {

asio::awaitable<void> wait_finished(std::shared_ptr<TransferTask> task) {
  // The tuple form returns a wait's error as a value, dropped here, so a cancelled wait does not
  // throw into the drain.
  co_await task->async_wait_finished(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> wait_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> TransferTasks::drain(std::chrono::milliseconds limit) {
  std::vector<Entry> entries;
  {
    // The lock covers only the copy: held across the co_await below, it would block add() and
    // running() for the whole drain.
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // One deadline serves all the waits in turn. With a 5 s limit and three stuck tasks, the first
  // uses up the 5 s and the other two time out at once, so the total is about 5 s, not 15.
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  for (Entry& e : entries) {
    if (!e.task->is_finished()) {
      auto finished = wait_finished(e.task);
      auto timeout = wait_until(deadline);
      co_await select(std::move(finished), std::move(timeout));
    }
    if (e.task->is_finished()) {
      EP_LOG_INFO(kPipeTarget, "Transfer {} drained", e.transfer_id);
    } else {
      EP_LOG_WARN(kPipeTarget, "Transfer {} drain error: {}", e.transfer_id,
                  "still running when the drain limit passed");
    }
  }
}

asio::awaitable<void> drain_transfer_task(std::string transfer_id, TransferTask task) {
  Result<TransferOutcome> r = co_await task.join();
  // Only an Error from the task is a drain error; a send that ended with a failure text also logs
  // as drained.
  if (r) {
    EP_LOG_INFO(kPipeTarget, "Transfer {} drained", transfer_id);
  } else {
    EP_LOG_WARN(kPipeTarget, "Transfer {} drain error: {}", transfer_id, r.error().to_string());
  }
}

}  // namespace tarnbeck::agent::pipe
