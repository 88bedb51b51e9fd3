// OVERVIEW: one receive of a shuttle pair: a published manifest version is fetched, opened and
// checked against its publisher and version, compared with a manifest of the destination as it
// stands, and the destination is brought to it: only missing chunks are fetched (micro-packs
// whole, chunks used more than once into the run's spool), new and changed files are assembled
// with resumable checkpoints, what the source deleted since the last applied version is
// deleted, directory times are restored, and the manifest to commit as the next deletion base
// is returned. Nothing here moves the applied cursor; the apply task does once the cloud has
// the run report.
//
// Log lines (info): "[Shuttle] receiver start pair=.. peer=.. v=.. dest=..", "[Shuttle] diff:
// added=.. modified=.. deleted=.. unchanged=..", "[Shuttle] data plane role=receiver ...",
// "[Shuttle] Large deletion pair=.. planned_files=.. previously_synced_files=..", "[Shuttle]
// receiver apply complete; awaiting cloud acknowledgement pair=.. v=.. written=.. deleted=..
// fetched=..", "[ShuttleMetrics] role=receiver ...".
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/files/path_probe.h"
#include "core/sync/shuttle/chunk_index.h"

namespace tarnbeck::shuttle {

// The largest sealed manifest a receive reads; a longer body is refused.
inline constexpr std::uint64_t kMaxManifestBytes = 268'435'456;

struct ShuttleReceiveContext {
  std::optional<std::uint64_t> bandwidth_limit;  // bytes per second
  std::optional<std::string> run_key;            // the live activity record
  std::shared_ptr<sync::SyncActivityReporter> activity;
  crypto::Key32 pair_key{};
  const cloud::ApiClient* api = nullptr;
  ChunkIndex* index = nullptr;
  cloud::HttpClient* http = nullptr;  // GETs of presigned URLs
  std::shared_ptr<BlockingPool> pool;
  std::filesystem::path dest_root;
  // How long the destination's availability probe may take (sync/files/path_probe.h).
  std::chrono::milliseconds probe_timeout = sync::kPathProbeTimeout;
  std::string endpoint_id;  // this endpoint
  std::optional<std::string> payload_prefix;
  // Draws back-off waits; by default uniformly between half and all of each delay.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// Kept current while the run works, so a failed run can report what it did.
struct ShuttleReceiveCounters {
  std::atomic<std::uint64_t> files_written{0};
  std::atomic<std::uint64_t> files_deleted{0};
  std::atomic<std::uint64_t> bytes{0};
};

struct ShuttleReceiveOutcome {
  std::string applied_manifest;
  std::uint64_t version = 0;
  std::uint64_t files_written = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t chunks_fetched = 0;
  std::uint64_t bytes = 0;
  std::uint64_t resumed_bytes = 0;
};

// Errors (the run ends at the first): the destination probe's ("[code:dest_unavailable]
// Destination path is not responding (a previous availability check is still blocked) — ...",
// "[code:dest_unavailable] Destination path did not respond within <n>s — ...", "Destination
// availability probe task failed: <why>"); "[code:dest_unavailable] Destination path <root> is
// missing or not a directory — ..."; "presign download for manifest <key>: <error>",
// "presign_download_key returned no data for manifest"; the manifest GET's ("manifest GET
// failed for <key>: <status>", "... body exceeds <n> bytes", network texts); "decrypt manifest
// <key>: <error>"; "manifest plaintext not utf-8"; "parse peer manifest" over the parse error;
// "[code:manifest_identity_mismatch] Manifest endpoint <e> does not match publisher <p>";
// "[code:manifest_version_mismatch] Manifest v<m> does not match published v<n>"; the index's;
// the deletion base's ("[code:applied_state_...]"); "build local manifest for dest_root" over
// the builder's; "[code:name_collision] These paths collide on the destination's
// case-insensitive filesystem: '<a>' vs '<b>', .... Rename one of each pair (or remove the
// duplicate) and sync again."; "[code:path_type_conflict] These paths are a file on one side
// and a folder on the other: <paths>. Remove or rename the destination entry and sync again.";
// the presign, fetch, assembly and deletion errors.
// REQUIRES: ctx.api, http, index and pool set; called on the agent's runtime.
boost::asio::awaitable<Result<ShuttleReceiveOutcome>> run_shuttle_receiver(
    std::string pair_id, std::string peer_id, std::string manifest_key, std::uint64_t version,
    const ShuttleReceiveContext& ctx, ShuttleReceiveCounters& counters, bool delete_flag);

}  // namespace tarnbeck::shuttle
