// OVERVIEW: what the folder-sync engine hands a shuttle send: one read-only record that the run
// lends to every step working for it (chunk and micro-pack uploads, publishing, garbage
// collection), and the manifest version the engine reserved for the run beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/content_chunker.h"
#include "platform/folder_access.h"

namespace tarnbeck::shuttle {

// REQUIRES: everything referenced outlives the run.
struct ShuttleSendParams {
  std::string pair_id;
  std::string endpoint_id;  // this (source) endpoint
  std::filesystem::path source_root;
  // Whom the source is read for (sync::SyncPairConfig::source_reader): only what that account
  // could read is planned and sent. Null: the agent's own rights.
  std::shared_ptr<const platform::AccountAccess> reader;
  crypto::Key32 pair_key{};  // seals chunks, packs and the manifest
  const cloud::ApiClient* api = nullptr;
  cloud::HttpClient* object_http = nullptr;  // PUTs to presigned URLs
  ChunkIndex* index = nullptr;
  BlockingPool* pool = nullptr;  // planning, the one-pass chunker, sealing and pack building
  // Holds "sync-pack-spool", the run's micro-pack spool.
  std::filesystem::path config_dir;
  // The process environment when empty (budget sizes, concurrency, HTTP/1).
  config::EnvLookup env;
  // The object-store prefix of this run's generation (ends in "/"), when the pair uses them.
  std::optional<std::string> payload_prefix;
  std::optional<std::string> run_id;  // the run's live activity record
  // Activity is reported only when both the reporter and the run id are present.
  std::shared_ptr<sync::SyncActivityReporter> activity;
  std::optional<std::uint64_t> bandwidth_limit;  // bytes per second
  ChunkingParams chunking = kDefaultChunking;
  bool micro_packs_allowed = false;        // the peer reads micro-packs
  bool compressed_chunks_allowed = false;  // the peer reads zstd chunks and generation payloads

  // The key of the run's chunk and pack rows and the base of their object keys: the payload
  // prefix, else the pair id.
  const std::string& index_scope() const { return payload_prefix ? *payload_prefix : pair_id; }
};

// A pair's limit in megabits per second as bytes per second; none for 0 or no limit.
std::optional<std::uint64_t> mbps_to_bytes_per_sec(std::optional<std::uint64_t> mbps);

}  // namespace tarnbeck::shuttle
