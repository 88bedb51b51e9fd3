#include "core/sync/shuttle/object_upload.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/base/log.h"
#include "core/cloud/http_body_pipe.h"
#include "core/config/retry.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/file_reader.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

enum class Outcome { kSuccess, kRetryable, kPermanent, kRefresh };

struct Attempt {
  Outcome outcome = Outcome::kSuccess;
  Error error;
};

Attempt failure(Outcome o, std::string message) {
  return Attempt{o, Error(o == Outcome::kPermanent ? Errc::kProtocol : Errc::kUnavailable,
                          std::move(message))};
}

Outcome classify(std::uint16_t status, bool extended) {
  if (status == 403) return Outcome::kRefresh;
  if (status == 404) return extended ? Outcome::kRetryable : Outcome::kPermanent;
  if (status == 408 || status == 429) return Outcome::kRetryable;
  if (status >= 400 && status <= 499) return Outcome::kPermanent;
  return Outcome::kRetryable;
}

// Streams |file| into |pipe| in pieces of at most 4096 bytes; runs on a pool thread.
void pump_file(platform::FileReader file, std::shared_ptr<cloud::HttpBodyPipe> pipe) {
  std::string piece(4096, '\0');
  for (;;) {
    auto n = file.read(std::span(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
    if (!n) {
      pipe->fail(n.error().to_string());
      return;
    }
    if (*n == 0) {
      pipe->finish();
      return;
    }
    if (!pipe->push(piece.substr(0, *n))) return;  // the exchange ended
  }
}

Attempt classify_outcome(cloud::HttpOutcome outcome, const std::string& label, bool extended) {
  if (!outcome) {
    return failure(Outcome::kRetryable, transfer::relay_unreachable_error(outcome.error()).text);
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) return Attempt{};
  return failure(classify(status, extended),
                 fmt::format("{}: {}", label, transfer::status_with_reason(status)));
}

asio::awaitable<Attempt> put_once(cloud::HttpClient& client, BlockingPool& pool,
                                  const std::string& label, const std::string& url,
                                  const PutBody& body, bool extended) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  if (auto t = shuttle_request_timeout(body.size)) request.timeout = *t;
  if (const auto* bytes = std::get_if<std::shared_ptr<const Bytes>>(&body.source)) {
    request.body = std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  } else {
    const auto path = std::get<std::filesystem::path>(body.source);
    auto open_job = [path] { return platform::FileReader::open(path); };
    auto file = co_await pool.run(std::move(open_job));
    if (!file) {
      const bool missing = file.error().code == Errc::kNotFound;
      co_return failure(missing ? Outcome::kPermanent : Outcome::kRetryable,
                        fmt::format("open replayable Shuttle PUT body {}: {}", path.string(),
                                    file.error().to_string()));
    }
    auto pipe = std::make_shared<cloud::HttpBodyPipe>(16);
    request.stream_body = cloud::HttpRequest::StreamBody{pipe, body.size};
    auto pump = [f = std::make_shared<platform::FileReader>(std::move(*file)), pipe]() mutable {
      pump_file(std::move(*f), pipe);
      return 0;
    };
    // The file is pumped while the request goes out; the client closes the pipe when the
    // exchange ends, which stops the pump.
    auto pumping = pool.run(std::move(pump));
    auto sending = client.send(std::move(request));
    auto both = std::move(pumping) && std::move(sending);
    auto [pumped, sent] = co_await std::move(both);
    (void)pumped;
    co_return classify_outcome(std::move(sent), label, extended);
  }
  auto outcome = co_await client.send(std::move(request));
  co_return classify_outcome(std::move(outcome), label, extended);
}

}  // namespace

asio::awaitable<Result<void>> put_object_with_retry(cloud::HttpClient& client, BlockingPool& pool,
                                                    std::string label, std::string url,
                                                    PutBody body, UrlRefresh refresh,
                                                    PutOptions options) {
  // The URL state of this upload; only this coroutine touches it.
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
      attempt = co_await put_once(client, pool, label, url, body, options.extended_retries);
      if (attempt.outcome != Outcome::kRefresh) break;
      if (refreshed) {
        attempt.outcome = Outcome::kPermanent;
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
    if (attempt.outcome == Outcome::kSuccess) co_return ok();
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

}  // namespace tarnbeck::shuttle
