// The outcome codes of organisation-key verification, each shown as "EPK_<CODE>: <text>".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/base/error.h"
#include "core/base/expected.h"

namespace tarnbeck::crypto {

enum class EpkError : std::uint8_t {
  kTimestampExpired,
  kInvalidNonce,
  kReplayDetected,
  kSignatureInvalid,
  kReplayStoreUnavailable,
  kRotationExpired,
  kGrantInvalid,
  kGrantExpired,
  kGrantScopeExceeded,
  kTaskRevisionSuperseded,
  kTaskRevisionConflict,
};

// The outcome as a number, for callers that branch on codes: the error's position in the list
// above (0 to 10), or 11 when accepted.
inline constexpr int kEpkAcceptedCode = 11;
inline int epk_outcome_code(const std::expected<void, EpkError>& outcome) {
  return outcome ? kEpkAcceptedCode : static_cast<int>(outcome.error());
}

// A verification step's result: a value or the outcome code; to_error below is its path to
// Error.
template <class T>
using EpkResult = Expected<T, EpkError>;

// "EPK_REPLAY_DETECTED: Duplicate nonce detected", ...
std::string_view epk_error_text(EpkError e);
// "EPK_REPLAY_DETECTED", ...
std::string_view epk_error_code(EpkError e);
// An Error (kPermission; kUnavailable for the replay store) whose message is the text.
Error to_error(EpkError e);

}  // namespace tarnbeck::crypto
