#include "apps/endpoint/agent/daemon/shares_worker.h"

#include "core/base/log.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kSharesWorkerLog[] = "tarnbeck_agent::daemon";
}

asio::awaitable<void> run_shares_reconciliation(std::shared_ptr<ShareReconcileQueue> queue,
                                                ShareReconcileRoutine routine) {
  for (;;) {
    auto next = co_await queue->receive();
    if (!next) break;
    ShareReconcileRequest request = std::move(*next);
    ShareReconcileResult result;
    if (routine) {
      result = co_await routine(std::move(request.entries));
    } else {
      result.error = "share reconciliation is not available";
    }
    request.reply.send(std::move(result));
  }
  queue->close();
  EP_LOG_WARN(kSharesWorkerLog, "[Shares] Cloud reconciliation worker stopped");
}

}  // namespace tarnbeck::agent
