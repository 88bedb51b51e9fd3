// OVERVIEW: approving the pending organisation key that the operator reviewed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent::pipe {

struct ApprovedKey {
  std::string public_key;  // base64
  std::string fingerprint;
};

// Makes the pending key the pinned and current key when the operator saw its fingerprint:
// pinned key and public key <- pending key, their fingerprints <- its fingerprint, pinned-at
// <- |now| (RFC 3339 UTC, "+00:00", as many fraction digits as the instant needs), pending key and
// fingerprint cleared, both pending flags false. Otherwise |config| is unchanged and the error
// (kInvalidInput) is one of:
//   "No pending key to approve", "Pending key is missing its fingerprint",
//   "Pending key is invalid" (no fingerprint can be computed),
//   "Pending key fingerprint does not match its public key",
//   "Pending key changed; refresh and review the new fingerprint".
Result<ApprovedKey> approve_pending_key(config::EndpointConfig& config,
                                        std::string_view expected_fingerprint, WallTime now);

}  // namespace tarnbeck::agent::pipe
