#include "apps/endpoint/agent/daemon/shares_worker.h"

#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kLog[] = "tarnbeck_agent::daemon";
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
    if (request.reply) (void)request.reply->try_send(std::move(result));
  }
  EP_LOG_WARN(kLog, "[Shares] Cloud reconciliation worker stopped");
}

asio::awaitable<void> delete_cloud_shares(cloud::ApiClient client,
                                          std::vector<std::string> share_ids) {
  for (const auto& id : share_ids) {
    auto deleted = co_await cloud::delete_share(client, id);
    (void)deleted;
  }
}

}  // namespace tarnbeck::agent
