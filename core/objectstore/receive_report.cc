#include "core/objectstore/receive_report.h"

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/transfer_state.h"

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

asio::awaitable<bool> claim_receive(const R2ReceiveContext& ctx, std::string transfer_id,
                                    std::string_view what) {
  if (!ctx.receive_claim_required) co_return true;
  auto claim = co_await claim_r2_receive(ctx, transfer_id);
  if (!claim) {
    EP_LOG_WARN(kLogTarget, "[R2] {} {} receive claim failed; leaving ready for retry: {}", what,
                transfer_id, redact_secrets(claim.error()));
    co_return false;
  }
  if (*claim == ClaimOutcome::kClosed) {
    EP_LOG_INFO(kLogTarget, "[R2] {} {} receive claim was already closed; skipping", what,
                transfer_id);
    co_return false;
  }
  co_return true;
}

asio::awaitable<FileReceiveOutcome> settle_receive(const R2ReceiveContext& ctx,
                                                   std::string transfer_id, std::string_view what,
                                                   std::string phase,
                                                   Expected<std::string, std::string> result) {
  if (result) {
    EP_LOG_INFO(kLogTarget, "[R2] {} {} download complete{}", what, transfer_id, *result);
    co_await report_receive_completion(ctx, std::move(transfer_id));
    co_return FileReceiveOutcome::kCompleted;
  }
  if (is_resumable_wait_error(result.error())) {
    EP_LOG_INFO(kLogTarget, "[R2] {} {} interrupted; leaving it resumable", what, transfer_id);
    co_return FileReceiveOutcome::kInterrupted;
  }
  EP_LOG_ERROR(kLogTarget, "[R2] {} {} download failed: {}", what, transfer_id,
               redact_secrets(result.error()));
  co_await report_receive_failure(ctx, std::move(transfer_id), std::move(result).error(),
                                  std::move(phase));
  co_return FileReceiveOutcome::kFailed;
}

}  // namespace tarnbeck::objectstore
