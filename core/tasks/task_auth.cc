/*
 * Turns a signed authorisation and a concrete task into a yes or a refusal text. For a transfer
 * task, the enforcement question comes first, then the expected scope is built from the task
 * itself or, for an inbox receipt, from the signed scope after it has been checked against the
 * task; the gate compares that expectation with the authorisation. Revocations take a second path
 * that asks the gate directly and maps its stage and error to fixed texts. Nothing is stored here:
 * accepted revisions live behind the gate, so the order of awaited gate calls matters.
 */
#include "core/tasks/task_auth.h"

#include <array>
#include <utility>

#include "core/base/log.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using detail::kHandlerTarget;
using nlohmann::json;

// Matches the beginning of the text only, and is case-sensitive. No prefix in the table begins
// another, so the order of entries does not decide the result; a new entry that overlaps an
// existing one would make it matter. EPK_FILE_REQUEST is deliberately short of a full code: it
// catches EPK_FILE_REQUEST_REVOKED, _SCOPE_INVALID and the rest of that family.
std::string coded_refusal_message(std::string_view refusal) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCategories{{
      {"EPK_PENDING_ACCEPT", "endpoint_lock_pending"},
      {"EPK_REMOVAL_PENDING", "endpoint_lock_removal_pending"},
      {"EPK_INVALID_CONFIGURATION", "endpoint_lock_invalid_config"},
      {"EPK_NOT_ACCEPTED", "endpoint_lock_not_accepted"},
      {"EPK_TASK_AUTH_REQUIRED", "epk_task_auth_required"},
      {"EPK_FILE_REQUEST", "epk_file_request_scope"},
  }};
  std::string_view category = "epk_task_auth_invalid";
  for (const auto& [prefix, name] : kCategories) {
    if (refusal.starts_with(prefix)) {
      category = name;
      break;
    }
  }
  std::string out = "[code:";
  out.append(category).append("] ").append(refusal);
  return out;
}

