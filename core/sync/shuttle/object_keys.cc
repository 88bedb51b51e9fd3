/*
 * Builds the object-store keys as plain strings, with no I/O or state. Chunks and packs share one
 * layout and differ only in their kind folder. The optional prefix moves both from the pair's
 * common area to that of one published version, and manifest keys take no prefix.
 */
#include "core/sync/shuttle/object_keys.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tarnbeck::shuttle {
namespace {

std::string object_key(std::string_view kind, std::string_view pair_id,
                       std::optional<std::string_view> prefix, std::string_view id) {
  // The fan-out folders are cut from the id, so a wrong length stops the process before a
  // misplaced key can be used. Only the length is checked, not the characters.
  if (id.size() != 64) std::abort();
  if (prefix) {
    // The prefix is joined without a separator and must bring its own final "/". With ".../v3/"
    // and a chunk id starting "abcd" the key is ".../v3/chunks/ab/cd/abcd...". The pair id is not
    // used here.
    return fmt::format("{}{}/{}/{}/{}", *prefix, kind, id.substr(0, 2), id.substr(2, 2), id);
  }
  return fmt::format("sync/pairs/{}/{}/{}/{}/{}", pair_id, kind, id.substr(0, 2), id.substr(2, 2),
                     id);
}

}  // namespace

std::string chunk_object_key(std::string_view pair_id, std::optional<std::string_view> prefix,
                             std::string_view chunk_id) {
  return object_key("chunks", pair_id, prefix, chunk_id);
}

std::string pack_object_key(std::string_view pair_id, std::optional<std::string_view> prefix,
                            std::string_view pack_id) {
  return object_key("packs", pair_id, prefix, pack_id);
}

std::string manifest_object_key(std::string_view pair_id, std::string_view endpoint_id,
                                std::uint64_t version) {
  return fmt::format("sync/pairs/{}/manifests/endpoint-{}/v{}.json", pair_id, endpoint_id, version);
}

std::string generation_payload_prefix(std::string_view pair_id, std::string_view endpoint_id,
                                      std::uint64_t version) {
  // Ends in "/" because object_key appends the kind folder directly.
  return fmt::format("sync/pairs/{}/payloads/endpoint-{}/v{}/", pair_id, endpoint_id, version);
}

std::optional<std::string> generation_scope_for(const std::vector<std::string>& target_capabilities,
                                                std::string_view pair_id,
                                                std::string_view endpoint_id,
                                                std::uint64_t version) {
  for (const auto& capability : target_capabilities) {
    if (capability == "shuttle-generation-payload-v1") {
      return generation_payload_prefix(pair_id, endpoint_id, version);
    }
  }
  // With no prefix the key functions fall back to the pair's common area.
  return std::nullopt;
}

}  // namespace tarnbeck::shuttle
