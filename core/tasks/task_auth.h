// OVERVIEW: what ties a signed task authorisation (crypto::EpkTaskAuthV1) to one concrete piece
// of work on this endpoint:
//
//   coded_refusal_message          "[code:<category>] <refusal>", the category read from the text
//   transfer_auth_scope            the exact scope a transfer task's authorisation must carry
//   transfer_task_auth_refusal     the whole check of a transfer task (kinds "transfer" and
//                                  "file-request"), through the key-pinning gate
//   check_file_request_scope       the public inbox (file request) receipt and its scope rules
//   split_inbox_path, is_revocation_scope
//   verify_file_request_revocation retiring file-request authorisations by signed revocations
//
// The sync pair scopes are in sync_auth_scope.h. Refusals are values, never errors; their texts
// are fixed and begin with their code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cloud/records/transfer_task.h"
#include "core/crypto/epk_records.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::tasks {

inline constexpr std::string_view kTransferAuthRequiredText =
    "EPK_TASK_AUTH_REQUIRED: transfer task is missing TarnSignet authorization";

// "[code:{category}] {text}": the category by the first matching beginning of |refusal|
// (EPK_PENDING_ACCEPT endpoint_lock_pending, EPK_REMOVAL_PENDING endpoint_lock_removal_pending,
// EPK_INVALID_CONFIGURATION endpoint_lock_invalid_config, EPK_NOT_ACCEPTED
// endpoint_lock_not_accepted, EPK_TASK_AUTH_REQUIRED epk_task_auth_required, EPK_FILE_REQUEST
// epk_file_request_scope, anything else epk_task_auth_invalid), the text unchanged.
std::string coded_refusal_message(std::string_view refusal);

// The 12-key scope of a transfer task's authorisation; absent sourcePaths,
// targetPeer.x25519PublicKey and requestedVia are null.
nlohmann::json transfer_auth_scope(const cloud::TransferTask& task);

// The components of a "/"-separated inbox path, or none when it is unsafe: empty, beginning or
// ending with "/", holding "\", an empty, "." or ".." component, or a control character
// (below U+0020, U+007F to U+009F).
std::optional<std::vector<std::string>> split_inbox_path(std::string_view text);

// True exactly for the object {"revoked": true}.
bool is_revocation_scope(const nlohmann::json& scope);

// The inbox scope {"targetEndpointId", "targetShareId", "targetPath"} that |scope| authorises
// for the public inbox receipt |task| on endpoint |own_endpoint_id|, or the refusal text
// (EPK_FILE_REQUEST_TASK_INVALID, _REVOKED, _SCOPE_INVALID, _SCOPE_EXCEEDED).
std::variant<nlohmann::json, std::string> check_file_request_scope(const cloud::TransferTask& task,
                                                                   std::string_view own_endpoint_id,
                                                                   const nlohmann::json& scope);

// The authorisation check of a transfer task: none when pinning is not enforced
// (|gate|.epk_enforced) or the task is authorised, else the refusal already passed through
// coded_refusal_message. Under enforcement a task without an
// authorisation is refused; kind "file-request" is a public inbox receipt (org-root signed,
// its scope checked by check_file_request_scope, its own task id and revision); any other
// kind is expected as "transfer" with the task's transfer id, revision 1 and
// transfer_auth_scope. The expectation then goes through |gate|.task_auth_error_message.
boost::asio::awaitable<std::optional<std::string>> transfer_task_auth_refusal(
    const EpkGateState& gate, const cloud::TransferTask& task, std::string own_endpoint_id);

// Applies the file-request revocations of a heartbeat answer, each on its own: a revocation
// that verifies (kind "file-request", org-root signed, scope {"revoked": true}, this gate's
// organisation, a good signature) becomes the newest accepted revision of its file request, so
// an older authorisation of it is refused as superseded later; logged "[Agent] File Request {}
// authorization retired at revision {}". A refused revocation changes nothing and is logged
// (debug for one already superseded, warn otherwise).
boost::asio::awaitable<void> verify_file_request_revocation(
    std::vector<crypto::EpkTaskAuthV1> revocations, const EpkGateState& gate);

// The refusal verify_file_request_revocation logs for one revocation, or none when it was
// accepted.
boost::asio::awaitable<std::optional<std::string>> file_request_revocation_refusal(
    const crypto::EpkTaskAuthV1& revocation, const EpkGateState& gate);

}  // namespace tarnbeck::tasks
