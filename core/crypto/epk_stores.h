// OVERVIEW: the durable memories of organisation-key verification, two small JSON files beside
// "config.toml":
//   "epk-nonces.json"          DurableNonceCache, version 1: replay key -> acceptance time (ms)
//   "epk-task-revisions.json"  DurableTaskRevisions, version 2: task id -> DurableTaskAcceptance;
//                              the older version 1 (task id -> revision) is still read and
//                              upgraded in memory, never written.
// Written form: UTF-8 JSON without whitespace, "version" first, then "entries"; an absent
// optional member is left out. Reading is strict: exactly one JSON value (surrounding
// whitespace allowed), "version" and "entries" each exactly once, other members skipped, later
// duplicates inside "entries" win, integers without fraction or exponent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/crypto/epk_error.h"

namespace tarnbeck::crypto {

inline constexpr std::string_view kNonceStoreFileName = "epk-nonces.json";
inline constexpr std::string_view kTaskRevisionStoreFileName = "epk-task-revisions.json";

struct DurableTaskAcceptance {
  std::uint64_t revision = 0;
  std::optional<std::string> payload_hash;        // "payloadHash"; absent in upgraded entries
  std::optional<std::string> signer_fingerprint;  // "signerFingerprint"
  bool operator==(const DurableTaskAcceptance&) const = default;
};
EP_RECORD(DurableTaskAcceptance, EP_FIELD(revision, "revision"),
          EP_FIELD(payload_hash, "payloadHash").skip_if_none(),
          EP_FIELD(signer_fingerprint, "signerFingerprint").skip_if_none());

using NonceMap = std::unordered_map<std::string, std::uint64_t>;
using RevisionMap = std::unordered_map<std::string, DurableTaskAcceptance>;

struct DurableNonceCache {
  std::uint8_t version = 1;
  NonceMap entries;
};

struct DurableTaskRevisions {
  std::uint8_t version = 2;
  RevisionMap entries;
};

struct LegacyDurableTaskRevisions {
  std::uint8_t version = 1;
  std::unordered_map<std::string, std::uint64_t> entries;
};

// Pure transformations between bytes and records. The readers fail (kCorrupt, the reader's
// message) on anything the rules above refuse, on a version other than the accepted ones, on a
// byte-order mark and on invalid UTF-8.
Result<DurableNonceCache> read_nonce_store(std::string_view text);
Result<DurableTaskRevisions> read_task_revision_store(std::string_view text);
std::string write_nonce_store(const DurableNonceCache& cache);
std::string write_task_revision_store(const DurableTaskRevisions& revisions);

// The replay store's path for a configuration file path (its sibling "epk-nonces.json"), and
// the revision store's path for a replay store path.
std::filesystem::path nonce_store_path_for_config(const std::filesystem::path& config_file);
std::filesystem::path task_revision_store_path(const std::filesystem::path& nonce_store);

// Replace the file at |path| whole and durably with the written form of the map: the parent
// directory is created (owner-only) when missing; the content goes to an owner-only (0600)
// temporary sibling created new, is flushed, renamed over the target and the directory is
// synced. On any failure the temporary file is removed, the target keeps its previous
// content, and the result is EPK_REPLAY_STORE_UNAVAILABLE. Nothing is logged.
EpkResult<void> save_nonce_store(const std::filesystem::path& path, const NonceMap& entries);
EpkResult<void> save_task_revision_store(const std::filesystem::path& path,
                                         const RevisionMap& entries);

}  // namespace tarnbeck::crypto
