#include "core/cloud/api_client.h"

#include <nlohmann/json.hpp>

#include "core/config/config_store.h"

namespace tarnbeck::cloud {

std::optional<std::pair<std::string, std::string>> credential_header(
    const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  if (token->size() >= 3 && token->starts_with("eyJ")) {
    return std::make_pair(std::string("Authorization"), "Bearer " + *token);
  }
  return std::make_pair(std::string("X-Endpoint-Token"), *token);
}

ApiResult<std::string> canonical_request_body(std::string_view json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  std::string reason;
  if (value.is_discarded()) {
    try {
      auto again = nlohmann::json::parse(json_text);
      (void)again;
      reason = "not valid JSON";
    } catch (const nlohmann::json::exception& e) {
      reason = e.what();
    }
    return std::unexpected(ApiError::api("failed to serialize API request: " + reason));
  }
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        ApiError::api(std::string("failed to serialize API request: ") + e.what()));
  }
}

ApiClient::ApiClient(std::string base_url, std::optional<std::string> token,
                     std::shared_ptr<ApiTransport> transport)
    : base_url_(std::move(base_url)), token_(std::move(token)), transport_(std::move(transport)) {
  EP_CHECK(transport_ != nullptr);
}

std::chrono::nanoseconds ApiClient::scaled(std::chrono::nanoseconds d) const {
  if (delay_scale_ == 1.0) return d;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(d.count()) * delay_scale_));
}

boost::asio::awaitable<ApiResult<HttpResponse>> ApiClient::exchange(HttpMethod method,
                                                                    std::string path,
                                                                    std::optional<std::string> body,
                                                                    bool resend_allowed) const {
  const std::string url = base_url_ + path;
  const std::string operation_path = path.substr(0, path.find('?'));
  HeaderList headers;
  if (auto credential = credential_header(token_)) headers.push_back(std::move(*credential));
  headers.emplace_back("Content-Type", "application/json");

  bool resent = false;
  for (;;) {
    ApiTransport::Current current = transport_->current();
    const auto started = std::chrono::steady_clock::now();
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.body = body;
    // A request the pipeline may not resend must not be resent by the HTTP library either.
    request.fresh_connection = !resend_allowed;
    HttpOutcome outcome = co_await current.client->send(std::move(request));
    if (outcome) {
      if (auto error = check_answer(*outcome)) co_return std::unexpected(std::move(*error));
      co_return std::move(*outcome);
    }
    HttpError failure = std::move(outcome.error());
    if (failure.kind == HttpErrorKind::kCancelled) {
      co_return std::unexpected(ApiError::network(std::move(failure)));
    }
    if (failure.partial) {
      // The status and headers arrived before the body failed: the answers that need no body
      // are what they would have been.
      HttpResponse head = std::move(*failure.partial);
      failure.partial.reset();
      head.body.clear();
      if (auto incompatible = check_api_version(head.headers)) {
        co_return std::unexpected(std::move(*incompatible));
      }
      if (head.status == 404) co_return std::unexpected(ApiError::not_found());
      if (head.status == 401) co_return std::unexpected(ApiError::unauthorized(std::nullopt));
      if (head.status == 403) {
        co_return std::unexpected(ApiError::forbidden(status_with_reason(403), std::nullopt));
      }
    }
    auto phase = classify_transport_error(failure);
    if (!phase) co_return std::unexpected(ApiError::network(std::move(failure)));

    transport_->recycle(current.generation);
    const bool safe_retry = resend_allowed && !resent;
    const auto permit = transport_->allow_failure_warning();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    if (permit.allowed) {
      EP_LOG_WARN(kClientLogTarget,
                  "API transport request failed operation_path={} client_kind={} generation={} "
                  "phase={} elapsed_ms={} safe_retry={} suppressed_warnings={}",
                  operation_path, client_kind_name(transport_->kind()), current.generation, *phase,
                  elapsed_ms, safe_retry, permit.suppressed);
    } else {
      EP_LOG_DEBUG(kClientLogTarget,
                   "API transport request failed operation_path={} client_kind={} generation={} "
                   "phase={} elapsed_ms={} safe_retry={}",
                   operation_path, client_kind_name(transport_->kind()), current.generation, *phase,
                   elapsed_ms, safe_retry);
    }
    if (!safe_retry) co_return std::unexpected(ApiError::network(std::move(failure)));
    resent = true;
  }
}

ApiClient with_timeouts(std::string_view base_url, ApiClientKind kind,
                        std::chrono::seconds connect_timeout,
                        std::chrono::seconds request_timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return ApiClient(std::string(base_url), std::nullopt,
                   std::make_shared<ApiTransport>(kind, connect_timeout, request_timeout));
}

ApiClient new_api_client(std::string_view base_url) {
  return with_timeouts(base_url, ApiClientKind::kControl, std::chrono::seconds(15),
                       std::chrono::seconds(60));
}

ApiClient new_heartbeat_api_client(std::string_view base_url) {
  return with_timeouts(base_url, ApiClientKind::kHeartbeat, std::chrono::seconds(10),
                       std::chrono::seconds(15));
}

ApiClient with_token(ApiClient client, std::string token) {
  client.token_ = std::move(token);
  return client;
}

ApiClient api_client_from_config(const config::EndpointConfig& config) {
  ApiClient client = new_api_client(config.api_url);
  if (config.endpoint_token) client = with_token(std::move(client), *config.endpoint_token);
  return client;
}

HttpRequest auth_headers_from_config(const std::filesystem::path& config_path, std::string url) {
  HttpRequest request;
  request.method = HttpMethod::kGet;
  request.url = std::move(url);
  auto config = config::load_config(config_path);
  if (config && config->endpoint_token) {
    if (auto credential = credential_header(config->endpoint_token)) {
      request.headers.push_back(std::move(*credential));
    }
  }
  return request;
}

}  // namespace tarnbeck::cloud
