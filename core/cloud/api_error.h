// OVERVIEW: ApiError, the one error value of the cloud API client; the envelope unwrap
// with the answer's status; and the share-link staging error record CloudCallError with its two
// makers.
//
// Display texts (describe_api_error):
//   kNetwork                 "Network error: {}"   the HTTP library's description
//   kApi                     "API error: {}"
//   kNotAuthenticated        "Not authenticated"
//   kUnauthorized            "Unauthorized (401)"
//   kForbidden               "Forbidden (403): {}"
//   kNotFound                "Not found (404)"
//   kIncompatibleApiVersion  "Cloud API version {} is newer than this client supports
//                            (max MAJOR={}). Agent needs update."
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/expected.h"
#include "core/cloud/http_client.h"
#include "core/cloud/records/unwrap.h"
#include "core/codec/api_response.h"

namespace tarnbeck::cloud {

// The highest API major version this client speaks.
inline constexpr std::uint32_t kSupportedApiMajor = 1;

struct ApiError {
  enum class Kind : std::uint8_t {
    kNetwork,
    kApi,
    kNotAuthenticated,
    kUnauthorized,
    kForbidden,
    kNotFound,
    kIncompatibleApiVersion,
  };

  Kind kind = Kind::kApi;
  // kNetwork: the library's description; kApi and kForbidden: the message;
  // kIncompatibleApiVersion: the server's version header exactly as received.
  std::string message;
  // kUnauthorized and kForbidden: the error body's "code".
  std::optional<std::string> code;
  // kIncompatibleApiVersion: the highest supported major.
  std::uint32_t supported_major = kSupportedApiMajor;
  // kNetwork from an exchange: the library's failure (kind, causes); none for decoding failures.
  std::optional<HttpError> http;

  static ApiError network(HttpError error);
  // A Network error whose description is |description| (an answer that did not decode).
  static ApiError decoding(std::string description);
  static ApiError api(std::string message);
  static ApiError not_authenticated() { return make(Kind::kNotAuthenticated); }
  static ApiError unauthorized(std::optional<std::string> code) {
    return make(Kind::kUnauthorized, {}, std::move(code));
  }
  static ApiError forbidden(std::string message, std::optional<std::string> code) {
    return make(Kind::kForbidden, std::move(message), std::move(code));
  }
  static ApiError not_found() { return make(Kind::kNotFound); }
  static ApiError incompatible_api_version(std::string server_version) {
    return make(Kind::kIncompatibleApiVersion, std::move(server_version));
  }
  static ApiError make(Kind kind, std::string message = {},
                       std::optional<std::string> code = std::nullopt) {
    ApiError e;
    e.kind = kind;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
  }

  bool is(Kind k) const { return kind == k; }
};

// The display text of the table above.
std::string describe_api_error(const ApiError& error);

// The error as a base Error (for callers that report Results): kUnavailable for kNetwork,
// kProtocol for kApi and kIncompatibleApiVersion, kPermission for the 401 and 403 kinds and
// kNotAuthenticated, kNotFound for 404; the message is the display text.
Error to_error(const ApiError& error);

// The cloud client's result: a value or an ApiError; to_error above is its path to Error.
template <class T>
using ApiResult = Expected<T, ApiError>;

// The decoded envelope together with the answer's HTTP status.
template <class T>
struct ApiReply {
  codec::ApiResponse<T> response;
  std::uint16_t status = 0;
};

// Taking `data` out of an envelope: take_api_data (payload, or an Error whose message is the
// envelope's `error`, "Unknown error" or "Response success but no data") and
// api_data_or_error (the same failure with the envelope's code and the answer's status) are the
// records library's (core/cloud/records/unwrap.h). take_api_data_with_status is the latter.
using EnvelopeFailure = ApiDataError;

template <class T>
ApiDataResult<T> take_api_data_with_status(codec::ApiResponse<T> response, std::uint16_t status) {
  return api_data_or_error(std::move(response), status);
}

// A failed share-link staging call.
struct CloudCallError {
  std::string message;
  bool retryable = false;
};

// The label, then " HTTP " and the status when |show_status|, then " [code]" when there is a
// code, then ": " and the message when it is not empty.
std::string format_cloud_failure(std::string_view label, bool show_status, std::uint16_t status,
                                 const std::optional<std::string>& code, std::string_view message);

// An ApiError of a staging call as a CloudCallError: kNetwork and kApi are retryable, the
// others not. IncompatibleApiVersion reads "<label> [INCOMPATIBLE_API]: server X, supported 1".
CloudCallError classify_api_error(std::string_view label, ApiError error);

// A failed staging answer (a false `success`, or success without data) as a CloudCallError:
// retryable unless the status is 400..499 other than 408 and 429.
CloudCallError cloud_http_error(std::string_view label, EnvelopeFailure failure);

}  // namespace tarnbeck::cloud
