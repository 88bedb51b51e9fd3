/*
 * Decides from the shared cells whether data may move and whether a signed task or relayed request
 * holds. The setters each write one cell; epk_block_reason walks the cells in order of precedence.
 * task_auth_error_message makes that walk first, then calls verify_task_auth and words its
 * outcome, while the two verify functions on their own skip the walk. A cancelled wait for a lock
 * yields no guard: checks then give the stricter answer and setters leave their cell as it was.
 */
#include "core/tasks/epk_gate.h"

#include "core/base/log.h"
#include "core/crypto/epk_stores.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using detail::kHandlerTarget;

std::optional<std::string> epk_verifier_key_text(const EpkVerifierState& state) {
  if (const auto* ready = std::get_if<EpkVerifierReady>(&state)) {
    return crypto::encode_public_key(ready->verifier);
  }
  if (const auto* invalid = std::get_if<EpkVerifierInvalid>(&state)) return invalid->key_text;
  return std::nullopt;
}

EpkVerifierState build_epk_verifier_state(std::string_view key_text,
                                          const std::filesystem::path& nonce_store_path) {
  // Without a place for the stores there is no durable replay protection (and the revision
  // store's path would fall back to the working directory): fail closed.
  if (nonce_store_path.empty()) return EpkVerifierInvalid{std::string(key_text)};
  auto verifier = crypto::new_epk_verifier(key_text, nonce_store_path);
  // A malformed key is not the only way here: a good key beside an unreadable store file ends as
  // Invalid too.
  if (!verifier) return EpkVerifierInvalid{std::string(key_text)};
  return EpkVerifierReady{std::move(*verifier)};
}

std::optional<std::string> epk_task_auth_outcome_message(const crypto::EpkResult<void>& outcome) {
  if (outcome) return std::nullopt;
  switch (outcome.error()) {
    case crypto::EpkError::kGrantInvalid:
      return "EPK_GRANT_INVALID: delegation grant is invalid";
    case crypto::EpkError::kGrantExpired:
      return "EPK_GRANT_EXPIRED: delegation grant is expired or not yet valid";
    case crypto::EpkError::kGrantScopeExceeded:
      return "EPK_GRANT_SCOPE_EXCEEDED: delegation grant does not cover this task";
    case crypto::EpkError::kTaskRevisionSuperseded:
      return "EPK_TASK_REVISION_SUPERSEDED: a newer authorization for this task has already been "
             "accepted";
    case crypto::EpkError::kTaskRevisionConflict:
      return "EPK_TASK_REVISION_CONFLICT: this task revision was already accepted with a "
             "different payload";
    // Other errors share one text, so a wrong key, a foreign organisation and a differing scope or
    // revision look alike to the caller.
    default:
      return std::string(kEpkTaskAuthInvalidText);
  }
}

EpkGateState::EpkGateState(std::optional<std::filesystem::path> config_path)
    : cells_(std::make_shared<Cells>()) {
  cells_->verifier = EpkVerifierNotConfigured{};
  // Written only here, before any copy of the gate exists, so the path needs no lock. Left empty,
  // it makes build_epk_verifier_state refuse every key.
  if (config_path) cells_->nonce_store_path = crypto::nonce_store_path_for_config(*config_path);
}

namespace {

// Reads one flag under its read lock. A cancelled wait reads the flag as set: the gate fails
// closed rather than open.
asio::awaitable<bool> read_flag(RwLock& lock, const bool& flag) {
  auto guard = co_await lock.read();
  if (!guard) co_return true;
  // |flag| is a reference, so the value is read under the guard; passed by value it would have
  // been copied before the wait.
  co_return flag;
}

// Compares and stores under one write guard, so two callers setting the same new value produce one
// log line. |line| is checked as a format string only at run time and has one placeholder, for the
// value.
asio::awaitable<void> set_flag(RwLock& lock, bool& flag, bool value, const char* line) {
  auto guard = co_await lock.write();
  if (!guard) co_return;
  if (flag != value) {
    EP_LOG_INFO(kHandlerTarget, fmt::runtime(line), value ? "true" : "false");
  }
  flag = value;
}

}  // namespace

