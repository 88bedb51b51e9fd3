// OVERVIEW: the receiver's download of one standalone chunk object and of one micro-pack: a
// fetch slot and a memory reservation first (slot before memory, the run's bytes before the
// agent's), a presigned URL unless the run already has one, the GET with its retries, then on a
// worker thread the opening under the pair key, decompression and the hash check, the length
// check against the manifest, and the pacing to the run's bandwidth. The plaintext comes back
// with its reservation, which the caller holds while it keeps the bytes.
//
// A micro-pack is checked whole (its size and its id, the BLAKE3 of the object) before any
// entry is opened; each wanted chunk's entry is then opened, decompressed and hash-checked, and
// the plaintexts go to one spool file.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/semaphore.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/config/rate_limiter.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/fetched_chunk.h"
#include "core/sync/shuttle/receive_spool.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

struct FetchGauges {
  std::uint64_t fetch_capacity = 0;
  std::uint64_t memory_capacity = 0;
  std::atomic<std::uint64_t> peak_fetches{0};
  std::atomic<std::uint64_t> peak_memory_bytes{0};
};

// What every fetch of one run shares; built by the run, read-only afterwards.
struct FetchResources {
  cloud::HttpClient* http = nullptr;
  const cloud::ApiClient* api = nullptr;
  BlockingPool* pool = nullptr;
  crypto::Key32 pair_key{};
  std::string sync_pair_id;
  std::optional<std::string> payload_prefix;
  std::shared_ptr<Semaphore> fetch_slots;
  ShuttleByteBudget budget;
  std::shared_ptr<FetchGauges> gauges;
  std::shared_ptr<LatencySamples> get_samples;
  std::shared_ptr<config::ShuttleLimiter> rate_limiter;  // none: unlimited
  std::map<std::string, std::string> chunk_urls;
  std::map<std::string, std::string> pack_urls;
  std::map<std::string, std::uint64_t> chunk_sizes;
  std::set<std::string> compressed;
  // Draws the wait for a back-off delay; by default uniformly between half and all of it.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// Bytes one chunk reserves: 2 x size + 28 (32 MiB when unknown), at most the run budget and at
// least 1, at most 2^32 - 1.
std::uint64_t chunk_memory_permits(std::optional<std::uint64_t> expected_size,
                                   std::uint64_t run_budget);

// Downloads, opens and checks |chunk_id|. The body is refused beyond the longest sealed chunk
// (16 MiB + 28 bytes) and the reservation and time-out never count a larger size, whatever the
// run's size for the chunk. Errors: "Shuttle fetch semaphore closed", "Shuttle
// chunk memory semaphore closed", "presign download for chunk <id>: <error>",
// "presign_download_key returned no data for chunk", the GET's texts under the label "chunk GET
// failed for <id>" (7 attempts, 404 retried; "chunk GET failed for <id>: body exceeds 16777244
// bytes" at once), "decrypt chunk <id>: ...", "decompress chunk
// <id>: ...", "chunk hash mismatch: expected <id>, got <hex>", "chunk plaintext size mismatch
// for <id>: expected <n>, got <n>".
boost::asio::awaitable<Result<FetchedChunk>> fetch_shuttle_chunk(
    std::shared_ptr<const FetchResources> res, std::string chunk_id);

// Fetches |chunk_id| and writes its plaintext to the spool file |cache_name|. Errors: the
// fetch's under "prefetch repeated shuttle chunk <first 12 characters of the id>", the spool's.
boost::asio::awaitable<Result<CachedSlice>> prefetch_repeated_chunk(
    std::shared_ptr<const FetchResources> res, std::shared_ptr<const ChunkSpool> spool,
    std::string chunk_id, std::string cache_name);

struct MicroPackJob {
  std::string pack_id;
  CasPack pack;
  std::vector<std::string> wanted;  // in the pack's slice order
};

struct MicroPackFetchResult {
  std::map<std::string, CachedSlice> slices;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t decrypt_ms = 0;
  std::uint64_t spool_ms = 0;
};

// Downloads one micro-pack, checks it and spools its wanted chunks. Errors: "Shuttle
// micro-pack fetch semaphore closed", "Shuttle micro-pack memory semaphore closed", "presign
// download for micro-pack <id>: <error>", "presign_download_key returned no data for
// micro-pack", the GET's texts under "micro-pack GET failed for <id>", "micro-pack size
// mismatch for <id>: expected <n>, got <n>", "micro-pack hash mismatch: expected <id>, got
// <hex>", the entry errors of open_packed_chunk, the spool's.
boost::asio::awaitable<Result<MicroPackFetchResult>> fetch_micro_pack(
    std::shared_ptr<const FetchResources> res, std::shared_ptr<const ChunkSpool> spool,
    MicroPackJob job);

}  // namespace tarnbeck::shuttle
