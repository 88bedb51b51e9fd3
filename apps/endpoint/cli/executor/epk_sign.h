// OVERVIEW: local signing with the delegated automation token, for organisations that demand a
// signature made on the user's machine.
//
// The token (TARNBECK_EPK_GRANT_TOKEN, else "epk_grant_token" of the configuration) is Base64
// of a JSON object {"grant": {...}, "agentSecretKey": "<standard Base64 of a 32-byte Ed25519
// seed>"}. Two objects are signed with it:
//   epkTaskAuth  {grant, kind, orgId, revision, scope, signature, taskId, version} over
//                the task label, a line feed and the canonical JSON of the six copied members;
//   epkAuth      {grant, nonce, signature, ts} over the request label, endpoint id, protocol,
//                canonical JSON of the request, ts and nonce, one per line.
// Before a task challenge is signed it is checked against the request that will carry the
// signature (check_task_challenge), so a cloud answer cannot obtain a signature for another
// kind of work or other endpoints and shares. No text here contains the token or the key.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct AutomationToken {
  nlohmann::json grant;
  std::array<std::uint8_t, 32> seed{};
};

// The token text, or none; never fails (an unreadable configuration means no token).
std::optional<std::string> load_automation_token(const config::LocationContext& ctx);

// Errors (kInvalidInput): "automation token is not valid base64", "... payload is not valid
// JSON", "... is missing the grant", "... is missing the agent secret key", "... agent secret
// key is not valid base64", "... agent secret key must be 32 bytes".
Result<AutomationToken> parse_automation_token(std::string_view text);

// Errors: "TarnSignet task challenge must be a JSON object", "TarnSignet task challenge is
// missing '<key>'".
Result<nlohmann::json> sign_epk_task(const AutomationToken& token, const nlohmann::json& challenge);

// |ts_ms| and |nonce| as sent; sign_epk_request picks them from the clock and a random UUID.
nlohmann::json sign_epk_request_at(const AutomationToken& token, std::string_view endpoint_id,
                                   std::string_view protocol, const nlohmann::json& request,
                                   std::uint64_t ts_ms, std::string_view nonce);
nlohmann::json sign_epk_request(const AutomationToken& token, std::string_view endpoint_id,
                                std::string_view protocol, const nlohmann::json& request);

// Standard Base64 of the Ed25519 signature of |payload| (88 characters).
std::string sign_with_agent_key(const AutomationToken& token, std::string_view payload);

// The kind of durable task a request creates, from its path: "transfer" (/api/transfers),
// "sync" (/api/sync/...), "share-link" (/api/share-links, /api/links, /api/cloud-staging); none
// for any other.
std::optional<std::string> task_kind_for_path(std::string_view path);

// Whether |challenge| may be signed with the token whose grant is |grant| for a request to
// |path| whose values (body members, path, query and parameter values) are |request_texts|: its
// kind must be the request's kind, its orgId the grant's, its scope must name at least one
// endpoint id or share id (sourceEndpointId, targetEndpointId, endpointId, sourceShareId,
// targetShareId, shareId; texts or lists of texts), and each of those and each "direction" and
// "role" it names must be among the request's values. Errors (kPermission) say what did not
// match.
//
// The ids the request places in a side's role (|placed|: its members named sourceEndpointId,
// targetEndpointId, sourceShareId or targetShareId, and the sides a command resolved) bind the
// scope's members of those names: a scope id in one of these roles is refused when the request
// places another id in that role, or places this id only in another role (a scope that swaps
// the source and the target).
struct PlacedId {
  std::string role;  // one of kSideRoles
  std::string id;
  bool operator==(const PlacedId&) const = default;
};
inline constexpr const char* kSideRoles[] = {"sourceEndpointId", "targetEndpointId",
                                             "sourceShareId", "targetShareId"};
Result<void> check_task_challenge(const nlohmann::json& challenge, std::string_view path,
                                  const std::vector<std::string>& request_texts,
                                  const nlohmann::json& grant,
                                  const std::vector<PlacedId>& placed = {});

// Every member of |value| (at any depth) named as one of kSideRoles, with its id (a text, or
// each text of a list).
void collect_placed_ids(const nlohmann::json& value, std::vector<PlacedId>& out);

// Every text of |value| (strings at any depth).
void collect_texts(const nlohmann::json& value, std::vector<std::string>& out);

// "TarnSignet task challenge is missing '{member}'".
Error task_challenge_missing_error(std::string_view member);

// The four-line error of a signing demand without a token.
Error local_signing_required_error();

}  // namespace tarnbeck::cli
