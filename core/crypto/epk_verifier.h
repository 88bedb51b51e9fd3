// OVERVIEW: EpkVerifier, the verifier of one pinned organisation key of `TarnSignet`. It checks
// delegation grants, task authorisations, relayed endpoint requests and key rotations, and keeps
// two durable memories beside "config.toml" (epk_stores.h): the nonces of accepted requests
// (replay protection) and the accepted revision of every task authorisation.
//
// Every check fails closed with one EpkError. A check that accepts something writes the changed
// store first and only then changes its memory; a failed
// write answers EPK_REPLAY_STORE_UNAVAILABLE and changes nothing, so an accepted entry is never
// held in memory without being on disk.
//
// Thread safety: a verifier is not internally synchronised. Its owner (the cloud task handler)
// serialises every call, the durable write included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_error.h"
#include "core/crypto/epk_records.h"
#include "core/crypto/epk_stores.h"

namespace tarnbeck::crypto {

inline constexpr std::uint64_t kEpkRequestWindowMs = 30'000;
inline constexpr std::uint64_t kEpkReplayRetentionMs = 60'000;
inline constexpr std::uint64_t kEpkGrantClockToleranceMs = 300'000;
inline constexpr std::uint64_t kEpkMaxGrantSpanMs = 2'592'000'000;  // 30 days

// Milliseconds since the Unix epoch by the system clock; 0 if the clock reads earlier.
std::uint64_t now_millis();

// The source of "now" in milliseconds; tests pass a settable one.
using EpkClock = std::function<std::uint64_t()>;

class EpkVerifier {
 public:
  EpkVerifier(EpkVerifier&&) = default;
  EpkVerifier& operator=(EpkVerifier&&) = default;

  const Ed25519VerifyingKey& organisation_key() const { return org_key_; }
  const std::string& fingerprint() const { return org_fingerprint_; }
  const NonceMap& replay_cache() const { return replay_; }
  const RevisionMap& revision_store() const { return revisions_; }
  const std::filesystem::path& store_path() const { return nonce_path_; }

 private:
  friend EpkResult<EpkVerifier> new_epk_verifier(std::string_view, std::filesystem::path, EpkClock);
  friend struct EpkVerifierAccess;
  EpkVerifier(Ed25519VerifyingKey key, std::string fingerprint, EpkClock clock)
      : org_key_(std::move(key)),
        org_fingerprint_(std::move(fingerprint)),
        clock_(std::move(clock)) {}

  Ed25519VerifyingKey org_key_;
  std::string org_fingerprint_;
  EpkClock clock_;
  NonceMap replay_;
  RevisionMap revisions_;
  std::filesystem::path nonce_path_;
  std::filesystem::path revision_path_;
  std::uint64_t last_accepted_ms_ = 0;
};

// Builds the verifier of |org_public_key_b64| (canonical base64 of 32 bytes that must form a
// valid Ed25519 point, checked here rather than at the first verification). Both stores are
// loaded from |nonce_store_path| and its sibling "epk-task-revisions.json" (see
// nonce_store_path_for_config: beside "config.toml"): a file that does not exist gives an empty
// store; anything else that keeps a store from being read (its metadata unreadable, a dangling
// link, a read error, a parse error, another version) fails the whole construction, and the
// caller, holding no verifier, refuses every key-pinned request until a later construction
// succeeds. There is no memory-only verifier: replay protection that a restart forgets would
// re-admit a request replayed inside its 30 s window. Replay entries 60000 ms old or older are
// dropped after loading.
// Errors: kSignatureInvalid (not a valid key), kReplayStoreUnavailable (a store is unreadable).
EpkResult<EpkVerifier> new_epk_verifier(std::string_view org_public_key_b64,
                                        std::filesystem::path nonce_store_path,
                                        EpkClock clock = now_millis);

// The organisation key as base64 text.
std::string encode_public_key(const EpkVerifier& verifier);

struct VerifiedGrant {
  Ed25519VerifyingKey agent_key;
  std::string agent_fingerprint;
};

// Checks a grant: version 1 and the expected organisation, the organisation's signature over
// the grant payload, notBefore < expiresAt with a span of at most 30 days, optionally the
// current time within the validity period give or take 300000 ms, and an agent key that is a
// valid Ed25519 point. Errors: kGrantInvalid, kGrantExpired.
EpkResult<VerifiedGrant> verify_epk_grant(const EpkVerifier& verifier,
                                          std::string_view expected_org_id,
                                          const EpkDelegationGrantV1& grant, bool check_time,
                                          std::uint64_t now_ms);

// Whether a grant's scope covers a task of |kind| with |task_scope|. "file-request" is never
// covered; |kind| must be listed. With an endpoint (share) restriction list present, the task
// scope must be an object that names at least one endpoint (share) id in "sourceEndpointId",
// "targetEndpointId" or "endpointId" ("sourceShareId", "targetShareId", "shareId"), each of
// them a string found in the list; a scope naming none is not covered.
bool epk_grant_covers_task(const EpkGrantScopeV1& scope, std::string_view kind,
                           const nlohmann::json& task_scope);

// Checks a task authorisation in this order: against what the caller expects the task to be;
// the revision store (a revision older than the stored one is superseded); the signature's
// encoding; a delegating grant and its scope; the stored payload of the same revision (a
// different one conflicts); the grant's time window (skipped for a repeat); the signature over
// the payload. Records an accepted new revision.
// A repeat (same revision, payload and signer) verifies the signature and writes nothing.
// Errors: kSignatureInvalid (any mismatch with |expected|, a bad signature), kGrantInvalid,
// kGrantExpired, kGrantScopeExceeded, kTaskRevisionSuperseded, kTaskRevisionConflict,
// kReplayStoreUnavailable.
EpkResult<void> verify_epk_task_auth(EpkVerifier& verifier, const EpkTaskAuthV1& auth,
                                     const EpkTaskView& expected);

// The delegation context of a relayed request that carries a grant.
struct EpkDelegationContext {
  std::string_view org_id;            // this endpoint's organisation id
  const EpkDelegationGrantV1* grant;  // never null
  std::string_view kind;              // "browse", "fileops", "command" or empty
};

// Checks one relayed request: the timestamp window, the nonce form, the grant and its scope
// when |delegation| is given, replay, and the signature over the request payload; records the
// nonce of an accepted request. Errors: kTimestampExpired, kInvalidNonce, kGrantInvalid,
// kGrantExpired, kGrantScopeExceeded, kReplayDetected, kSignatureInvalid,
// kReplayStoreUnavailable.
EpkResult<void> verify_epk_request(EpkVerifier& verifier, std::string_view endpoint_id,
                                   std::string_view protocol, const nlohmann::json& body,
                                   std::uint64_t ts, std::string_view nonce,
                                   std::string_view signature,
                                   const EpkDelegationContext* delegation = nullptr);

// Checks a key rotation signed by the currently pinned key. Rotations are not entered in the
// replay cache. Errors: kRotationExpired, kSignatureInvalid.
EpkResult<void> verify_epk_rotation(std::string_view pinned_key_b64,
                                    std::string_view new_public_key, std::uint64_t timestamp,
                                    std::string_view signature_b64,
                                    std::uint64_t now_ms = now_millis());

}  // namespace tarnbeck::crypto
