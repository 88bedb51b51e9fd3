// The exact texts that organisation and agent keys sign. Signers outside this program produce
// the same bytes, so the labels and layouts are fixed:
//   task      "tarnbeck-epk-task-v1" LF canonical_json(view)
//   grant     "tarnbeck-epk-grant-v1" LF canonical_json(grant without its signature; an absent
//             id list of the scope written as null)
//   request   "tarnbeck-epk-request-v2" LF endpoint id LF protocol LF canonical_json(body) LF
//             ts in decimal LF nonce exactly as received
//   rotation  "epk-rotate" LF new public key text LF timestamp in decimal
// No trailing line feed on any of them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/crypto/epk_records.h"

namespace tarnbeck::crypto {

inline constexpr std::string_view kEpkTaskLabel = "tarnbeck-epk-task-v1";
inline constexpr std::string_view kEpkGrantLabel = "tarnbeck-epk-grant-v1";
inline constexpr std::string_view kEpkRequestLabel = "tarnbeck-epk-request-v2";
inline constexpr std::string_view kEpkRotationLabel = "epk-rotate";

nlohmann::json epk_task_view_json(const EpkTaskView& view);
nlohmann::json epk_grant_view_json(const EpkDelegationGrantV1& grant);

std::string epk_task_payload(const EpkTaskView& view);
std::string epk_grant_payload(const EpkDelegationGrantV1& grant);
std::string epk_request_payload(std::string_view endpoint_id, std::string_view protocol,
                                const nlohmann::json& body, std::uint64_t ts,
                                std::string_view nonce);
std::string epk_rotation_payload(std::string_view new_public_key, std::uint64_t timestamp);

// SHA-256 of the task payload as 64 lower-case hexadecimal characters; the revision store keeps
// it to recognise a repeated authorisation. (Also known as the task payload hash.)
std::string epk_payload_hash(const EpkTaskView& view);
inline std::string task_payload_hash(const EpkTaskView& view) { return epk_payload_hash(view); }

}  // namespace tarnbeck::crypto
