// OVERVIEW: the key-pinning gate of `TarnSignet`, the cloud task handler's view of the pinned
// organisation key. Five cells, each behind its own asynchronous read-write lock:
//
//   verifier         EpkVerifierState: NotConfigured, Ready (an EpkVerifier) or Invalid (the
//                    unusable key text, kept so that setting it again is seen as unchanged)
//   required         the cloud requires pinning for this endpoint
//   pending_accept   a changed organisation key waits for the local operator
//   removal_pending  the cloud removed pinning while this device still holds the key
//   org_id           the organisation every task authorisation must name
//
// EpkGateState is a handle: copies share the cells, so every component that checks the gate
// clones it from the handler. It answers three questions: may data move at all
// (epk_block_reason), must a task carry a signed authorisation (epk_enforced), and does a given
// authorisation hold (task_auth_error_message). The gate fetches nothing: the daemon, the key
// rotation push, the pipe server and the local web API set the cells.
//
// Lock order: where two cells are held at once, verifier (write) comes first and org_id (read)
// second; no other pair is ever held together. epk_block_reason reads the cells one after the
// other and is no atomic snapshot of all five.
//
// Refusal texts are fixed and begin with their code; the gate logs changes of its cells, never
// its refusals (callers report those). Logs name keys by fingerprint only.
//
// Thread-safe: every operation from any coroutine on any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/async/rw_lock.h"
#include "core/crypto/epk_records.h"
#include "core/crypto/epk_verifier.h"

namespace tarnbeck::tasks {

inline constexpr std::string_view kEpkPendingAcceptText =
    "EPK_PENDING_ACCEPT: TarnSignet key changed — accept or decline it on this device before "
    "transferring";
inline constexpr std::string_view kEpkRemovalPendingText =
    "EPK_REMOVAL_PENDING: TarnSignet was removed in the cloud but this device still has the old "
    "key — reset it locally to continue";
inline constexpr std::string_view kEpkInvalidConfigurationText =
    "EPK_INVALID_CONFIGURATION: TarnSignet key is invalid on this device";
inline constexpr std::string_view kEpkNotAcceptedText =
    "EPK_NOT_ACCEPTED: TarnSignet is enabled in the cloud but this device has not accepted it yet";
inline constexpr std::string_view kEpkVerifierUnavailableText =
    "EPK_TASK_AUTH_UNAVAILABLE: TarnSignet verifier is unavailable";
inline constexpr std::string_view kEpkOrgUnavailableText =
    "EPK_TASK_AUTH_UNAVAILABLE: organization identity is unavailable";
inline constexpr std::string_view kEpkSignatureRequiredText = "TarnSignet signature required";
inline constexpr std::string_view kEpkDelegatedOrgUnavailableText =
    "EPK_GRANT_INVALID: organization identity is unavailable";
inline constexpr std::string_view kEpkTaskAuthInvalidText =
    "EPK_TASK_AUTH_INVALID: task signature or scope is invalid";

struct EpkVerifierNotConfigured {};
struct EpkVerifierReady {
  crypto::EpkVerifier verifier;
};
struct EpkVerifierInvalid {
  std::string key_text;
};
using EpkVerifierState =
    std::variant<EpkVerifierNotConfigured, EpkVerifierReady, EpkVerifierInvalid>;

// The text form of a state: the base64 key of Ready, the stored text of Invalid, none for
// NotConfigured.
std::optional<std::string> epk_verifier_key_text(const EpkVerifierState& state);

// Ready when the verifier of |key_text| can be built with its stores at |nonce_store_path|
// (see crypto::new_epk_verifier), else Invalid holding a copy of |key_text|. An empty path
// gives Invalid: a verifier without durable stores would forget accepted nonces and revisions.
EpkVerifierState build_epk_verifier_state(std::string_view key_text,
                                          const std::filesystem::path& nonce_store_path);

// The verifier's outcome as the gate words it: none for accepted, else the gate's own coded
// message (not the verifier's error text).
std::optional<std::string> epk_task_auth_outcome_message(const crypto::EpkResult<void>& outcome);

class EpkGateState {
 public:
  // A gate with every cell at its inactive value (NotConfigured, false, false, false, none).
  // The verifier's stores go beside |config_path| ("epk-nonces.json" and
  // "epk-task-revisions.json"); without a configuration path no verifier can keep them, so any
  // key makes the verifier Invalid and the gate fails closed.
  // The gate (or a copy) must outlive every operation called on it.
  explicit EpkGateState(std::optional<std::filesystem::path> config_path = std::nullopt);

  // The first blocking reason, in this order: pending accept, removal pending, invalid key,
  // required without a key (EPK_NOT_ACCEPTED); none when data may move.
  boost::asio::awaitable<std::optional<std::string>> epk_block_reason() const;

