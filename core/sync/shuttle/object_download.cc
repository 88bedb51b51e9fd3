#include "core/sync/shuttle/object_download.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/cloud/presign_ops.h"
#include "core/config/retry.h"
#include "core/sync/shuttle/presigned_retry.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

// The most of an error answer's document kept: the document is never read, the status alone
// decides what happens next, so a store cannot make a refused GET hold more than this.
constexpr std::uint64_t kMaxErrorBody = 64 * 1024;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

asio::awaitable<PresignedAttempt> get_once(cloud::HttpClient& client, const std::string& label,
                                           const std::string& url, const GetOptions& options) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = url;
  if (options.timeout) request.timeout = *options.timeout;
  // Set on the client's worker thread: the final answer's status once its head is in, and
  // whether the watch stopped a success body for passing the cap. Any other body failure (a
  // cut connection, a short body) is a transient network failure.
  auto status_seen = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto over_cap = std::make_shared<std::atomic<bool>>(false);
  request.head_watch = [status_seen](std::uint16_t status, const cloud::HeaderList&) {
    status_seen->store(status);
    return true;
  };
  // The cap bounds a success body only; an error answer's document has a small bound of its
  // own, and the answer is judged by its status whether or not its document came in whole.
  request.body_watch = [cap = options.max_body, status_seen, over_cap](std::uint64_t received) {
    if (!is_success(status_seen->load())) return received <= kMaxErrorBody;
    if (!cap || received <= *cap) return true;
    over_cap->store(true);
    return false;
  };
  auto outcome = co_await client.send(std::move(request));
  const std::uint16_t seen = status_seen->load();
  if (!outcome && over_cap->load()) {
    co_return presigned_failure(PresignedOutcome::kPermanent,
                                fmt::format("{}: body exceeds {} bytes", label, *options.max_body));
  }
  if (!outcome && (seen == 0 || is_success(seen))) {
    co_return presigned_failure(PresignedOutcome::kRetryable,
                                transfer::relay_unreachable_error(outcome.error()).text);
  }
  const std::uint16_t status = outcome ? outcome->status : seen;
  if (is_success(status)) {
    if (options.max_body && outcome->body.size() > *options.max_body) {
      co_return presigned_failure(
          PresignedOutcome::kPermanent,
          fmt::format("{}: body exceeds {} bytes", label, *options.max_body));
    }
    co_return PresignedAttempt{PresignedOutcome::kSuccess, {}, std::move(outcome->body)};
  }
  const PresignedOutcome o = classify_object_status(status, options.extended_retries);
  co_return presigned_failure(
      o, fmt::format("{}: {}", label, cloud::status_with_standard_reason(status)));
}

}  // namespace

asio::awaitable<Result<std::string>> get_object_with_retry(cloud::HttpClient& client,
                                                           std::string label, std::string url,
                                                           UrlRefresh refresh, GetOptions options) {
  PresignedRetry retry{std::move(label), options.extended_retries, options.jitter};
  std::function<asio::awaitable<PresignedAttempt>(const std::string&)> once =
      [&client, label = retry.label, options](const std::string& current) {
        return get_once(client, label, current, options);
      };
  co_return co_await run_presigned_with_retry(std::move(retry), std::move(url), std::move(refresh),
                                              std::move(once));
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
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable,
                    fmt::format("{}: {}", failure_prefix, answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr) co_return Error(Errc::kProtocol, std::move(no_data));
  co_return data->url;
}

cloud::HttpClientOptions shuttle_object_client_options(const config::EnvLookup& env) {
  cloud::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(300);
  options.idle_timeout = std::chrono::seconds(90);
  options.http1_only = sync_http1_only(env);
  return options;
}

Result<std::shared_ptr<cloud::HttpClient>> shuttle_object_client(const config::EnvLookup& env) {
  return cloud::HttpClient::create(shuttle_object_client_options(env));
}

}  // namespace tarnbeck::shuttle
