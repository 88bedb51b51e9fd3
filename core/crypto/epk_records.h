// OVERVIEW: the signed records of organisation-key pinning (`TarnSignet`) and the unsigned views
// whose canonical text is what gets signed.
//
//   EpkGrantScopeV1       what a delegation grant covers
//   EpkDelegationGrantV1  the organisation's delegation of signing rights to an agent key
//   EpkTaskAuthV1         the signed authorisation of one revision of one task
//   EpkAuthEnvelope       the signature that goes with one relayed endpoint request
//
// JSON forms (core/codec: codec::read, codec::read_json_value, codec::write for the compact form,
// codec::write_pretty for the indented form of the journals, codec::debug for logs, which shows
// the signatures of grants and task authorisations as "<redacted>"):
//   - members are matched by exact name; unknown members are skipped; a repeated member, a
//     missing required one or a value of the wrong kind fails the whole record; the positional
//     array form is accepted;
//   - a grant scope's absent id lists are written as null; a task authorisation's or an
//     envelope's absent "grant" is left out; "scope" of a task authorisation is any JSON value
//     (null kept as null), written with its object members in ascending byte order;
//   - containing records declare "epkTaskAuth" / "epkAuth" as an optional field with
//     .skip_if_none(): missing or null reads as absent, and absent is left out when written.
// The JSON text written here is never what is signed (see epk_payloads.h). The checks are
// EpkVerifier's (epk_verifier.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::crypto {

// The debug form of a signature: "<redacted>", whatever record carries it, so that a logged
// task or grant never shows the signature that authorises it.
void debug_signature(codec::DebugWriter& d, const std::string& signature);

struct EpkGrantScopeV1 {
  std::vector<std::string> kinds;
  std::optional<std::vector<std::string>> endpoint_ids;  // absent: not limited by endpoint
  std::optional<std::vector<std::string>> share_ids;     // absent: not limited by share
  bool operator==(const EpkGrantScopeV1&) const = default;
};
EP_RECORD(EpkGrantScopeV1, EP_FIELD(kinds, "kinds"),
          EP_FIELD(endpoint_ids, "endpointIds").defaulted(),
          EP_FIELD(share_ids, "shareIds").defaulted());

struct EpkDelegationGrantV1 {
  std::uint8_t version = 0;
  std::string org_id;
  std::string grant_id;
  std::string agent_public_key;  // base64 of the delegated Ed25519 key
  EpkGrantScopeV1 scope;
  std::uint64_t not_before = 0;  // ms since the Unix epoch
  std::uint64_t expires_at = 0;  // ms since the Unix epoch
  std::string label;
  std::string signature;  // base64 of the organisation key's signature over the grant payload
  bool operator==(const EpkDelegationGrantV1&) const = default;
};
EP_RECORD(EpkDelegationGrantV1, EP_FIELD(version, "version"), EP_FIELD(org_id, "orgId"),
          EP_FIELD(grant_id, "grantId"), EP_FIELD(agent_public_key, "agentPublicKey"),
          EP_FIELD(scope, "scope"), EP_FIELD(not_before, "notBefore"),
          EP_FIELD(expires_at, "expiresAt"), EP_FIELD(label, "label"),
          EP_FIELD(signature, "signature").debug_with(&debug_signature));

struct EpkTaskAuthV1 {
  std::uint8_t version = 0;
  std::string org_id;
  std::string kind;
  std::string task_id;
  std::uint64_t revision = 0;
  nlohmann::json scope;                       // any JSON value; its shape depends on the kind
  std::string signature;                      // base64 of the signature over the task payload
  std::optional<EpkDelegationGrantV1> grant;  // present when an agent key signed
  bool operator==(const EpkTaskAuthV1&) const = default;
};
EP_RECORD(EpkTaskAuthV1, EP_FIELD(version, "version"), EP_FIELD(org_id, "orgId"),
          EP_FIELD(kind, "kind"), EP_FIELD(task_id, "taskId"), EP_FIELD(revision, "revision"),
          EP_FIELD(scope, "scope"), EP_FIELD(signature, "signature").debug_with(&debug_signature),
          EP_FIELD(grant, "grant").defaulted().skip_if_none());

struct EpkAuthEnvelope {
  std::uint64_t ts = 0;  // signing time, ms since the Unix epoch
  std::string nonce;     // 16 hexadecimal characters
  std::string signature;
  std::optional<EpkDelegationGrantV1> grant;
  bool operator==(const EpkAuthEnvelope&) const = default;
};
EP_RECORD(EpkAuthEnvelope, EP_FIELD(ts, "ts"), EP_FIELD(nonce, "nonce"),
          EP_FIELD(signature, "signature"), EP_FIELD(grant, "grant").defaulted().skip_if_none());

// What the verifier expects a task to be; built by the caller from its own knowledge of the
// task, never from the received record.
struct EpkTaskView {
  std::uint8_t version = 1;
  std::string org_id;
  std::string kind;
  std::string task_id;
  std::uint64_t revision = 0;
  nlohmann::json scope;
};

}  // namespace tarnbeck::crypto
