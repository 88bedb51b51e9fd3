/*
 * Sends one object body by HTTP PUT and turns the result into a PresignedAttempt that the shared
 * retry loop can act on. put_object_with_retry binds the client, pool, label and body into a
 * callable and hands it to run_presigned_with_retry, which calls it with whichever URL is current.
 * put_once builds a new request on each call, so no attempt depends on what an earlier one
 * consumed. Bytes in memory are copied into the request, while a file flows through a pipe that a
 * pool job fills during the send.
 */
#include "core/sync/shuttle/object_upload.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/cloud/http_body_pipe.h"
#include "core/config/retry.h"
#include "core/sync/shuttle/presigned_retry.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/file_reader.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Streams |file| into |pipe| in pieces of at most 4096 bytes; runs on a pool thread.
void pump_file(platform::FileReader file, std::shared_ptr<cloud::HttpBodyPipe> pipe) {
  std::string piece(4096, '\0');
  for (;;) {
    auto n = file.read(std::span(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
    if (!n) {
      // fail() instead of finish() keeps a read error distinct from the end of the file, so a body
      // cut short is not presented as complete.
      pipe->fail(n.error().to_string());
      return;
    }
    if (*n == 0) {
      pipe->finish();
      return;
    }
    // Only the first *n bytes belong to this read, as the buffer is reused: a 5000-byte file read
    // in full pieces gives 4096 and then 904 bytes.
    if (!pipe->push(piece.substr(0, *n))) return;  // the exchange ended
  }
}

// Without an HTTP answer the attempt is retryable. A 2xx gives a default PresignedAttempt, which
// the retry loop takes as success; any other status, 3xx included, goes through
// classify_object_status.
PresignedAttempt classify_outcome(cloud::HttpOutcome outcome, const std::string& label,
                                  bool extended) {
  if (!outcome) {
    return presigned_failure(PresignedOutcome::kRetryable,
                             transfer::relay_unreachable_error(outcome.error()).text);
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) return PresignedAttempt{};
  return presigned_failure(
      classify_object_status(status, extended),
      fmt::format("{}: {}", label, cloud::status_with_standard_reason(status)));
}

asio::awaitable<PresignedAttempt> put_once(cloud::HttpClient& client, BlockingPool& pool,
                                           const std::string& label, const std::string& url,
                                           const PutBody& body, bool extended) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  if (auto t = shuttle_request_timeout(body.size)) request.timeout = *t;
  if (const auto* bytes = std::get_if<std::shared_ptr<const Bytes>>(&body.source)) {
    // The request is moved into the client, so it gets a copy and the shared bytes stay whole for
    // a later attempt.
    request.body = std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  } else {
    const auto path = std::get<std::filesystem::path>(body.source);
    // The job captures its own copy of the path, so the pool thread does not depend on this
    // coroutine's frame.
    auto open_job = [path] { return platform::FileReader::open(path); };
    std::optional<Result<platform::FileReader>> opened;
    try {
      opened.emplace(co_await pool.run(std::move(open_job)));
    } catch (...) {
      // A failed pool job is not the file's fault: the next attempt opens it again.
      co_return presigned_failure(
          PresignedOutcome::kRetryable,
          fmt::format("open replayable Shuttle PUT body {}: background task failed",
                      path.string()));
    }
    auto& file = *opened;
    if (!file) {
      // Only kNotFound ends the retries; any other open error uses up the normal attempts.
      const bool missing = file.error().code == Errc::kNotFound;
      co_return presigned_failure(
          missing ? PresignedOutcome::kPermanent : PresignedOutcome::kRetryable,
          fmt::format("open replayable Shuttle PUT body {}: {}", path.string(),
                      file.error().to_string()));
    }
    auto pipe = std::make_shared<cloud::HttpBodyPipe>(16);
    request.stream_body = cloud::HttpRequest::StreamBody{pipe, body.size};
    // The shared_ptr makes the closure copyable whether or not FileReader is. Moving the reader
    // out of it means that the job can run only once.
    auto pump = [f = std::make_shared<platform::FileReader>(std::move(*file)), pipe]() mutable {
      pump_file(std::move(*f), pipe);
      return 0;
    };
    // The file is pumped while the request goes out; the client closes the pipe when the
    // exchange ends, which stops the pump.
    auto pumping = pool.run(std::move(pump));
    auto sending = client.send(std::move(request));
    // Both sides have to overlap, because the pump fills the pipe that the client reads from. The
    // operator completes after both have ended, not after the first.
    auto both = std::move(pumping) && std::move(sending);
    // The pump's value carries no news: a read error travels through the pipe, so the outcome of
    // the send alone decides the attempt.
    auto [pumped, sent] = co_await std::move(both);
    (void)pumped;
    co_return classify_outcome(std::move(sent), label, extended);
  }
  auto outcome = co_await client.send(std::move(request));
  co_return classify_outcome(std::move(outcome), label, extended);
}

}  // namespace

// |client| and |pool| are held by reference and must outlive the returned coroutine; the other
// arguments are owned by it.
asio::awaitable<Result<void>> put_object_with_retry(cloud::HttpClient& client, BlockingPool& pool,
                                                    std::string label, std::string url,
                                                    PutBody body, UrlRefresh refresh,
                                                    PutOptions options) {
  // The label moves into |retry| here and the callable below copies it from there, so |retry| may
  // only be moved away after the callable is built.
  PresignedRetry retry{std::move(label), options.extended_retries, options.jitter};
  const bool extended = options.extended_retries;
  std::function<asio::awaitable<PresignedAttempt>(const std::string&)> once =
      [&client, &pool, label = retry.label, body = std::move(body),
       extended](const std::string& current) {
        // put_once receives references into this closure and to the loop's URL. They hold because
        // the loop keeps the callable in its own frame and awaits each attempt before it replaces
        // the URL.
        return put_once(client, pool, label, current, body, extended);
      };
  auto sent = co_await run_presigned_with_retry(std::move(retry), std::move(url),
                                                std::move(refresh), std::move(once));
  if (!sent) co_return std::move(sent).error();
  co_return ok();
}

}  // namespace tarnbeck::shuttle
