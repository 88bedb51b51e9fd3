#include "apps/endpoint/cli/executor/epk_sign.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "apps/endpoint/cli/config/cli_config.h"
#include "core/base/base64.h"
#include "core/config/env.h"
#include "core/crypto/canonical_json.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_payloads.h"
#include "platform/machine_facts.h"

namespace tarnbeck::cli {

namespace {

Error token_error(std::string message) { return Error(Errc::kInvalidInput, std::move(message)); }

Result<Bytes> decode_token_bytes(std::string_view trimmed) {
  std::string_view unpadded = trimmed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  if (auto url = base64url_decode(unpadded)) return url;
  return base64_decode(trimmed);
}

void push_ids(const nlohmann::json& scope, std::initializer_list<const char*> keys,
              std::vector<std::string>& out) {
  if (!scope.is_object()) return;
  for (const char* key : keys) {
    auto it = scope.find(key);
    if (it == scope.end()) continue;
    if (it->is_string()) out.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& v : *it) {
        out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      }
    } else if (!it->is_string() && !it->is_null()) {
      out.push_back(it->dump());  // an id of another form never matches a request value
    }
  }
}

}  // namespace

std::optional<std::string> load_automation_token(const config::LocationContext& ctx) {
  if (auto env = config::env_text(ctx.env, "TARNBECK_EPK_GRANT_TOKEN")) {
    std::string_view trimmed = config::trim_white_space(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto loaded = load_cli_config(ctx);
  if (!loaded || !loaded->epk_grant_token) return std::nullopt;
  if (config::trim_white_space(*loaded->epk_grant_token).empty()) return std::nullopt;
  return loaded->epk_grant_token;
}

Result<AutomationToken> parse_automation_token(std::string_view text) {
  const std::string_view trimmed = config::trim_white_space(text);
  auto bytes = decode_token_bytes(trimmed);
  if (!bytes) {
    return std::move(bytes).error().wrap("automation token is not valid base64");
  }
  auto doc = nlohmann::json::parse(as_chars(*bytes), nullptr, false);
  if (doc.is_discarded()) {
    return Error(Errc::kInvalidInput, "the token's bytes do not parse as JSON")
        .wrap("automation token payload is not valid JSON");
  }
  if (!doc.is_object() || !doc.contains("grant") || !doc["grant"].is_object()) {
    return token_error("automation token is missing the grant");
  }
  auto key = doc.find("agentSecretKey");
  if (key == doc.end() || !key->is_string()) {
    return token_error("automation token is missing the agent secret key");
  }
  auto seed = base64_decode(key->get_ref<const std::string&>());
  if (!seed) {
    return std::move(seed).error().wrap("automation token agent secret key is not valid base64");
  }
  if (seed->size() != 32) return token_error("automation token agent secret key must be 32 bytes");
  AutomationToken token;
  token.grant = doc["grant"];
  std::copy(seed->begin(), seed->end(), token.seed.begin());
  crypto::secure_zero(std::span<std::uint8_t>(seed->data(), seed->size()));
  return token;
}

std::string sign_with_agent_key(const AutomationToken& token, std::string_view payload) {
  crypto::Ed25519SigningKey key(token.seed);
  auto signature = key.sign(as_bytes(payload));
  return base64_encode(ByteSpan(signature.data(), signature.size()));
}

Result<nlohmann::json> sign_epk_task(const AutomationToken& token,
                                     const nlohmann::json& challenge) {
  if (!challenge.is_object()) {
    return Error(Errc::kInvalidInput, "TarnSignet task challenge must be a JSON object");
  }
  nlohmann::json view = nlohmann::json::object();
  for (const char* key : {"version", "orgId", "kind", "taskId", "revision", "scope"}) {
    auto it = challenge.find(key);
    if (it == challenge.end()) {
      return task_challenge_missing_error(key);
    }
    view[key] = *it;
  }
  std::string payload(crypto::kEpkTaskLabel);
  payload += "\n";
  payload += crypto::canonical_json(view);
  nlohmann::json signed_object = view;
  signed_object["signature"] = sign_with_agent_key(token, payload);
  signed_object["grant"] = token.grant;
  return signed_object;
}

nlohmann::json sign_epk_request_at(const AutomationToken& token, std::string_view endpoint_id,
                                   std::string_view protocol, const nlohmann::json& request,
                                   std::uint64_t ts_ms, std::string_view nonce) {
  const std::string payload =
      crypto::epk_request_payload(endpoint_id, protocol, request, ts_ms, nonce);
  nlohmann::json out = nlohmann::json::object();
  out["grant"] = token.grant;
  out["nonce"] = std::string(nonce);
  out["signature"] = sign_with_agent_key(token, payload);
  out["ts"] = ts_ms;
  return out;
}

nlohmann::json sign_epk_request(const AutomationToken& token, std::string_view endpoint_id,
                                std::string_view protocol, const nlohmann::json& request) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::string nonce;
  for (char c : platform::random_uuid_v4()) {
    if (c != '-' && nonce.size() < 16) nonce.push_back(c);
  }
  return sign_epk_request_at(token, endpoint_id, protocol, request,
                             ms < 0 ? 0 : static_cast<std::uint64_t>(ms), nonce);
}

std::optional<std::string> task_kind_for_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  auto under = [&](std::string_view prefix) {
    return path == prefix || path.starts_with(std::string(prefix) + "/");
  };
  if (under("/api/transfers")) return "transfer";
  if (under("/api/sync")) return "sync";
  if (under("/api/share-links") || under("/api/links") || under("/api/cloud-staging")) {
    return "share-link";
  }
  return std::nullopt;
}