namespace {

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Built from the task as received, never from the authorisation, so a field altered after signing
// shows up as a different scope. The transfer id is not in here; it is compared separately as the
// task id. Adding, dropping or renaming a key changes what signers must sign.
json transfer_auth_scope(const cloud::TransferTask& task) {
  json scope = json::object();
  scope["sourceEndpointId"] = task.source_peer.endpoint_id;
  scope["sourceShareId"] = task.source_share_id;
  scope["sourcePath"] = task.source_path;
  // An absent list becomes null and an empty list becomes [], and the two do not compare equal.
  scope["sourcePaths"] = task.source_paths ? json(*task.source_paths) : json(nullptr);
  scope["targetEndpointId"] = task.target_peer.endpoint_id;
  scope["targetShareId"] = task.dest_share_id;
  scope["targetPath"] = task.dest_path;
  scope["targetX25519PublicKey"] = optional_text(task.target_peer.x25519_public_key);
  scope["requestedVia"] = optional_text(task.requested_via);
  scope["fileName"] = task.file_name;
  scope["isFolder"] = task.is_folder;
  scope["deleteSourceAfterTransfer"] = task.delete_source_after_transfer;
  return scope;
}

namespace {

// Control characters: below U+0020 and U+007F to U+009F. The text is read as UTF-8; bytes that
// do not decode are not control characters (they are compared byte for byte like the rest).
bool has_control_character(std::string_view component) {
  // Works on bytes, without decoding. Only the lead byte C2 can start U+0080 to U+009F, so "é" (C3
  // A9) passes although A9 is above 7F, and C2 A0 passes because A0 is above 9F. A C2 in last
  // place has no second byte to look at and passes too.
  for (std::size_t i = 0; i < component.size(); ++i) {
    const auto b = static_cast<unsigned char>(component[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < component.size()) {
      const auto next = static_cast<unsigned char>(component[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> split_inbox_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return std::nullopt;
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each round takes the text up to the next slash. For "a/b c/d.txt" the parts start at 0, 2 and
  // 6, and the third round finds no slash, adds "d.txt" and stops.
  for (;;) {
    const std::size_t slash = text.find('/', start);
    std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole component of "." or ".." is refused, so "..a" is kept. The empty test catches
    // the doubled slash of "a//b".
    if (part.empty() || part == "." || part == ".." || has_control_character(part)) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_revocation_scope(const json& scope) {
  if (!scope.is_object() || scope.size() != 1) return false;
  // The type is tested before the value is read, so 1 or "true" gives false instead of a json type
  // exception.
  auto it = scope.find("revoked");
  return it != scope.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Both peers must be this endpoint and the source fields must be empty: an inbox receipt names no
// source of its own. An absent source_paths and an empty one count the same here, unlike in
// transfer_auth_scope.
bool is_public_inbox_receipt(const cloud::TransferTask& task, std::string_view own_id) {
  return task.role == "receiver" && task.transfer_method == "r2" &&
         task.requested_via == "shuttle" && task.receive_claim_required == true && task.is_folder &&
         !task.delete_source_after_transfer && task.source_share_id.empty() &&
         task.source_path.empty() && (!task.source_paths || task.source_paths->empty()) &&
         task.source_peer.endpoint_id == own_id && task.target_peer.endpoint_id == own_id;
}

// The pointer refers into the object and is valid only while that object lives unchanged. A
// missing key and a value of another type both give null.
const std::string* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::variant<json, std::string> check_file_request_scope(const cloud::TransferTask& task,
                                                         std::string_view own_endpoint_id,
                                                         const json& scope) {
  if (!is_public_inbox_receipt(task, own_endpoint_id)) {
    return std::string("EPK_FILE_REQUEST_TASK_INVALID: task is not a public R2 inbox receipt");
  }
  // Has to precede the size check, or {"revoked": true} with its single key would be reported as
  // having unexpected fields.
  if (is_revocation_scope(scope)) {
    return std::string("EPK_FILE_REQUEST_REVOKED: this inbox authorization has been revoked");
  }
  if (!scope.is_object()) {
    return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: authorization scope is not an object");
  }
  // Three keys here plus the three named lookups below leave no room for an unknown key.
  if (scope.size() != 3) {
    return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: authorization scope has unexpected fields");
  }
  const std::string* endpoint = string_member(scope, "targetEndpointId");
  if (!endpoint) return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: target endpoint is missing");
  const std::string* share = string_member(scope, "targetShareId");
  if (!share) return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: target Share is missing");
  const std::string* root = string_member(scope, "targetPath");
  if (!root) return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: target root is missing");
  if (*endpoint != own_endpoint_id || *share != task.dest_share_id) {
    return std::string(
        "EPK_FILE_REQUEST_SCOPE_EXCEEDED: endpoint or Share is outside the authorized inbox");
  }
  // An empty root stands for the whole Share. It skips split_inbox_path, which refuses empty text,
  // and leaves no components to match.
  std::vector<std::string> root_parts;
  if (!root->empty()) {
    auto parts = split_inbox_path(*root);
    if (!parts) return std::string("EPK_FILE_REQUEST_SCOPE_INVALID: target root is unsafe");
    root_parts = std::move(*parts);
  }
  auto dest = split_inbox_path(task.dest_path);
  if (!dest) return std::string("EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination path is unsafe");
  // The destination needs at least one component more than the root, so the root itself is
  // refused. Comparing components rather than characters keeps "inbox/f" out of root "in". With
  // root "a/b", "a/b/c" has 3 against 2 and both leading parts match.
  bool inside = dest->size() > root_parts.size();
  for (std::size_t i = 0; inside && i < root_parts.size(); ++i) {
    inside = (*dest)[i] == root_parts[i];
  }
  if (!inside) {
    return std::string(
        "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside the authorized inbox root");
  }
  json out = json::object();
  out["targetEndpointId"] = *endpoint;
  out["targetShareId"] = *share;
  out["targetPath"] = *root;
  return out;
}

// The gate and the task are held by reference across suspensions, so the caller must keep both
// alive until the awaitable finishes; the endpoint id is owned by the coroutine.
asio::awaitable<std::optional<std::string>> transfer_task_auth_refusal(
    const EpkGateState& gate, const cloud::TransferTask& task, std::string own_endpoint_id) {
  if (!co_await gate.epk_enforced()) co_return std::nullopt;
  if (!task.epk_task_auth) co_return coded_refusal_message(kTransferAuthRequiredText);
  const crypto::EpkTaskAuthV1& auth = *task.epk_task_auth;
  // Expectation for an ordinary transfer. An authorisation of an unknown kind keeps these values,
  // so its own kind never becomes the expected one.
  std::string kind = "transfer";
  std::string task_id = task.transfer_id;
  std::uint64_t revision = 1;
  json scope;
  if (auth.kind == "file-request") {
    if (auth.grant) {
      co_return coded_refusal_message(
          "EPK_FILE_REQUEST_SCOPE_INVALID: standing inbox authorization must be org-root signed");
    }
    auto inbox = check_file_request_scope(task, own_endpoint_id, auth.scope);
    if (auto* refusal = std::get_if<std::string>(&inbox)) {
      co_return coded_refusal_message(*refusal);
    }
    // The id and revision come from the authorisation, not the task, so many receipts with
    // different transfer ids can share one file request. What ties it to this task is the scope
    // check just above.
    kind = "file-request";
    task_id = auth.task_id;
    revision = auth.revision;
    scope = std::move(std::get<json>(inbox));
  } else {
    scope = transfer_auth_scope(task);
  }
  auto message = co_await gate.task_auth_error_message(auth, std::move(kind), std::move(task_id),
                                                       std::move(scope), revision);
  if (!message) co_return std::nullopt;
  co_return coded_refusal_message(*message);
}

asio::awaitable<std::optional<std::string>> file_request_revocation_refusal(
    const crypto::EpkTaskAuthV1& revocation, const EpkGateState& gate) {
  if (revocation.kind != "file-request") {
    co_return "EPK_REVOCATION_INVALID: not a File Request revocation";
  }
  if (revocation.grant)
    co_return "EPK_REVOCATION_INVALID: revocation must be organization-root signed";
  if (!is_revocation_scope(revocation.scope)) {
    co_return "EPK_REVOCATION_INVALID: scope is not a revocation";
  }
  // Repeats the revocation's own id, revision and scope, the last already known to be {"revoked":
  // true}.
  crypto::EpkTaskView expected;
  expected.kind = "file-request";
  expected.task_id = revocation.task_id;
  expected.revision = revocation.revision;
  expected.scope = revocation.scope;
  EpkGateState::Check check = co_await gate.verify_task_auth(revocation, std::move(expected), true);
  // The first three stages mean no verification result exists. kVerified only says that
  // verification ran; whether it succeeded is in the outcome, read after the switch.
  switch (check.stage) {
    case EpkGateState::CheckStage::kNoVerifier:
      co_return "EPK_REVOCATION_UNAVAILABLE: TarnSignet verifier is unavailable";
    case EpkGateState::CheckStage::kNoOrgId:
      co_return "EPK_REVOCATION_UNAVAILABLE: organization identity is unavailable";
    case EpkGateState::CheckStage::kOrgMismatch:
      co_return "EPK_REVOCATION_INVALID: revocation belongs to another organization";
    case EpkGateState::CheckStage::kVerified:
      break;
  }
  if (check.outcome) co_return std::nullopt;
  switch (check.outcome.error()) {
    case crypto::EpkError::kTaskRevisionSuperseded:
      co_return "EPK_REVOCATION_SUPERSEDED: a newer revision for this File Request is already "
                "accepted";
    case crypto::EpkError::kReplayStoreUnavailable:
      co_return "EPK_REVOCATION_STORE_UNAVAILABLE: the accepted-revision store could not be "
                "written";
    default:
      co_return "EPK_REVOCATION_INVALID: revocation signature is invalid";
  }
}

asio::awaitable<void> verify_file_request_revocation(std::vector<crypto::EpkTaskAuthV1> revocations,
                                                     const EpkGateState& gate) {
  // Awaited one after the other in list order, so an accepted revision is already in force when a
  // later entry for the same file request is looked at. A refusal does not end the loop.
  for (const crypto::EpkTaskAuthV1& revocation : revocations) {
    auto refusal = co_await file_request_revocation_refusal(revocation, gate);
    if (!refusal) {
      EP_LOG_INFO(kHandlerTarget, "[Agent] File Request {} authorization retired at revision {}",
                  revocation.task_id, revocation.revision);
    } else if (refusal->starts_with("EPK_REVOCATION_SUPERSEDED")) {
      // Chosen by the beginning of the text that file_request_revocation_refusal returns;
      // rewording that code there would turn this line into a warning.
      EP_LOG_DEBUG(kHandlerTarget, "[Agent] File Request {} revocation already superseded locally",
                   revocation.task_id);
    } else {
      EP_LOG_WARN(kHandlerTarget, "[Agent] Ignoring File Request {} revocation: {}",
                  revocation.task_id, *refusal);
    }
  }
}

}  // namespace tarnbeck::tasks
