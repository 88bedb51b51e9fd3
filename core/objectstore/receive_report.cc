#include "core/objectstore/receive_report.h"

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/log_target.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

asio::awaitable<void> report_receive_failure(const R2ReceiveContext& ctx, std::string transfer_id,
                                             std::string error, std::string phase) {
  cloud::TransferFailureDetails details;
  details.failure_phase = std::move(phase);
  details.side = "receiver";
  details.transport = "r2";
  const std::string shown = redact_secrets(error);
  std::optional<std::string_view> message(shown);
  auto sent = co_await cloud::update_transfer_status(ctx.api, transfer_id, "failed", std::nullopt,
                                                     message, details);
  if (!sent || !sent->success) {
    EP_LOG_WARN(kLogTarget, "[R2] Transfer {} failure report was not accepted: {}", transfer_id,
                sent ? sent->error.value_or("Unknown error")
                     : redact_secrets(cloud::describe_api_error(sent.error())));
  }
}

asio::awaitable<void> report_receive_completion(const R2ReceiveContext& ctx,
                                                std::string transfer_id) {
  auto sent = co_await cloud::set_transfer_status(ctx.api, transfer_id, "completed", std::nullopt,
                                                  std::nullopt);
  if (!sent || !sent->success) {
    EP_LOG_WARN(kLogTarget, "[R2] Transfer {} completion report was not accepted: {}", transfer_id,
                sent ? sent->error.value_or("Unknown error")
                     : redact_secrets(cloud::describe_api_error(sent.error())));
  }
}

}  // namespace tarnbeck::objectstore
