/*
 * Turns a progress update of a transfer into one request to the cloud. Failures take a richer path
 * through tasks::report_transfer_status, while other states go out as a plain status change.
 * Neither path hands an error back to the caller.
 */
#include "apps/endpoint/agent/daemon/transfer_status_update.h"

#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/tasks/transfer_report.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kStatusUpdateLog[] = "tarnbeck_agent::daemon";
}  // namespace

std::string_view cloud_status_text(protocols::TransferStatus status) {
  switch (status) {
    case protocols::TransferStatus::kPending:
      return "pending";
    case protocols::TransferStatus::kInProgress:
    case protocols::TransferStatus::kVerifying:
      return "transferring";
    case protocols::TransferStatus::kCompleted:
      return "completed";
    case protocols::TransferStatus::kFailed:
      return "failed";
    case protocols::TransferStatus::kCancelled:
      return "cancelled";
  }
  // Reached when the value matches no enumerator, for example after a cast from a number.
  return "pending";
}

asio::awaitable<void> report_transfer_status_update(cloud::ApiClient client,
                                                    TransferStatusUpdate update) {
  if (update.status == protocols::TransferStatus::kFailed) {
    // A failure goes out as a full failure report, so the cloud can classify its cause.
    std::string error = update.error.value_or("Transfer failed");
    co_await tasks::report_transfer_status(std::move(client), std::move(update.transfer_id),
                                           update.completed_chunks, std::nullopt, std::move(error),
                                           "progress_event", "unknown", "p2p");
    // Without this return the failure would also go out as a plain "failed" status change.
    co_return;
  }
  std::optional<std::string_view> error;
  // A view, not a copy: it points into |update|, which the coroutine frame keeps alive until the
  // awaited call below has ended.
  if (update.error) error = *update.error;
  auto sent = co_await cloud::set_transfer_status(
      client, update.transfer_id, cloud_status_text(update.status), update.completed_chunks, error);
  if (!sent) {
    EP_LOG_WARN(kStatusUpdateLog, "Failed to update transfer status: {}",
                cloud::describe_api_error(sent.error()));
  }
}

}  // namespace tarnbeck::agent
