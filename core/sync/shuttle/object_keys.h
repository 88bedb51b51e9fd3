// OVERVIEW: object-store keys of the shuttle's chunks and micro-packs, shared by sender and
// receiver: the base (the run's payload prefix, or "sync/pairs/<pair id>/" without one), a kind
// folder, two fan-out folders (id characters 1-2 and 3-4) and the whole id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::shuttle {

// REQUIRES: |chunk_id| is 64 characters (a shorter id is a programming error and aborts).
std::string chunk_object_key(std::string_view pair_id, std::optional<std::string_view> prefix,
                             std::string_view chunk_id);
std::string pack_object_key(std::string_view pair_id, std::optional<std::string_view> prefix,
                            std::string_view pack_id);
// "sync/pairs/<pair>/manifests/endpoint-<endpoint>/v<version>.json"
std::string manifest_object_key(std::string_view pair_id, std::string_view endpoint_id,
                                std::uint64_t version);

// "sync/pairs/<pair>/payloads/endpoint-<endpoint>/v<version>/": where the chunks and packs of
// one published version go when the target reads per-version payloads.
std::string generation_payload_prefix(std::string_view pair_id, std::string_view endpoint_id,
                                      std::uint64_t version);
// That prefix when |target_capabilities| holds "shuttle-generation-payload-v1" exactly; else none.
std::optional<std::string> generation_scope_for(const std::vector<std::string>& target_capabilities,
                                                std::string_view pair_id,
                                                std::string_view endpoint_id,
                                                std::uint64_t version);

}  // namespace tarnbeck::shuttle
