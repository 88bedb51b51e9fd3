#include "core/cloud/api_error.h"

#include <fmt/format.h>

namespace tarnbeck::cloud {

ApiError ApiError::network(HttpError error) {
  ApiError e = make(Kind::kNetwork, error.to_string());
  e.http = std::move(error);
  return e;
}

ApiError ApiError::decoding(std::string description) {
  return make(Kind::kNetwork, std::move(description));
}

ApiError ApiError::api(std::string message) { return make(Kind::kApi, std::move(message)); }

std::string describe_api_error(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::kNetwork:
      return "Network error: " + error.message;
    case ApiError::Kind::kApi:
      return "API error: " + error.message;
    case ApiError::Kind::kNotAuthenticated:
      return "Not authenticated";
    case ApiError::Kind::kUnauthorized:
      return "Unauthorized (401)";
    case ApiError::Kind::kForbidden:
      return "Forbidden (403): " + error.message;
    case ApiError::Kind::kNotFound:
      return "Not found (404)";
    case ApiError::Kind::kIncompatibleApiVersion:
      return fmt::format(
          "Cloud API version {} is newer than this client supports (max MAJOR={}). Agent needs "
          "update.",
          error.message, error.supported_major);
  }
  return "API error: " + error.message;
}

Error to_error(const ApiError& error) {
  Errc code = Errc::kProtocol;
  switch (error.kind) {
    case ApiError::Kind::kNetwork:
      code = Errc::kUnavailable;
      break;
    case ApiError::Kind::kApi:
      code = Errc::kProtocol;
      break;
    case ApiError::Kind::kNotAuthenticated:
    case ApiError::Kind::kUnauthorized:
    case ApiError::Kind::kForbidden:
      code = Errc::kPermission;
      break;
    case ApiError::Kind::kNotFound:
      code = Errc::kNotFound;
      break;
    case ApiError::Kind::kIncompatibleApiVersion:
      code = Errc::kProtocol;
      break;
  }
  return Error(code, describe_api_error(error));
}

std::string format_cloud_failure(std::string_view label, bool show_status, std::uint16_t status,
                                 const std::optional<std::string>& code, std::string_view message) {
  std::string out(label);
  if (show_status) out += fmt::format(" HTTP {}", status);
  if (code) out += fmt::format(" [{}]", *code);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

CloudCallError classify_api_error(std::string_view label, ApiError error) {
  using K = ApiError::Kind;
  switch (error.kind) {
    case K::kNetwork:
      return {format_cloud_failure(label, false, 0, std::nullopt, "network error"), true};
    case K::kApi:
      return {format_cloud_failure(label, false, 0, std::nullopt, error.message), true};
    case K::kNotAuthenticated:
      return {format_cloud_failure(label, true, 401, std::nullopt, "not authenticated"), false};
    case K::kUnauthorized:
      return {format_cloud_failure(label, true, 401, error.code, "unauthorized"), false};
    case K::kForbidden:
      return {format_cloud_failure(label, true, 403, error.code, error.message), false};
    case K::kNotFound:
      return {format_cloud_failure(label, true, 404, std::nullopt, "not found"), false};
    case K::kIncompatibleApiVersion:
      return {format_cloud_failure(
                  label, false, 0, std::string("INCOMPATIBLE_API"),
                  fmt::format("server {}, supported {}", error.message, error.supported_major)),
              false};
  }
  return {std::string(label), false};
}

CloudCallError cloud_http_error(std::string_view label, EnvelopeFailure failure) {
  std::string message =
      format_cloud_failure(label, true, failure.status, failure.code, failure.message);
  bool client_error = failure.status >= 400 && failure.status <= 499;
  bool retryable = !client_error || failure.status == 408 || failure.status == 429;
  return {std::move(message), retryable};
}

}  // namespace tarnbeck::cloud
