// OVERVIEW: the signed records of organisation-key pinning (`TarnSignet`) and the unsigned views
// whose canonical text is what gets signed.
//
//   EpkGrantScopeV1       what a delegation grant covers
//   EpkDelegationGrantV1  the organisation's delegation of signing rights to an agent key
//   EpkTaskAuthV1         the signed authorisation of one revision of one task
//   EpkAuthEnvelope       the signature that goes with one relayed endpoint request
//
// Their JSON forms (reading, compact and indented writing, debug text) are in
// epk_records_json.h; the checks are EpkVerifier's (epk_verifier.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnbeck::crypto {

struct EpkGrantScopeV1 {
  std::vector<std::string> kinds;
  std::optional<std::vector<std::string>> endpoint_ids;  // absent: not limited by endpoint
  std::optional<std::vector<std::string>> share_ids;     // absent: not limited by share
  bool operator==(const EpkGrantScopeV1&) const = default;
};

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

struct EpkTaskAuthV1 {
  std::uint8_t version = 0;
  std::string org_id;
  std::string kind;
  std::string task_id;
  std::uint64_t revision = 0;
  nlohmann::json scope;    // any JSON value; its shape depends on the kind
  std::string signature;   // base64 of the signature over the task payload
  std::optional<EpkDelegationGrantV1> grant;  // present when an agent key signed
  bool operator==(const EpkTaskAuthV1&) const = default;
};

struct EpkAuthEnvelope {
  std::uint64_t ts = 0;  // signing time, ms since the Unix epoch
  std::string nonce;     // 16 hexadecimal characters
  std::string signature;
  std::optional<EpkDelegationGrantV1> grant;
  bool operator==(const EpkAuthEnvelope&) const = default;
};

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
