// OVERVIEW: ApiResponse<T>, the envelope {success, data, error, code} of every cloud answer,
// and the writer of the envelope-shaped answers the agent gives itself (no "code").
//
// Reading: deserialize_api_response<T>(body) reads the whole body by the record rules; `data` is
// read by T's rules (T = codec::Unit for operations without a result, nlohmann::json for any JSON
// value, std::vector<X> for arrays of records). The members are not tied to each other: a
// malformed `data` makes the whole answer unreadable whatever `success` says.
// Taking the payload out, with the failure texts, is the caller's (payload() below only looks
// at `data` when `success` is true).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/codec/codec.h"

namespace tarnbeck::codec {

template <class T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
  std::optional<std::string> code;

  // The payload when the cloud carried out the operation and sent one; null otherwise.
  const T* payload() const { return success && data.has_value() ? &*data : nullptr; }
  T* payload() { return success && data.has_value() ? &*data : nullptr; }

  bool operator==(const ApiResponse&) const = default;
};

template <class T>
constexpr auto codec_describe(std::type_identity<ApiResponse<T>>) {
  using Self = ApiResponse<T>;
  return record<Self>("ApiResponse", EP_FIELD(success, "success"), EP_FIELD(data, "data"),
                      EP_FIELD(error, "error"), EP_FIELD(code, "code").defaulted());
}

template <class T>
Result<ApiResponse<T>> deserialize_api_response(std::string_view body) {
  return read<ApiResponse<T>>(body);
}

// An envelope-shaped answer written by the agent: "success" always, "data" only when present,
// "error" only when present, never "code".
template <class T>
struct ApiAnswer {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
  bool operator==(const ApiAnswer&) const = default;
};

template <class T>
constexpr auto codec_describe(std::type_identity<ApiAnswer<T>>) {
  using Self = ApiAnswer<T>;
  return record<Self>("ApiAnswer", kSkipNone, EP_FIELD(success, "success"), EP_FIELD(data, "data"),
                      EP_FIELD(error, "error"));
}

// Key order of an answer: the local JSON API writes "success", "data", "error"; answers turned
// into a JSON object value (relayed command answers) list the keys in ascending order.
enum class AnswerKeyOrder { kDeclared, kSorted };

template <class T>
std::string write_api_answer(const ApiAnswer<T>& answer,
                             AnswerKeyOrder order = AnswerKeyOrder::kDeclared) {
  if (order == AnswerKeyOrder::kDeclared) return write(answer);
  return write(to_json_value(answer));
}

}  // namespace tarnbeck::codec
