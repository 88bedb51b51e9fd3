/*
 * Builds the byte strings that signatures and the task hash cover. A task or grant first becomes a
 * JSON object and is then appended in canonical form after its label line; requests and rotations
 * join their fields directly with line feeds. The differing labels keep the four kinds of text
 * apart from the first line on.
 */
#include "core/crypto/epk_payloads.h"

#include "core/crypto/canonical_json.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::crypto {
namespace {

// An absent list becomes null and an empty one [], so the two produce different signed text.
nlohmann::json optional_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return nlohmann::json(*list);
}

}  // namespace

nlohmann::json epk_task_view_json(const EpkTaskView& view) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = view.version;
  j["orgId"] = view.org_id;
  j["kind"] = view.kind;
  j["taskId"] = view.task_id;
  j["revision"] = view.revision;
  j["scope"] = view.scope;
  return j;
}

// Leaves out `signature`, which is made over this very text. A field added to the grant is covered
// by the signature only if it is added here too.
nlohmann::json epk_grant_view_json(const EpkDelegationGrantV1& grant) {
  nlohmann::json scope = nlohmann::json::object();
  scope["kinds"] = grant.scope.kinds;
  scope["endpointIds"] = optional_list(grant.scope.endpoint_ids);
  scope["shareIds"] = optional_list(grant.scope.share_ids);
  nlohmann::json j = nlohmann::json::object();
  j["version"] = grant.version;
  j["orgId"] = grant.org_id;
  j["grantId"] = grant.grant_id;
  j["agentPublicKey"] = grant.agent_public_key;
  j["scope"] = std::move(scope);
  j["notBefore"] = grant.not_before;
  j["expiresAt"] = grant.expires_at;
  j["label"] = grant.label;
  return j;
}

std::string epk_task_payload(const EpkTaskView& view) {
  std::string out(kEpkTaskLabel);
  out.push_back('\n');
  append_canonical_json(out, epk_task_view_json(view));
  return out;
}

std::string epk_grant_payload(const EpkDelegationGrantV1& grant) {
  std::string out(kEpkGrantLabel);
  out.push_back('\n');
  append_canonical_json(out, epk_grant_view_json(grant));
  return out;
}

// Endpoint "e", protocol "p", body {"a":1}, ts 5 and nonce "n" give the label and then the lines
// e, p, {"a":1}, 5 and n.
std::string epk_request_payload(std::string_view endpoint_id, std::string_view protocol,
                                const nlohmann::json& body, std::uint64_t ts,
                                std::string_view nonce) {
  std::string out(kEpkRequestLabel);
  out.push_back('\n');
  out.append(endpoint_id);
  out.push_back('\n');
  out.append(protocol);
  out.push_back('\n');
  append_canonical_json(out, body);
  out.push_back('\n');
  out += std::to_string(ts);
  out.push_back('\n');
  out.append(nonce);
  return out;
}

std::string epk_rotation_payload(std::string_view new_public_key, std::uint64_t timestamp) {
  std::string out(kEpkRotationLabel);
  out.push_back('\n');
  out.append(new_public_key);
  out.push_back('\n');
  out += std::to_string(timestamp);
  return out;
}

std::string epk_payload_hash(const EpkTaskView& view) {
  // The temporary payload lives until the end of this full expression, so the hash can read its
  // bytes in place.
  return to_lower_hex(sha256(as_bytes(epk_task_payload(view))));
}

}  // namespace tarnbeck::crypto
