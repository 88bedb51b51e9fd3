// OVERVIEW: ApiClient, the agent's one client of the cloud REST API, and its request pipeline.
//
// An ApiClient is a small value: the base URL (no trailing "/"), the endpoint token when there is
// one, and a shared ApiTransport (core/cloud/api_transport.h). Copies are cheap and share the
// transport. The cloud operations (core/cloud/*_ops.h) are coroutines that take a client by
// reference and go through the pipeline below.
//
//   ApiClient client = with_token(new_api_client(config.api_url), token);
//   ApiResult<ApiReply<Share>> r = co_await create_share(client, ...);
//
// The pipeline (request / request_with_resend):
//  - URL = base URL + path (the path begins with "/", ids already encoded, may carry "?query").
//  - The body record is turned into JSON once, every object's members in ascending byte order
//    of their names; a body that cannot be written fails with Api "failed to serialize API
//    request: {}" before anything is sent.
//  - Headers: the credential (credential_header) and "Content-Type: application/json", always.
//  - The answer goes through the response steps (core/cloud/api_response.h).
//  - A transport failure (classify_transport_error names a kind) recycles the transport
//    generation the attempt used, logs "API transport request failed" (a warning at most once
//    per 10 s per transport, else a debug line) and, for GET and HEAD (request) or any method
//    (request_with_resend), sends the request once more at once. Nothing else is repeated here.
//    A request that may not be resent goes out over a new connection, because the HTTP library
//    silently resends a request whose reused connection turns out to be dead.
//  - Redirects are not followed (the 3xx answer is decoded like any other), so a credential
//    never reaches another origin.
//
// Log lines, target "tarnbeck_core::api::client":
//   warn  "API transport request failed operation_path=P client_kind=K generation=G phase=F
//          elapsed_ms=E safe_retry=B suppressed_warnings=N"  (debug: without suppressed_warnings)
//   info  "[ApiClient] retrying idempotent request P (attempt N)"
// No line holds a token, a body or a query string.
//
// Threading: any number of requests may run at once on one client from any coroutine; the
// client is never modified by a request. Coroutines resume on the caller's executor.
// Cancelling the awaiting coroutine stops the request in flight; it is neither logged nor
// recycled, and the call ends with a Network error.
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/api_response.h"
#include "core/cloud/api_transport.h"
#include "core/cloud/http_client.h"
#include "core/codec/codec.h"
#include "core/config/endpoint_config.h"
#include "core/config/retry.h"

namespace tarnbeck::cloud {

inline constexpr char kClientLogTarget[] = "tarnbeck_core::api::client";

// What the operations yield: the envelope, or the envelope with the answer's HTTP status.
template <class T>
using ApiCall = boost::asio::awaitable<ApiResult<codec::ApiResponse<T>>>;
template <class T>
using ApiCallWithStatus = boost::asio::awaitable<ApiResult<ApiReply<T>>>;

// The credential header for |token|: none without a token; "Authorization: Bearer <token>"
// for a token in JSON Web Token form (at least three characters, beginning exactly with "eyJ",
// the Base64url start of every text that begins with an opening brace, a double quote and a
// letter); "X-Endpoint-Token: <token>" for any other text, the empty text included.
std::optional<std::pair<std::string, std::string>> credential_header(
    const std::optional<std::string>& token);

// The compact JSON text of a request body: |json_text| re-written with the members of every
// object in ascending byte order; Api "failed to serialize API request: {}" when it is not
// valid JSON (for instance a text member that is not UTF-8).
ApiResult<std::string> canonical_request_body(std::string_view json_text);

template <class Body>
ApiResult<std::string> serialize_request_body(const Body& body) {
  return canonical_request_body(codec::write(body));
}

class ApiClient {
 public:
  // REQUIRES: transport is not null.
  ApiClient(std::string base_url, std::optional<std::string> token,
            std::shared_ptr<ApiTransport> transport);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::shared_ptr<ApiTransport>& transport() const { return transport_; }
  ApiClientKind kind() const { return transport_->kind(); }

  // The pipeline without body; resend after a transport failure for GET and HEAD only.
  template <class T>
  boost::asio::awaitable<ApiResult<ApiReply<T>>> request(HttpMethod method,
                                                         std::string path) const {
    return decoded<T>(this, method, std::move(path), std::nullopt, resend_by_method(method));
  }

  // The pipeline with a JSON body.
  template <class T, class Body>
  boost::asio::awaitable<ApiResult<ApiReply<T>>> request(HttpMethod method, std::string path,
                                                         const Body& body) const {
    auto text = serialize_request_body(body);
    if (!text) return failed<ApiReply<T>>(std::move(text.error()));
    return decoded<T>(this, method, std::move(path), std::move(*text), resend_by_method(method));
  }

  // As request, with the single resend after a transport failure allowed for every method.
  template <class T, class Body>
  boost::asio::awaitable<ApiResult<ApiReply<T>>> request_with_resend(HttpMethod method,
                                                                     std::string path,
                                                                     const Body& body) const {
    auto text = serialize_request_body(body);
    if (!text) return failed<ApiReply<T>>(std::move(text.error()));
    return decoded<T>(this, method, std::move(path), std::move(*text), true);
  }