  // True when a key is configured (Ready or Invalid), else the required flag.
  boost::asio::awaitable<bool> epk_enforced() const;
  // True when the verifier cell holds a key (Ready or Invalid), whatever the required flag.
  boost::asio::awaitable<bool> epk_verifier_configured() const;

  // None when |auth| authorises the task (kind, task id, scope compared for equality, revision,
  // version 1, the gate's organisation); else the block reason, one of the two
  // EPK_TASK_AUTH_UNAVAILABLE texts, or the mapped verifier outcome. An accepted authorisation
  // is recorded in the verifier's revision store.
  boost::asio::awaitable<std::optional<std::string>> task_auth_error_message(
      const crypto::EpkTaskAuthV1& auth, std::string kind, std::string task_id,
      nlohmann::json scope, std::uint64_t revision) const;

  // Rebuilds, keeps or clears the verifier: none clears it ("[Agent] EPK verifier removed (org
  // EPK disabled)" when one was set); the text form of the current state keeps it as it is,
  // in-memory stores included, without a line; any other text builds a new state, logged
  // "[Agent] EPK verifier updated (fingerprint: {})" or, for an unusable key, "[Agent] Invalid
  // EPK public key configured — failing closed".
  boost::asio::awaitable<void> update_epk_verifier(std::optional<std::string> key) const;

  // Each logs one line when the value changes, nothing when it stays.
  boost::asio::awaitable<void> set_epk_required(bool value) const;
  boost::asio::awaitable<void> set_epk_pending_accept(bool value) const;
  boost::asio::awaitable<void> set_epk_removal_pending(bool value) const;
  // Replaces the organisation id without a line.
  boost::asio::awaitable<void> set_epk_org_id(std::optional<std::string> org_id) const;

  boost::asio::awaitable<bool> is_epk_removal_pending() const;

  // What verify_task_auth found.
  enum class CheckStage { kNoVerifier, kNoOrgId, kOrgMismatch, kVerified };
  struct Check {
    CheckStage stage = CheckStage::kNoVerifier;
    crypto::EpkResult<void> outcome;  // kVerified only
  };
  // Verifies |auth| against |expected| with the verifier cell held for writing and then the
  // organisation id for reading: kNoVerifier unless the verifier is Ready, kNoOrgId without an
  // organisation id, kOrgMismatch when |require_same_org| and |auth| names another
  // organisation; otherwise kVerified with the verifier's outcome, |expected|'s organisation
  // being the gate's. Does not look at the block reason.
  boost::asio::awaitable<Check> verify_task_auth(const crypto::EpkTaskAuthV1& auth,
                                                 crypto::EpkTaskView expected,
                                                 bool require_same_org) const;

  // What verify_relayed_request found.
  enum class RequestStage { kNotConfigured, kInvalidKey, kNoEnvelope, kNoOrgId, kVerified };
  struct RequestCheck {
    RequestStage stage = RequestStage::kInvalidKey;
    crypto::EpkResult<void> outcome;  // kVerified only
  };
  // Checks one relayed request with the verifier cell held for writing (so two requests with
  // one nonce cannot both pass) and, for a delegated envelope, the organisation id read while
  // it is held: kNotConfigured (no key pinned: nothing is checked, an envelope is not looked
  // at), kInvalidKey, kNoEnvelope, kNoOrgId (the envelope carries a grant and no organisation
  // id is known), else kVerified with crypto::verify_epk_request's outcome for |endpoint_id|,
  // |protocol| and |request| as received, the grant checked against |kind|.
  // Does not look at the block reason.
  boost::asio::awaitable<RequestCheck> verify_relayed_request(
      std::string endpoint_id, std::string protocol, const nlohmann::json& request,
      std::optional<crypto::EpkAuthEnvelope> envelope, std::string kind) const;

 private:
  struct Cells {
    mutable RwLock verifier_lock;
    EpkVerifierState verifier;
    mutable RwLock required_lock;
    bool required = false;
    mutable RwLock pending_accept_lock;
    bool pending_accept = false;
    mutable RwLock removal_pending_lock;
    bool removal_pending = false;
    mutable RwLock org_id_lock;
    std::optional<std::string> org_id;
    std::filesystem::path nonce_store_path;
  };
  std::shared_ptr<Cells> cells_;
};

// The gate check of a task or request about to run: a clone of |gate| asked for its
// epk_block_reason. REQUIRES: |gate| outlives the call (await it directly).
boost::asio::awaitable<std::optional<std::string>> check_epk_gate(const EpkGateState& gate);

}  // namespace tarnbeck::tasks
