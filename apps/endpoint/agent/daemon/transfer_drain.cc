#include "apps/endpoint/agent/daemon/transfer_drain.h"

#include "core/base/async/select.h"
#include "core/base/log.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kTransferDrainLog[] = "tarnbeck_agent::daemon";
}  // namespace

asio::awaitable<void> drain_transfers(const DaemonClock& clock, ActiveTransfers& active,
                                      pipe::TransferTasks& pipe_sends) {
  std::map<std::string, TaskHandle<void>> draining;
  {
    std::lock_guard guard(active.mu);
    draining.swap(active.handles);
  }
  // A send that only waits between two attempts is not waited for: it has nothing under way,
  // and its next attempt may be minutes away (a peer-to-peer send's journal entry takes it up
  // again at the next start).
  std::size_t waiting_to_retry = 0;
  for (const auto& entry : draining) {
    if (tasks::transfer_is_pausing(active, entry.first)) ++waiting_to_retry;
  }
  // Sends started over the pipe are drained too: a local copy is not cut off by a restart.
  const std::size_t pipe_count = pipe_sends.running();
  const std::size_t count = draining.size() - waiting_to_retry + pipe_count;
  if (waiting_to_retry > 0) {
    EP_LOG_INFO(kTransferDrainLog, "Not waiting for {} transfer(s) that wait to try again",
                waiting_to_retry);
  }
  if (count == 0) co_return;
  EP_LOG_INFO(kTransferDrainLog, "Draining {} active transfer(s) (up to 300s)...", count);
  const auto deadline = clock.now() + kDrainLimit;
  for (auto& [id, handle] : draining) {
    const auto now = clock.now();
    if (now >= deadline) break;
    auto joined = handle.join();
    auto limit = clock.wait(deadline - now);
    auto paused = tasks::until_pausing(active, id);
    // The task's own end, its next wait between attempts, or the limit: its result was logged
    // by the task itself.
    (void)co_await select(std::move(joined), std::move(limit), std::move(paused));
  }
  const auto now = clock.now();
  if (pipe_count > 0 && now < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.real(deadline - now));
    co_await pipe_sends.drain(left);
  }
}

}  // namespace tarnbeck::agent
