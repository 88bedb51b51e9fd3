/*
 * Drives the repeated attempts of one upload and decides after each failure whether another is
 * worth making. The coroutine probes the cloud's stored byte count, runs the upload flow under a
 * watchdog, probes again, and hands both counts to an AttemptBudget, which answers with a delay or
 * a final failure. The budget reads no clock itself, so its times must come from the same scaled
 * clock throughout a run.
 */
#include "core/sharelink/upload_attempts.h"

#include <fmt/format.h>

#include <limits>

#include "core/cloud/staging_ops.h"
#include "core/config/watchdog.h"
#include "core/sharelink/upload_flow.h"
#include "core/tasks/share_link_timing.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

asio::awaitable<std::optional<std::uint64_t>> fetch_staging_uploaded_bytes(
    const ShareLinkUploadContext& ctx, std::string staging_id) {
  auto reply = co_await cloud::get_staging_resume_info(ctx.api, staging_id);
  // A failed probe yields none, not zero, so that callers can tell an unknown count from an empty
  // upload.
  if (!reply) co_return std::nullopt;
  const auto* info = reply->response.payload();
  if (!info) co_return std::nullopt;
  co_return info->uploaded_bytes;
}

}  // namespace

// A zero budget marks a task without multipart. Growth time starts at zero, so the flat period is
// measured from the start until the count first rises.
AttemptBudget::AttemptBudget(bool multipart, SteadyTime start,
                             std::optional<std::uint64_t> baseline)
    : budget_(multipart ? nanoseconds(kNoProgressBudget) : nanoseconds(0)),
      start_(start),
      best_(baseline.value_or(0)) {}

void AttemptBudget::saw(SteadyTime now, std::uint64_t value) {
  // Only a new maximum counts as growth: after 100, a drop to 40 and a return to 100 leave the
  // time alone, while 101 moves it.
  if (value <= best_) return;
  best_ = value;
  last_growth_ = now - start_;
}

void AttemptBudget::attempt_started(SteadyTime now, std::optional<std::uint64_t> probed) {
  const std::uint64_t v = probed.value_or(best_);
  attempt_start_bytes_ = v;
  saw(now, v);
}

std::expected<nanoseconds, FinalFailure> AttemptBudget::retryable_failure(
    SteadyTime now, std::optional<std::uint64_t> probed, std::string message) {
  // A failed probe falls back to the count this attempt began with, which was already seen and so
  // cannot pass for progress.
  saw(now, probed.value_or(attempt_start_bytes_));
  const nanoseconds flat = std::max(nanoseconds(0), (now - start_) - last_growth_);
  // Must come before the comparison below, where a zero budget would always look used up and
  // replace the failure's own text.
  if (budget_ == nanoseconds(0)) {
    // Nothing to measure against: the failure stands as it is, and the task stays pending.
    return std::unexpected(FinalFailure{std::move(message), true});
  }
  // With the last growth at 600 s, a failure at 2399 s is 1799 s flat and is retried; at 2400 s
  // the budget of 1800 s is spent.
  if (flat < budget_) {
    const nanoseconds delay = tasks::retry_delay(backoffs_, kBackoffBase);
    // Stops at the maximum, since wrapping to zero would bring the short delays back.
    if (backoffs_ < std::numeric_limits<std::uint32_t>::max()) ++backoffs_;
    return delay;
  }
  return std::unexpected(FinalFailure{
      fmt::format("network too unstable — no upload progress for {}", budget_text(budget_)), true});
}

std::string budget_text(nanoseconds budget) {
  if (budget.count() == 0) return "0ns";
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(budget).count());
}

nanoseconds attempt_window(const signaling::ShareLinkUploadRequest& request) {
  const std::uint64_t n = request.multipart ? request.multipart->part_size : request.chunk_size;
  const std::chrono::seconds window = tasks::stall_window(n);
  // The cloud's largest sizes give windows of millions of years, more than the duration type
  // holds: those are the longest window it can hold (about 292 years), not an overflow.
  if (window > std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max())) {
    return nanoseconds::max();
  }
  return window;
}

asio::awaitable<std::optional<FinalFailure>> run_share_link_upload_attempts(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::string share_root, ShareReader reader) {
  const std::string staging_id = request.staging_id;
  const auto start = std::chrono::steady_clock::now();
  // Budgets are in the daemon's time: measure elapsed real time multiplied by the scale.
  auto now = [&ctx, start] {
    const auto real = std::chrono::steady_clock::now() - start;
    // A scale of 1 or less means real time; at 60, 30 real seconds count as 1800 s.
    const double scale = ctx->time_scale > 1.0 ? ctx->time_scale : 1.0;
    return start + nanoseconds(static_cast<std::int64_t>(
                       static_cast<double>(nanoseconds(real).count()) * scale));
  };
  std::optional<std::uint64_t> baseline = co_await fetch_staging_uploaded_bytes(*ctx, staging_id);
  AttemptBudget budget(request.multipart.has_value(), start, baseline);
  for (;;) {
    std::optional<std::uint64_t> probed = co_await fetch_staging_uploaded_bytes(*ctx, staging_id);
    budget.attempt_started(now(), probed);

    auto watch = std::make_shared<config::Watchdog>(ctx->scaled(attempt_window(request)),
                                                    ctx->scaled(tasks::kStallCheckInterval));
    auto flow = upload_share_link(ctx, request, share_root, watch->progress(), reader);
    auto outcome =
        co_await config::run_with_watchdog<std::optional<UploadError>>(std::move(flow), watch);
    UploadError failure;
    // Index 1 means the watchdog ended the attempt. Otherwise index 0 holds the flow's own result,
    // where an empty optional is success.
    if (outcome.index() == 1) {
      failure = retryable_error("upload stalled (no progress within inactivity window)");
    } else if (!std::get<0>(outcome)) {
      co_return std::nullopt;
    } else {
      failure = std::move(*std::get<0>(outcome));
    }
    if (!failure.retryable) co_return FinalFailure{std::move(failure.message), false};

    // Probed before the budget decides, so bytes stored during the failed attempt still count as
    // progress.
    std::optional<std::uint64_t> after = co_await fetch_staging_uploaded_bytes(*ctx, staging_id);
    auto next = budget.retryable_failure(now(), after, std::move(failure.message));
    if (!next) co_return std::move(next).error();
    co_await scaled_sleep(*ctx, *next);
  }
}

}  // namespace tarnbeck::sharelink
