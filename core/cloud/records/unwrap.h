// OVERVIEW: taking the payload out of a read cloud answer (codec::ApiResponse<T>, core/codec/
// api_response.h), and the reduced envelope of the transfer monitor's polls.
//
// Payload forms (the T of ApiResponse<T>): a record (T = the record), a list (T =
// std::vector<Record>; [] is a payload), any JSON value (T = nlohmann::json), nothing
// (T = codec::Unit: data must be absent or null). `data` is read in its form whatever `success`
// says; an answer whose data does not fit is unreadable as a whole.
//
//   take_api_data(answer)              payload, or an Error (kProtocol) whose message is the
//                                      envelope's error text, "Unknown error" (failed without
//                                      one) or "Response success but no data"; `code` dropped
//   api_data_or_error(answer, status)  the same, with the failure as ApiDataError {message,
//                                      code, status}
//   read_active_transfers_envelope()   {"data": [TransferSlim...]}: absent or null data is
//                                      refused (an answer without the list says nothing about
//                                      what is active); success/error/code not looked at
//   read_progress_envelope()           {"data": KvBody}: absent or null data is no progress
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/records/transfer_progress.h"
#include "core/codec/api_response.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

inline constexpr std::string_view kNoDataMessage = "Response success but no data";
inline constexpr std::string_view kUnknownErrorMessage = "Unknown error";

template <class T>
Result<T> take_api_data(codec::ApiResponse<T>&& answer) {
  if (answer.success) {
    if (answer.data.has_value()) return std::move(*answer.data);
    return Error(Errc::kProtocol, std::string(kNoDataMessage));
  }
  return Error(Errc::kProtocol, answer.error.has_value() ? std::move(*answer.error)
                                                         : std::string(kUnknownErrorMessage));
}

// A cloud answer that carried no usable payload.
struct ApiDataError {
  std::string message;
  std::optional<std::string> code;
  std::uint16_t status = 0;  // the answer's HTTP status, as the caller handed it in
  bool operator==(const ApiDataError&) const = default;
  // kProtocol error with |message| as its text (code and status left out).
  Error to_error() const { return Error(Errc::kProtocol, message); }
};

// The payload or an ApiDataError.
template <class T>
class [[nodiscard]] ApiDataResult {
 public:
  ApiDataResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ApiDataResult(ApiDataError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ApiDataError& error() const& { return std::get<1>(v_); }
  ApiDataError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ApiDataError> v_;
};

template <class T>
ApiDataResult<T> api_data_or_error(codec::ApiResponse<T>&& answer, std::uint16_t status) {
  if (answer.success) {
    if (answer.data.has_value()) return ApiDataResult<T>(std::move(*answer.data));
    return ApiDataResult<T>(
        ApiDataError{std::string(kNoDataMessage), std::move(answer.code), status});
  }
  std::string message =
      answer.error.has_value() ? std::move(*answer.error) : std::string(kUnknownErrorMessage);
  return ApiDataResult<T>(ApiDataError{std::move(message), std::move(answer.code), status});
}

// The reduced envelope: only "data" is read (every other key skipped); the array form's first
// element, if any, is data. "data" is required unless T is optional: an optional payload may be
// absent (also from the array form) or null, and both give none.
template <class T>
struct Envelope {
  T data{};
  bool operator==(const Envelope&) const = default;
};

template <class T>
inline constexpr bool kOptionalEnvelopeData = false;
template <class T>
inline constexpr bool kOptionalEnvelopeData<std::optional<T>> = true;

template <class T>
constexpr auto codec_describe(std::type_identity<Envelope<T>>) {
  using Self = Envelope<T>;
  if constexpr (kOptionalEnvelopeData<T>) {
    return codec::record<Self>("Envelope", codec::RecordFlags::kNone,
                               EP_FIELD(data, "data").defaulted());
  } else {
    return codec::record<Self>("Envelope", codec::RecordFlags::kNone, EP_FIELD(data, "data"));
  }
}

// Errors: the decoding error of the body (kCorrupt).
Result<std::vector<TransferSlim>> read_active_transfers_envelope(std::string_view body);
Result<std::optional<KvBody>> read_progress_envelope(std::string_view body);

}  // namespace tarnbeck::cloud
