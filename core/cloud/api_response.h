// OVERVIEW: the response steps of the cloud API client: what an answer becomes.
//
// On every answer, in order:
//  1. API-version check: the first "X-Tarnbeck-API-Version" header (any letter case) whose
//     value holds only tabs and visible ASCII and whose major version is 2 or more fails with
//     IncompatibleApiVersion (the value exactly as received, supported major 1), whatever the
//     status; the body is not read. Other values are ignored.
//  2. 401 -> Unauthorized (the error body's code); 403 -> Forbidden (message and code of the
//     error body); 404 -> NotFound (body not read).
//  3. Every other status: the body is decoded as the envelope ApiResponse<T>; a body that does
//     not decode is a Network error carrying the decoder's message. The envelope goes back with
//     the status, unexamined.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cloud/api_error.h"
#include "core/cloud/http_client.h"
#include "core/codec/api_response.h"

namespace tarnbeck::cloud {

inline constexpr std::string_view kApiVersionHeader = "X-Tarnbeck-API-Version";

// The major version of an API-version header value: surrounding white space removed, the text
// before the first "." or "-", one leading "+" allowed, as an unsigned 32-bit decimal number.
// "1.9.0" -> 1, " 3 " -> 3, "+2.1" -> 2, "2.0.0-beta" -> 2; "beta", "", "-2" -> none.
std::optional<std::uint32_t> parse_api_major_version(std::string_view value);

// Step 1 on the answer's headers: IncompatibleApiVersion, or none.
std::optional<ApiError> check_api_version(const HeaderList& headers);

// "403 Forbidden", "401 Unauthorized": the status and its standard reason phrase (the number
// alone for a status without one).
std::string status_with_reason(std::uint16_t status);

// "302 Found", "451 Unavailable For Legal Reasons": the status and its standard reason phrase from
// the full table of every class, or the status and "<unknown status code>" when it has none.
std::string status_with_standard_reason(std::uint16_t status);

struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
};

// The error body of a 401 or 403 answer: the body text (decoded as windows-1252 when the
// Content-Type charset names it or one of its single-byte aliases such as "iso-8859-1", as UTF-8
// otherwise, undecodable bytes replaced); empty -> the status with its reason phrase;
// not JSON -> the whole text; JSON -> "error" when it is a string (else the status text) and
// "code" when it is a string. Never fails.
ErrorBody read_error_body(std::uint16_t status, const HeaderList& headers, std::string_view body);

// Steps 1 and 2; none when the answer goes on to decoding.
std::optional<ApiError> check_answer(const HttpResponse& answer);

// Step 3.
template <class T>
ApiResult<ApiReply<T>> decode_reply(const HttpResponse& answer) {
  auto envelope = codec::deserialize_api_response<T>(answer.body);
  if (!envelope) return std::unexpected(ApiError::decoding(envelope.error().message));
  return ApiReply<T>{std::move(*envelope), answer.status};
}

// All three steps.
template <class T>
ApiResult<ApiReply<T>> read_answer(const HttpResponse& answer) {
  if (auto error = check_answer(answer)) return std::unexpected(std::move(*error));
  return decode_reply<T>(answer);
}

}  // namespace tarnbeck::cloud