// Only the first reason is reported: with both pending flags set and a key pinned, the answer is
// the pending-accept text, and the removal shows once that flag is cleared.
asio::awaitable<std::optional<std::string>> EpkGateState::epk_block_reason() const {
  Cells& c = *cells_;
  if (co_await read_flag(c.pending_accept_lock, c.pending_accept)) {
    co_return std::string(kEpkPendingAcceptText);
  }
  if (co_await read_flag(c.removal_pending_lock, c.removal_pending)) {
    co_return std::string(kEpkRemovalPendingText);
  }
  // Carries the verifier's state out of the guarded block, so that its lock is free before the
  // required flag is awaited.
  bool not_configured = false;
  {
    auto guard = co_await c.verifier_lock.read();
    if (!guard || std::holds_alternative<EpkVerifierInvalid>(c.verifier)) {
      co_return std::string(kEpkInvalidConfigurationText);
    }
    not_configured = std::holds_alternative<EpkVerifierNotConfigured>(c.verifier);
  }
  // The required flag is read after the verifier cell was released: one cell at a time.
  if (!co_await read_flag(c.required_lock, c.required)) co_return std::nullopt;
  // Required alone does not block: with a Ready verifier data may move, and with no key the same
  // flag gives EPK_NOT_ACCEPTED.
  if (not_configured) co_return std::string(kEpkNotAcceptedText);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> check_epk_gate(const EpkGateState& gate) {
  // An awaitable starts only when awaited, so |gate| must still exist at this point. From here the
  // copy in the coroutine frame keeps the cells alive across every suspension.
  const EpkGateState clone = gate;
  co_return co_await clone.epk_block_reason();
}

asio::awaitable<bool> EpkGateState::epk_enforced() const {
  Cells& c = *cells_;
  {
    auto guard = co_await c.verifier_lock.read();
    // Invalid counts as enforced: an unusable key must not switch the signature requirement off.
    if (!guard || !std::holds_alternative<EpkVerifierNotConfigured>(c.verifier)) co_return true;
  }
  co_return co_await read_flag(c.required_lock, c.required);
}

asio::awaitable<bool> EpkGateState::epk_verifier_configured() const {
  Cells& c = *cells_;
  auto guard = co_await c.verifier_lock.read();
  co_return !guard || !std::holds_alternative<EpkVerifierNotConfigured>(c.verifier);
}

asio::awaitable<EpkGateState::Check> EpkGateState::verify_task_auth(
    const crypto::EpkTaskAuthV1& auth, crypto::EpkTaskView expected, bool require_same_org) const {
  Cells& c = *cells_;
  // A write guard, because verifying changes the verifier: an accepted revision is recorded in it.
  // Held to the end, it makes check and record one step.
  auto verifier_guard = co_await c.verifier_lock.write();
  auto* ready = verifier_guard ? std::get_if<EpkVerifierReady>(&c.verifier) : nullptr;
  if (!ready) co_return Check{CheckStage::kNoVerifier, {}};
  auto org_guard = co_await c.org_id_lock.read();
  // Returns before the verifier is consulted, so nothing is recorded for an authorisation that
  // cannot be judged yet.
  if (!org_guard || !c.org_id) co_return Check{CheckStage::kNoOrgId, {}};
  if (require_same_org && auth.org_id != *c.org_id) co_return Check{CheckStage::kOrgMismatch, {}};
  // Overwrites whatever the caller put in these two fields. Without |require_same_org|, an
  // authorisation naming "org-2" at a gate for "org-1" therefore gets past the stage checks and is
  // refused by the verifier.
  expected.org_id = *c.org_id;
  expected.version = 1;
  auto outcome = crypto::verify_epk_task_auth(ready->verifier, auth, expected);
  co_return Check{CheckStage::kVerified, outcome};
}

asio::awaitable<EpkGateState::RequestCheck> EpkGateState::verify_relayed_request(
    std::string endpoint_id, std::string protocol, const nlohmann::json& request,
    std::optional<crypto::EpkAuthEnvelope> envelope, std::string kind) const {
  Cells& c = *cells_;
  auto verifier_guard = co_await c.verifier_lock.write();
  if (!verifier_guard) co_return RequestCheck{RequestStage::kInvalidKey, {}};
  if (std::holds_alternative<EpkVerifierNotConfigured>(c.verifier)) {
    co_return RequestCheck{RequestStage::kNotConfigured, {}};
  }
  auto* ready = std::get_if<EpkVerifierReady>(&c.verifier);
  if (!ready) co_return RequestCheck{RequestStage::kInvalidKey, {}};
  if (!envelope) co_return RequestCheck{RequestStage::kNoEnvelope, {}};
  // A direct signature needs no organisation id, so it can be verified while that cell is still
  // empty.
  if (!envelope->grant) {
    auto outcome = crypto::verify_epk_request(ready->verifier, endpoint_id, protocol, request,
                                              envelope->ts, envelope->nonce, envelope->signature);
    co_return RequestCheck{RequestStage::kVerified, outcome};
  }
  // Copied out so that the organisation lock is released before the verification; the verifier
  // guard stays held throughout.
  std::optional<std::string> org_id;
  {
    auto org_guard = co_await c.org_id_lock.read();
    if (org_guard) org_id = c.org_id;
  }
  if (!org_id) co_return RequestCheck{RequestStage::kNoOrgId, {}};
  // Points into |envelope|, which this coroutine owns by value, so the grant outlives the call
  // below.
  crypto::EpkDelegationContext delegation{*org_id, &*envelope->grant, kind};
  auto outcome =
      crypto::verify_epk_request(ready->verifier, endpoint_id, protocol, request, envelope->ts,
                                 envelope->nonce, envelope->signature, &delegation);
  co_return RequestCheck{RequestStage::kVerified, outcome};
}

asio::awaitable<std::optional<std::string>> EpkGateState::task_auth_error_message(
    const crypto::EpkTaskAuthV1& auth, std::string kind, std::string task_id, nlohmann::json scope,
    std::uint64_t revision) const {
  // The walk releases its locks before verify_task_auth takes its own, so the key may change in
  // between; the stage is judged on the newer state. An inactive gate passes this line and is
  // refused below for want of a verifier.
  if (auto reason = co_await epk_block_reason()) co_return reason;
  // Organisation and version stay unset here because verify_task_auth fills them in.
  crypto::EpkTaskView expected;
  expected.kind = std::move(kind);
  expected.task_id = std::move(task_id);
  expected.revision = revision;
  expected.scope = std::move(scope);
  Check check = co_await verify_task_auth(auth, std::move(expected), false);
  switch (check.stage) {
    case CheckStage::kNoVerifier:
      co_return std::string(kEpkVerifierUnavailableText);
    case CheckStage::kNoOrgId:
      co_return std::string(kEpkOrgUnavailableText);
    case CheckStage::kOrgMismatch:  // not asked for; the verifier reports it as a bad signature
      co_return std::string(kEpkTaskAuthInvalidText);
    case CheckStage::kVerified:
      break;
  }
  co_return epk_task_auth_outcome_message(check.outcome);
}

asio::awaitable<void> EpkGateState::update_epk_verifier(std::optional<std::string> key) const {
  Cells& c = *cells_;
  // Held while the new verifier is built, so a check waits for the finished state and never runs
  // against a key that is being replaced.
  auto guard = co_await c.verifier_lock.write();
  if (!guard) co_return;
  if (!key) {
    if (!std::holds_alternative<EpkVerifierNotConfigured>(c.verifier)) {
      EP_LOG_INFO(kHandlerTarget, "[Agent] EPK verifier removed (org EPK disabled)");
    }
    c.verifier = EpkVerifierNotConfigured{};
    co_return;
  }
  // Holds for Invalid too: setting the same text again does not retry the build, even if the store
  // file has become readable. Clearing the key first forces a new attempt.
  if (auto current = epk_verifier_key_text(c.verifier); current && *current == *key) co_return;
  EpkVerifierState next = build_epk_verifier_state(*key, c.nonce_store_path);
  if (const auto* ready = std::get_if<EpkVerifierReady>(&next)) {
    EP_LOG_INFO(kHandlerTarget, "[Agent] EPK verifier updated (fingerprint: {})",
                ready->verifier.fingerprint());
  } else {
    EP_LOG_WARN(kHandlerTarget, "[Agent] Invalid EPK public key configured — failing closed");
  }
  c.verifier = std::move(next);
}

asio::awaitable<void> EpkGateState::set_epk_required(bool value) const {
  co_await set_flag(cells_->required_lock, cells_->required, value,
                    "[Agent] EPK required state -> {}");
}

asio::awaitable<void> EpkGateState::set_epk_pending_accept(bool value) const {
  co_await set_flag(cells_->pending_accept_lock, cells_->pending_accept, value,
                    "[Agent] EPK pending-accept state → {}");
}

asio::awaitable<void> EpkGateState::set_epk_removal_pending(bool value) const {
  co_await set_flag(cells_->removal_pending_lock, cells_->removal_pending, value,
                    "[Agent] EPK removal-pending state → {}");
}

asio::awaitable<void> EpkGateState::set_epk_org_id(std::optional<std::string> org_id) const {
  // Waits for a running verify_task_auth, which keeps its read guard until the verdict, so the
  // organisation cannot change in the middle of that check.
  auto guard = co_await cells_->org_id_lock.write();
  if (!guard) co_return;
  cells_->org_id = std::move(org_id);
}

asio::awaitable<bool> EpkGateState::is_epk_removal_pending() const {
  co_return co_await read_flag(cells_->removal_pending_lock, cells_->removal_pending);
}

}  // namespace tarnbeck::tasks