  // An idempotent request: at most four attempts, waiting a jittered 250 ms, 750 ms and 2 s
  // between them. Transient: Network and Api errors, and decoded answers of status 408, 429 or
  // 500 and above (Api "idempotent request {path} got {status}: {error or 'transient cloud
  // error'}"). Permanent, returned at once: the other ApiError kinds. Any other decoded answer
  // is returned as the envelope. The body is serialised again for every attempt. |body| is
  // borrowed for the whole call.
  // |path| is borrowed (a literal or a named string).
  template <class T, class Body>
  boost::asio::awaitable<ApiResult<codec::ApiResponse<T>>> send_idempotent(HttpMethod method,
                                                                           std::string_view path,
                                                                           const Body& body) const;

  // One pass of the pipeline up to the status mapping: the answer that is to be decoded, or
  // the error. |body| is the JSON text, none for requests without body.
  boost::asio::awaitable<ApiResult<HttpResponse>> exchange(HttpMethod method, std::string path,
                                                           std::optional<std::string> body,
                                                           bool resend_allowed) const;

  // Multiplies every wait between repeated attempts (idempotent requests, run reports,
  // completion reports). Tests only.
  void set_delay_scale_for_testing(double scale) { delay_scale_ = scale; }
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const;

 private:
  friend ApiClient with_token(ApiClient client, std::string token);

  static bool resend_by_method(HttpMethod method) {
    return method == HttpMethod::kGet || method == HttpMethod::kHead;
  }

  template <class R>
  static boost::asio::awaitable<ApiResult<R>> failed(ApiError error) {
    co_return std::unexpected(std::move(error));
  }

  template <class T>
  static boost::asio::awaitable<ApiResult<ApiReply<T>>> decoded(const ApiClient* self,
                                                                HttpMethod method, std::string path,
                                                                std::optional<std::string> body,
                                                                bool resend) {
    auto answer = co_await self->exchange(method, std::move(path), std::move(body), resend);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_reply<T>(*answer);
  }

  std::string base_url_;
  std::optional<std::string> token_;
  std::shared_ptr<ApiTransport> transport_;
  double delay_scale_ = 1.0;
};

// A client of |kind| with its own new transport; every trailing "/" of |base_url| removed; no
// token. Construction does not check the URL (a bad one fails every request).
ApiClient with_timeouts(std::string_view base_url, ApiClientKind kind,
                        std::chrono::seconds connect_timeout, std::chrono::seconds request_timeout);
// Control: 15 s to connect, 60 s per request.
ApiClient new_api_client(std::string_view base_url);
// Heartbeat: 10 s to connect, 15 s per request.
ApiClient new_heartbeat_api_client(std::string_view base_url);
// |client| carrying |token| (an earlier token is dropped).
ApiClient with_token(ApiClient client, std::string token);
// new_api_client of the configuration's api_url with a copy of its endpoint_token.
ApiClient api_client_from_config(const config::EndpointConfig& config);

// A GET request for |url| with the credential header of the endpoint_token of the
// configuration at |config_path|, loaded afresh (under its lock). When the configuration cannot
// be loaded or has no token the request carries no credential. No Content-Type; not sent here.
HttpRequest auth_headers_from_config(const std::filesystem::path& config_path, std::string url);

// ---------------------------------------------------------------- idempotent requests

template <class T, class Body>
boost::asio::awaitable<ApiResult<codec::ApiResponse<T>>> ApiClient::send_idempotent(
    HttpMethod method, std::string_view path, const Body& body) const {
  namespace asio = boost::asio;
  using std::chrono::milliseconds;
  const config::RetrySchedule schedule = config::RetrySchedule::from_delays(
      {milliseconds(250), milliseconds(750), milliseconds(2000)});
  std::optional<ApiError> last;
  const std::uint32_t attempts = schedule.max_attempts();
  for (std::uint32_t i = 0; i < attempts; ++i) {
    if (i > 0) {
      EP_LOG_INFO(kClientLogTarget, "[ApiClient] retrying idempotent request {} (attempt {})", path,
                  i + 1);
    }
    auto attempt = co_await request<T>(method, std::string(path), body);
    if (attempt) {
      const std::uint16_t status = attempt->status;
      if (status == 408 || status == 429 || status >= 500) {
        const auto& error = attempt->response.error;
        last = ApiError::api(fmt::format("idempotent request {} got {}: {}", path, status,
                                         error ? *error : std::string("transient cloud error")));
      } else {
        co_return std::move(attempt->response);
      }
    } else {
      const auto kind = attempt.error().kind;
      if (kind != ApiError::Kind::kNetwork && kind != ApiError::Kind::kApi) {
        co_return std::unexpected(std::move(attempt.error()));
      }
      last = std::move(attempt.error());
    }
    auto delay = config::backoff_delay(schedule, i);
    if (!delay) break;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             scaled(config::jittered_delay(*delay)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace tarnbeck::cloud
