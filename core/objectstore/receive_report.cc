/*
 * Opens and closes an object-store receive at the cloud. claim_receive decides whether the receive
 * may start, and settle_receive turns the result of the receive's steps into one of three
 * outcomes. A failure to claim or to download is returned as a value after it has been logged,
 * with its text redacted first. Both coroutines work from the same context, which supplies the API
 * client, the claim flag and the sleep used between completion reports.
 */
#include "core/objectstore/receive_report.h"

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/transfer_state.h"
#include "core/tasks/transfer_report.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

namespace {

// The receive's own sleep, for the waits between completion reports.
config::SleepFn report_sleep(const R2ReceiveContext& ctx) {
  // Tested before wrapping: a lambda around an empty function would itself look callable and throw
  // std::bad_function_call when run.
  if (!ctx.timing.sleep) return {};
  return [sleep = ctx.timing.sleep](config::Nanos d) {
    // The cast truncates toward zero, so 2 s becomes 2000 ms and anything under 1 ms becomes 0.
    return sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
}

}  // namespace

asio::awaitable<bool> claim_receive(const R2ReceiveContext& ctx, std::string transfer_id,
                                    std::string_view what) {
  if (!ctx.receive_claim_required) co_return true;
  auto claim = co_await claim_r2_receive(ctx, transfer_id);
  if (!claim) {
    EP_LOG_WARN(kLogTarget, "[R2] {} {} receive claim failed; leaving ready for retry: {}", what,
                transfer_id, redact_secrets(claim.error()));
    co_return false;
  }
  // A closed claim is an answer and not an error, hence the info level, but the caller gets the
  // same false.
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
                                                   Expected<ReceiveDone, std::string> result) {
  if (result) {
    EP_LOG_INFO(kLogTarget, "[R2] {} {} download complete{}", what, transfer_id, result->detail);
    // A claimed receive was handed out by the cloud, so its answer must confirm the change.
    config::SleepFn sleep = report_sleep(ctx);
    // The outcome is completed even when every report attempt fails, because the download itself
    // is done.
    co_await tasks::report_r2_completion(ctx.api, std::move(transfer_id), result->chunks,
                                         ctx.receive_claim_required, std::move(sleep));
    co_return FileReceiveOutcome::kCompleted;
  }
  // Must come before the failure branch, which would report the transfer as failed and not leave
  // it resumable.
  if (is_resumable_wait_error(result.error())) {
    EP_LOG_INFO(kLogTarget, "[R2] {} {} interrupted; leaving it resumable", what, transfer_id);
    co_return FileReceiveOutcome::kInterrupted;
  }
  // Redacted once, so the log line and the cloud report carry the same text.
  std::string shown = redact_secrets(result.error());
  EP_LOG_ERROR(kLogTarget, "[R2] {} {} download failed: {}", what, transfer_id, shown);
  std::string side = "receiver";
  std::string transport = "r2";
  co_await tasks::report_transfer_status(ctx.api, std::move(transfer_id), std::nullopt,
                                         std::nullopt, std::move(shown), std::move(phase),
                                         std::move(side), std::move(transport));
  co_return FileReceiveOutcome::kFailed;
}

}  // namespace tarnbeck::objectstore
