#include "core/sync/shuttle/object_download.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/cloud/presign_ops.h"
#include "core/config/retry.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

enum class Outcome { kSuccess, kRetryable, kPermanent, kRefresh };

struct Attempt {
  Outcome outcome = Outcome::kSuccess;
  Error error;
  std::string body;
};

Attempt failure(Outcome o, std::string message) {
  return Attempt{
      o,
      Error(o == Outcome::kPermanent ? Errc::kProtocol : Errc::kUnavailable, std::move(message)),
      {}};
}

asio::awaitable<Attempt> get_once(cloud::HttpClient& client, const std::string& label,
                                  const std::string& url, const GetOptions& options) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = url;
  if (options.timeout) request.timeout = *options.timeout;
  if (options.max_body) {
    const std::uint64_t cap = *options.max_body;
    request.body_watch = [cap](std::uint64_t received) { return received <= cap; };
  }
  auto outcome = co_await client.send(std::move(request));
  if (!outcome) {
    if (options.max_body && outcome.error().kind == cloud::HttpErrorKind::kBody) {
      co_return failure(Outcome::kPermanent,
                        fmt::format("{}: body exceeds {} bytes", label, *options.max_body));
    }
    co_return failure(Outcome::kRetryable, transfer::relay_unreachable_error(outcome.error()).text);
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) {
    if (options.max_body && outcome->body.size() > *options.max_body) {
      co_return failure(Outcome::kPermanent,
                        fmt::format("{}: body exceeds {} bytes", label, *options.max_body));
    }
    co_return Attempt{Outcome::kSuccess, {}, std::move(outcome->body)};
  }
  Outcome o = Outcome::kRetryable;
  if (status == 403) {
    o = Outcome::kRefresh;
  } else if (status == 404) {
    o = options.extended_retries ? Outcome::kRetryable : Outcome::kPermanent;
  } else if (status == 408 || status == 429) {
    o = Outcome::kRetryable;
  } else if (status >= 400 && status <= 499) {
    o = Outcome::kPermanent;
  }
  co_return failure(o, fmt::format("{}: {}", label, transfer::status_with_reason(status)));
}

}  // namespace

asio::awaitable<Result<std::string>> get_object_with_retry(cloud::HttpClient& client,
                                                           std::string label, std::string url,
                                                           UrlRefresh refresh, GetOptions options) {
  bool refreshed = false;
  bool refresh_pending = false;
  const config::RetrySchedule schedule = shuttle_retry_delays(options.extended_retries);
  const std::uint32_t attempts = schedule.max_attempts();
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (std::uint32_t n = 0; n < attempts; ++n) {
    Attempt attempt;
    bool done = false;
    if (refresh_pending) {
      auto fresh = co_await refresh();
      if (fresh) {
        url = std::move(*fresh);
        refreshed = true;
        refresh_pending = false;
      } else {
        attempt = failure(Outcome::kRetryable, fmt::format("{} re-presign failed: {}", label,
                                                           fresh.error().to_string()));
        done = true;
      }
    }
    if (!done && n > 0) {
      EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] retrying {} (attempt {})", label, n + 1);
    }
    while (!done) {
      attempt = co_await get_once(client, label, url, options);
      if (attempt.outcome != Outcome::kRefresh) break;
      if (refreshed) {
        attempt.outcome = Outcome::kPermanent;
        attempt.error.code = Errc::kProtocol;
        break;
      }
      refresh_pending = true;
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] {} presign rejected; refreshing URL", label);
      auto fresh = co_await refresh();
      if (!fresh) {
        attempt = failure(Outcome::kRetryable, fmt::format("{} re-presign failed: {}", label,
                                                           fresh.error().to_string()));
        break;
      }
      url = std::move(*fresh);
      refreshed = true;
      refresh_pending = false;
    }
    if (attempt.outcome == Outcome::kSuccess) co_return std::move(attempt.body);
    if (attempt.outcome == Outcome::kPermanent) co_return std::move(attempt.error);
    last = std::move(attempt.error);
    if (auto d = config::backoff_delay(schedule, n)) {
      const auto wait = options.jitter ? options.jitter(*d) : config::jittered_delay(*d);
      asio::steady_timer timer(ex, wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return last;
}

asio::awaitable<Result<std::string>> presign_object_download(const cloud::ApiClient& api,
                                                             std::string key,
                                                             std::string failure_prefix,
                                                             std::string no_data) {
  auto answer = co_await cloud::presign_download_key(api, key);
  if (!answer) {
    co_return Error(Errc::kUnavailable, fmt::format("{}: {}", failure_prefix,
                                                    cloud::describe_api_error(answer.error())));
  }
  const auto* data = answer->payload();
  if (data == nullptr) co_return Error(Errc::kProtocol, std::move(no_data));
  co_return data->url;
}

}  // namespace tarnbeck::shuttle