void collect_texts(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_texts(item, out);
  }
}

Result<void> check_task_challenge(const nlohmann::json& challenge, std::string_view path,
                                  const std::vector<std::string>& request_texts,
                                  const nlohmann::json& grant,
                                  const std::vector<PlacedId>& placed) {
  if (!challenge.is_object()) return ok();  // sign_epk_task refuses it with its own text
  const auto kind_it = challenge.find("kind");
  const std::string kind =
      kind_it != challenge.end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
  const auto expected = task_kind_for_path(path);
  if (!expected || kind != *expected) {
    return Error(Errc::kPermission,
                 fmt::format("Refusing to sign a TarnSignet task of kind '{}' for {}: it does "
                             "not match the request being sent",
                             kind, path.substr(0, path.find('?'))));
  }
  // The token signs for one organisation: a task of another is never signed with it.
  const auto text_of = [](const nlohmann::json& object, const char* key) -> std::string {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string org = text_of(challenge, "orgId");
  const std::string grant_org = text_of(grant, "orgId");
  if (org.empty() || org != grant_org) {
    return Error(Errc::kPermission,
                 fmt::format("Refusing to sign a TarnSignet task of organization '{}': the "
                             "automation token is for '{}'",
                             org, grant_org));
  }
  std::vector<std::string> ids;
  const nlohmann::json scope = challenge.contains("scope") ? challenge["scope"] : nlohmann::json();
  push_ids(scope, {"sourceEndpointId", "targetEndpointId", "endpointId"}, ids);
  push_ids(scope, {"sourceShareId", "targetShareId", "shareId"}, ids);
  // A scope that names no endpoint and no share would let the signature stand for any.
  if (ids.empty()) {
    return Error(Errc::kPermission,
                 "Refusing to sign a TarnSignet task: its scope names no endpoint or share");
  }
  // Which way the work goes, and which side this is, must be what the request asks for too.
  push_ids(scope, {"direction", "role"}, ids);
  const std::set<std::string> known(request_texts.begin(), request_texts.end());
  for (const auto& id : ids) {
    if (!known.contains(id)) {
      return Error(Errc::kPermission,
                   fmt::format("Refusing to sign a TarnSignet task: its scope names '{}', which "
                               "the request does not",
                               id));
    }
  }
  // Each side's id in its own role: a scope that swaps the source and the target would let the
  // signature stand for the work the other way round.
  for (const char* role : kSideRoles) {
    std::vector<std::string> named;
    push_ids(scope, {role}, named);
    const auto here = [&](const std::string& id, std::string_view in) {
      return std::ranges::any_of(placed,
                                 [&](const PlacedId& p) { return p.role == in && p.id == id; });
    };
    const bool role_known =
        std::ranges::any_of(placed, [&](const PlacedId& p) { return p.role == role; });
    for (const auto& id : named) {
      if (here(id, role)) continue;
      const bool elsewhere = std::ranges::any_of(
          placed, [&](const PlacedId& p) { return p.id == id && !p.role.empty(); });
      if (role_known || elsewhere) {
        return Error(Errc::kPermission,
                     fmt::format("Refusing to sign a TarnSignet task: its scope names '{}' as "
                                 "{}, which the request does not",
                                 id, role));
      }
    }
  }
  return ok();
}

void collect_placed_ids(const nlohmann::json& value, std::vector<PlacedId>& out) {
  if (value.is_array()) {
    for (const auto& item : value) collect_placed_ids(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (std::ranges::find(kSideRoles, key) != std::end(kSideRoles)) {
      std::vector<std::string> ids;
      push_ids(nlohmann::json{{key, member}}, {key.c_str()}, ids);
      for (auto& id : ids) out.push_back(PlacedId{key, std::move(id)});
    } else {
      collect_placed_ids(member, out);
    }
  }
}

Error task_challenge_missing_error(std::string_view member) {
  return Error(Errc::kInvalidInput,
               fmt::format("TarnSignet task challenge is missing '{}'", member));
}

Error local_signing_required_error() {
  return Error(Errc::kPermission,
               "This organization has TarnSignet enabled, so this command must be signed locally.\n"
               "  No delegated automation token is configured for TarnSignet signing.\n"
               "  Set one with `tarnbeck config set epk_grant_token -` (it reads the token from "
               "standard input) or the TARNBECK_EPK_GRANT_TOKEN env var.\n"
               "  An org admin issues one from TarnSignet settings in the TarnBeck web app.");
}

}  // namespace tarnbeck::cli
