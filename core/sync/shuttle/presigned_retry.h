// OVERVIEW: the retry loop that presigned object-store requests of the shuttle (GETs and PUTs)
// share. An attempt ends as a success, a retryable failure (repeated after the jittered back-off
// of the shuttle's retry schedule), a permanent failure (returned at once) or a refused presign
// (403): the URL is then refreshed once and the attempt made again; a second refusal is permanent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::shuttle {

// A fresh presigned URL for the same object key, or the reason there is none.
using UrlRefresh = std::function<boost::asio::awaitable<Result<std::string>>()>;

enum class PresignedOutcome { kSuccess, kRetryable, kPermanent, kRefresh };

struct PresignedAttempt {
  PresignedOutcome outcome = PresignedOutcome::kSuccess;
  Error error;
  std::string body;  // a GET's answer
};

// A failed attempt: kProtocol for a permanent one, else kUnavailable.
PresignedAttempt presigned_failure(PresignedOutcome outcome, std::string message);

// How an object-store answer outside 2xx ends an attempt: 403 refreshes the URL, 404 is
// retryable only with |extended| retries, 408 and 429 are retryable, other 4xx permanent, the
// rest retryable.
PresignedOutcome classify_object_status(std::uint16_t status, bool extended);

struct PresignedRetry {
  std::string label;  // names the object in log lines and error texts
  bool extended_retries = false;
  // Draws the wait for a back-off delay; by default uniformly between half and all of it.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// Runs |attempt| against |url| until it succeeds, fails for good or the schedule ends, and
// returns the successful attempt's body or the last error (for "<label> re-presign failed:
// <error>" when a refresh fails).
boost::asio::awaitable<Result<std::string>> run_presigned_with_retry(
    PresignedRetry retry, std::string url, UrlRefresh refresh,
    std::function<boost::asio::awaitable<PresignedAttempt>(const std::string& url)> attempt);

}  // namespace tarnbeck::shuttle
