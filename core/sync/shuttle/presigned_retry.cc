/*
 * Drives one presigned request until it succeeds, fails for good or runs out of attempts.
 * attempt_once reports an outcome: kRefresh leads to a new URL and another send within the same
 * attempt, kRetryable to a back-off and the next attempt, and success or a permanent failure
 * returns at once. presigned_failure and classify_object_status give callers the outcomes that
 * steer this loop.
 */
#include "core/sync/shuttle/presigned_retry.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/config/retry.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

namespace asio = boost::asio;

// kRefresh gets kUnavailable just like kRetryable; the loop changes the code to kProtocol if the
// refusal turns out to be final.
PresignedAttempt presigned_failure(PresignedOutcome outcome, std::string message) {
  const Errc code = outcome == PresignedOutcome::kPermanent ? Errc::kProtocol : Errc::kUnavailable;
  return PresignedAttempt{outcome, Error(code, std::move(message)), {}};
}

// 403, 404, 408 and 429 must be tested before the general 4xx range, which would make them
// permanent. Whatever is left, such as 302 or 503, is retryable.
PresignedOutcome classify_object_status(std::uint16_t status, bool extended) {
  if (status == 403) return PresignedOutcome::kRefresh;
  if (status == 404) return extended ? PresignedOutcome::kRetryable : PresignedOutcome::kPermanent;
  if (status == 408 || status == 429) return PresignedOutcome::kRetryable;
  if (status >= 400 && status <= 499) return PresignedOutcome::kPermanent;
  return PresignedOutcome::kRetryable;
}

asio::awaitable<Result<std::string>> run_presigned_with_retry(
    PresignedRetry retry, std::string url, UrlRefresh refresh,
    std::function<asio::awaitable<PresignedAttempt>(const std::string& url)> attempt_once) {
  const std::string& label = retry.label;
  // The URL state of this request; only this coroutine touches it.
  bool refreshed = false;
  // Stays set when a refresh fails, so the next attempt asks for a URL before it sends.
  // |refreshed| is set only by a refresh that worked, so failed ones do not use up the single
  // fresh URL.
  bool refresh_pending = false;
  const config::RetrySchedule schedule = shuttle_retry_delays(retry.extended_retries);
  const std::uint32_t attempts = schedule.max_attempts();
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (std::uint32_t n = 0; n < attempts; ++n) {
    PresignedAttempt attempt;
    bool done = false;
    if (refresh_pending) {
      auto fresh = co_await refresh();
      if (fresh) {
        url = std::move(*fresh);
        refreshed = true;
        refresh_pending = false;
      } else {
        attempt = presigned_failure(
            PresignedOutcome::kRetryable,
            fmt::format("{} re-presign failed: {}", label, fresh.error().to_string()));
        // The old URL was already refused, so this attempt ends without a send or a retry line and
        // goes straight to the back-off.
        done = true;
      }
    }
    if (!done && n > 0) {
      EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] retrying {} (attempt {})", label, n + 1);
    }
    // Runs at most twice per attempt: a second kRefresh finds |refreshed| set and leaves as
    // permanent.
    while (!done) {
      attempt = co_await attempt_once(url);
      if (attempt.outcome != PresignedOutcome::kRefresh) break;
      if (refreshed) {
        attempt.outcome = PresignedOutcome::kPermanent;
        attempt.error.code = Errc::kProtocol;
        break;
      }
      refresh_pending = true;
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] {} presign rejected; refreshing URL", label);
      auto fresh = co_await refresh();
      if (!fresh) {
        attempt = presigned_failure(
            PresignedOutcome::kRetryable,
            fmt::format("{} re-presign failed: {}", label, fresh.error().to_string()));
        break;
      }
      url = std::move(*fresh);
      refreshed = true;
      refresh_pending = false;
    }
    if (attempt.outcome == PresignedOutcome::kSuccess) co_return std::move(attempt.body);
    if (attempt.outcome == PresignedOutcome::kPermanent) co_return std::move(attempt.error);
    last = std::move(attempt.error);
    // Without a delay there is no wait. In the plain schedule 250 ms, 750 ms and 2 s follow n = 0,
    // 1 and 2, and the last attempt, n = 3, has none.
    if (auto d = config::backoff_delay(schedule, n)) {
      const auto wait = retry.jitter ? retry.jitter(*d) : config::jittered_delay(*d);
      asio::steady_timer timer(ex, wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Reached only when every attempt ended as retryable; the newest error is returned.
  co_return last;
}

}  // namespace tarnbeck::shuttle
