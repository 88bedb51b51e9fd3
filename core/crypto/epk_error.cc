/*
 * Maps each EpkError to one fixed text and derives the short code and the Error from it, so the
 * three forms cannot disagree. The texts are string literals, so the returned views stay valid for
 * the whole run.
 */
#include "core/crypto/epk_error.h"

#include <string>

namespace tarnbeck::crypto {

std::string_view epk_error_text(EpkError e) {
  switch (e) {
    case EpkError::kTimestampExpired:
      return "EPK_TIMESTAMP_EXPIRED: Request timestamp outside allowed window";
    case EpkError::kInvalidNonce:
      return "EPK_INVALID_NONCE: Nonce must be 16 hex characters";
    case EpkError::kReplayDetected:
      return "EPK_REPLAY_DETECTED: Duplicate nonce detected";
    case EpkError::kSignatureInvalid:
      return "EPK_SIGNATURE_INVALID: Ed25519 signature verification failed";
    case EpkError::kReplayStoreUnavailable:
      return "EPK_REPLAY_STORE_UNAVAILABLE: Durable replay protection is unavailable";
    case EpkError::kRotationExpired:
      return "EPK_ROTATION_EXPIRED: Rotation request timestamp outside allowed window";
    case EpkError::kGrantInvalid:
      return "EPK_GRANT_INVALID: Delegation grant is invalid or not signed by the organization key";
    case EpkError::kGrantExpired:
      return "EPK_GRANT_EXPIRED: Delegation grant is expired or not yet valid";
    case EpkError::kGrantScopeExceeded:
      return "EPK_GRANT_SCOPE_EXCEEDED: Delegation grant does not cover this operation";
    case EpkError::kTaskRevisionSuperseded:
      return "EPK_TASK_REVISION_SUPERSEDED: A newer authorization for this task has already been "
             "accepted";
    case EpkError::kTaskRevisionConflict:
      return "EPK_TASK_REVISION_CONFLICT: This task revision was already accepted with a different "
             "payload";
  }
  // Reached only by a value outside the enumerators, which then still reads as a refusal.
  return "EPK_SIGNATURE_INVALID: Ed25519 signature verification failed";
}

std::string_view epk_error_code(EpkError e) {
  std::string_view text = epk_error_text(e);
  // Cuts "EPK_INVALID_NONCE: Nonce must be..." to "EPK_INVALID_NONCE". A text without a colon
  // would come back whole, so each one needs its colon right after the code.
  return text.substr(0, text.find(':'));
}

Error to_error(EpkError e) {
  // Only the replay store's absence is reported as unavailable; the other outcomes are refusals.
  return Error(e == EpkError::kReplayStoreUnavailable ? Errc::kUnavailable : Errc::kPermission,
               std::string(epk_error_text(e)));
}

}  // namespace tarnbeck::crypto
