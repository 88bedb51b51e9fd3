/*
 * Downloads shuttle chunks and micro-packs and turns them into checked plaintext. Both paths run
 * in the same order: take a fetch slot, reserve memory, find or request a presigned URL, GET the
 * object with retries, then decode on the blocking pool. A single chunk is handed back in memory
 * together with its reservation, while the slices of a pack are written to the spool and only
 * their places are returned. The shared FetchResources carries the slots, the budget, the keys and
 * the optional gauges and rate limiter.
 */
#include "core/sync/shuttle/chunk_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/base/async/blocking_job.h"
#include "core/base/blake3_hasher.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/sync/shuttle/object_download.h"
#include "core/sync/shuttle/object_keys.h"

namespace tarnbeck::shuttle {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

// Lifts the peak without a lock. A failed exchange reloads the current peak into seen, so the loop
// ends either when this value is stored or when another thread has stored one at least as high.
void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

void record_buffer_peaks(const FetchResources& res) {
  if (!res.gauges) return;
  const std::uint64_t free_slots = res.fetch_slots->available();
  // The slots in use are the capacity less the free ones. The values are unsigned, so the
  // comparison keeps the result at 0 instead of wrapping.
  raise_peak(res.gauges->peak_fetches,
             res.gauges->fetch_capacity > free_slots ? res.gauges->fetch_capacity - free_slots : 0);
  raise_peak(res.gauges->peak_memory_bytes, budget_bytes_in_use(res.budget));
}

std::optional<std::string_view> prefix_of(const FetchResources& res) {
  if (!res.payload_prefix) return std::nullopt;
  // The view points into res, so it must not outlive it.
  return std::string_view(*res.payload_prefix);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

asio::awaitable<Result<std::string>> represign(const cloud::ApiClient* api, std::string key,
                                               std::string failure_prefix, std::string no_data) {
  co_return co_await presign_object_download(*api, std::move(key), std::move(failure_prefix),
                                             std::move(no_data));
}

// A fresh URL for a chunk whose presigned GET was refused.
asio::awaitable<Result<std::string>> represign_chunk_url(const cloud::ApiClient* api,
                                                         std::string key, std::string chunk_id) {
  co_return co_await represign(api, std::move(key),
                               fmt::format("re-presign download for chunk {}", chunk_id),
                               "presign_download_key returned no data for chunk (re-presign)");
}

asio::awaitable<void> pace(const FetchResources& res, std::uint64_t bytes,
                           Clock::time_point start) {
  // Without a limiter, or for an empty body, there is nothing to wait for.
  if (!res.rate_limiter || bytes == 0) co_return;
  co_await config::shuttle_limiter_acquire(res.rate_limiter, bytes, start);
}

}  // namespace

// Budget to reserve for one chunk: the sealed body and the plaintext exist at the same time, hence
// twice the size plus the sealing overhead. An unknown size counts as 33,554,432 bytes.
std::uint64_t chunk_memory_permits(std::optional<std::uint64_t> expected_size,
                                   std::uint64_t run_budget) {
  std::uint64_t n = 33'554'432;
  if (expected_size) {
    const std::uint64_t s = *expected_size;
    // Tests before multiplying, so a huge size becomes the largest value instead of wrapping to a
    // small reservation.
    n = s > (std::numeric_limits<std::uint64_t>::max() - kSealOverhead) / 2
            ? std::numeric_limits<std::uint64_t>::max()
            : 2 * s + kSealOverhead;
  }
  // Never asks for more than the whole run budget, because such a request could not be met, and
  // never for less than 1, even with a budget of 0.
  n = std::min(n, std::max<std::uint64_t>(run_budget, 1));
  return std::min<std::uint64_t>(n, 4'294'967'295ull);
}

// The resources are held by shared_ptr in the coroutine's own frame, so they stay alive across
// each wait.
asio::awaitable<Result<FetchedChunk>> fetch_shuttle_chunk(std::shared_ptr<const FetchResources> res,
                                                          std::string chunk_id) {
  // The slot stays taken until the coroutine ends, so it covers decoding and pacing as well as the
  // download.
  auto slot = co_await res->fetch_slots->acquire();
  if (!slot) co_return Error(Errc::kCancelled, "Shuttle fetch semaphore closed");
  std::optional<std::uint64_t> expected;
  if (auto it = res->chunk_sizes.find(chunk_id); it != res->chunk_sizes.end()) {
    expected = it->second;
  }
  // A sealed chunk is at most the longest chunk the chunker cuts (or its compressed frame,
  // never larger than the decompression cap of the same 16 MiB) plus the sealing overhead,
  // whatever size the manifest gave it: that bounds the body, the memory and the time allowed.
  std::optional<std::uint64_t> bounded = expected;
  // Only the copy is limited; expected keeps the manifest's figure for the comparison with the
  // real plaintext length at the end.
  if (bounded) bounded = std::min(*bounded, kMaxChunkSize);
  const std::uint64_t cap = kMaxChunkSize + kSealOverhead;
  const std::uint64_t permits = chunk_memory_permits(bounded, res->budget.pair_bytes);
  auto reservation = co_await reserve_budget(res->budget, permits);
  if (!reservation) co_return Error(Errc::kCancelled, "Shuttle chunk memory semaphore closed");
  record_buffer_peaks(*res);

  const std::string key = chunk_object_key(res->sync_pair_id, prefix_of(*res), chunk_id);
  std::string url;
  if (auto it = res->chunk_urls.find(chunk_id); it != res->chunk_urls.end()) {
    url = it->second;
  } else {
    std::string failure_prefix = fmt::format("presign download for chunk {}", chunk_id);
    auto fresh =
        co_await presign_object_download(*res->api, key, std::move(failure_prefix),
                                         "presign_download_key returned no data for chunk");
    if (!fresh) co_return std::move(fresh).error();
    url = std::move(*fresh);
  }
  const auto start = Clock::now();
  const cloud::ApiClient* api = res->api;
  // Captures copies, since the call may come after several retries. represign_chunk_url takes its
  // strings by value, so its frame does not depend on this lambda while it is suspended.
  UrlRefresh refresh = [api, key, chunk_id] { return represign_chunk_url(api, key, chunk_id); };
  GetOptions options;
  options.extended_retries = true;
  // With no size in the manifest the default timeout of GetOptions stays in force.
  if (bounded) options.timeout = shuttle_request_timeout(*bounded + kSealOverhead);
  options.max_body = cap;
  options.jitter = res->jitter;
  std::string label = fmt::format("chunk GET failed for {}", chunk_id);
  auto body = co_await get_object_with_retry(*res->http, std::move(label), std::move(url),
                                             std::move(refresh), options);
  if (!body) co_return std::move(body).error();
  // Taken now because the body is moved into the decode job below, while pacing still needs its
  // length.
  const std::uint64_t body_len = body->size();
  if (res->get_samples) res->get_samples->record_latency_sample(body_len, Clock::now() - start);

  const bool compressed = res->compressed.contains(chunk_id);
  // The job owns the body, the id and the key, so it borrows nothing from this frame. It is
  // mutable because it moves the body on into the decoder.
  auto open_job = [raw = std::move(*body), id = chunk_id, k = res->pair_key, compressed]() mutable {
    return crypto::decode_chunk_object(id, std::move(raw), k, compressed);
  };
  // Two layers of result: the outer one fails when the job itself broke down, the inner one when
  // the chunk could not be decoded. They are reported differently.
  Result<Result<Bytes>> opened =
      co_await run_blocking_job(*res->pool, std::move(open_job), "", "shuttle chunk decrypt");
  if (!opened) {
    co_return Error(Errc::kInternal, fmt::format("decrypt task for chunk {} panicked: {}", chunk_id,
                                                 opened.error().message));
  }
  auto plain = std::move(*opened);
  if (!plain) co_return std::move(plain).error();
  if (expected && *expected != plain->size()) {
    co_return Error(Errc::kCorrupt,
                    fmt::format("chunk plaintext size mismatch for {}: expected {}, got {}",
                                chunk_id, *expected, plain->size()));
  }
  // Charges the bytes received, not the plaintext length. Slot and reservation are still held
  // here, so a wait for the limiter also holds back further fetches.
  co_await pace(*res, body_len, start);
  // The reservation travels with the plaintext, so the memory stays accounted for as long as the
  // caller keeps the chunk.
  FetchedChunk out{chunk_id, std::move(*plain), std::move(*reservation)};
  co_return out;
}

asio::awaitable<Result<CachedSlice>> prefetch_repeated_chunk(
    std::shared_ptr<const FetchResources> res, std::shared_ptr<const ChunkSpool> spool,
    std::string chunk_id, std::string cache_name) {
  // Keeps the chunk, and with it the reservation, in this frame until the spool write is done.
  auto fetched = co_await fetch_shuttle_chunk(res, chunk_id);
  if (!fetched) {
    co_return std::move(fetched).error().wrap(
        fmt::format("prefetch repeated shuttle chunk {}", chunk_id.substr(0, 12)));
  }
  // Capturing by reference works because this frame stays suspended until the pool has run the
  // write.
  auto write = [&] { return spool->write(cache_name, fetched->plaintext); };
  co_return co_await res->pool->run(std::move(write));
}

namespace {

// A fresh URL for a micro-pack whose presigned one was refused.
asio::awaitable<Result<std::string>> refresh_micro_pack_url(const cloud::ApiClient* api,
                                                            std::string key,
                                                            const std::string& pack_id) {
  // A plain function, not a coroutine: the messages are formatted before it returns, so the
  // pack_id reference is not needed once the awaitable is suspended.
  return represign(api, std::move(key),
                   fmt::format("re-presign download for micro-pack {}", pack_id),
                   "presign_download_key returned no data for micro-pack");
}

// Proves the fetched pack is the one the manifest names (its length, then its BLAKE3 digest)
// before any slice is used, then opens the wanted slices. Blocking.
Result<std::vector<crypto::OpenedChunk>> verify_micro_pack(
    const std::string& raw, const std::string& pack_id, const CasPack& pack,
    const std::vector<std::string>& wanted, const crypto::Key32& key,
    const std::set<std::string>& compressed) {
  // The length is compared first since it costs nothing next to hashing the whole pack.
  if (raw.size() != pack.size) {
    return Error(Errc::kCorrupt, fmt::format("micro-pack size mismatch for {}: expected {}, got {}",
                                             pack_id, pack.size, raw.size()));
  }
  const std::string got = blake3_hex(blake3(raw));
  if (got != pack_id) {
    return Error(Errc::kCorrupt,
                 fmt::format("micro-pack hash mismatch: expected {}, got {}", pack_id, got));
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                            raw.size());
  // Opens the wanted slices on several threads. hardware_concurrency may return 0 when the count
  // is unknown, so at least one is asked for.
  return crypto::run_chunk_batch<crypto::OpenedChunk>(
      wanted.size(), std::max(1u, std::thread::hardware_concurrency()), [&](std::size_t i) {
        return crypto::open_packed_chunk(pack_id, pack.chunks, bytes, key, compressed, wanted[i]);
      });
}

}  // namespace

asio::awaitable<Result<MicroPackFetchResult>> fetch_micro_pack(
    std::shared_ptr<const FetchResources> res, std::shared_ptr<const ChunkSpool> spool,
    MicroPackJob job) {
  auto slot = co_await res->fetch_slots->acquire();
  if (!slot) co_return Error(Errc::kCancelled, "Shuttle micro-pack fetch semaphore closed");
  const std::uint64_t size = job.pack.size;
  // Room for the raw pack and the opened slices, so twice its size: a pack of 200 bytes asks for
  // 400 if the budget allows. From 2^63 on doubling would overflow, so the whole budget is
  // requested instead.
  std::uint64_t permits =
      size >= (std::uint64_t{1} << 63)
          ? res->budget.pair_bytes
          : std::min(res->budget.pair_bytes, std::max<std::uint64_t>(1, 2 * size));
  permits = std::min<std::uint64_t>(permits, 4'294'967'295ull);
  auto reservation = co_await reserve_budget(res->budget, permits);
  if (!reservation) co_return Error(Errc::kCancelled, "Shuttle micro-pack memory semaphore closed");
  record_buffer_peaks(*res);

  const std::string key = pack_object_key(res->sync_pair_id, prefix_of(*res), job.pack_id);
  std::string url;
  if (auto it = res->pack_urls.find(job.pack_id); it != res->pack_urls.end()) {
    url = it->second;
  } else {
    std::string failure_prefix = fmt::format("presign download for micro-pack {}", job.pack_id);
    auto fresh =
        co_await presign_object_download(*res->api, key, std::move(failure_prefix),
                                         "presign_download_key returned no data for micro-pack");
    if (!fresh) co_return std::move(fresh).error();
    url = std::move(*fresh);
  }
  const auto start = Clock::now();
  const cloud::ApiClient* api = res->api;
  const std::string pack_id = job.pack_id;
  UrlRefresh refresh = [api, key, pack_id] { return refresh_micro_pack_url(api, key, pack_id); };
  GetOptions options;
  options.extended_retries = true;
  options.timeout = shuttle_request_timeout(size);
  options.max_body = size;  // a longer body is refused before it is held whole
  options.jitter = res->jitter;
  std::string label = fmt::format("micro-pack GET failed for {}", job.pack_id);
  auto body = co_await get_object_with_retry(*res->http, std::move(label), std::move(url),
                                             std::move(refresh), options);
  if (!body) {
    // Recognises an overlong body by the wording of the download error, so the two texts must
    // change together. It is then reported as a corrupt pack, like the short body that
    // verify_micro_pack finds.
    if (body.error().message.find("body exceeds") != std::string::npos) {
      co_return Error(
          Errc::kCorrupt,
          fmt::format("micro-pack size mismatch for {}: expected {}, got more", job.pack_id, size));
    }
    co_return std::move(body).error();
  }
  if (res->get_samples) res->get_samples->record_latency_sample(body->size(), Clock::now() - start);
  const std::uint64_t body_len = body->size();

  struct Opened {
    std::vector<crypto::OpenedChunk> chunks;
    std::uint64_t ms = 0;
  };
  auto open_job = [raw = std::move(*body), job, k = res->pair_key,
                   compressed = res->compressed]() -> Result<Opened> {
    // Timed inside the job, so waiting for a free pool thread does not count as decrypt time.
    const auto t0 = Clock::now();
    auto opened = verify_micro_pack(raw, job.pack_id, job.pack, job.wanted, k, compressed);
    if (!opened) return std::move(opened).error();
    return Opened{std::move(*opened), elapsed_ms(t0)};
  };
  Result<Result<Opened>> ran = co_await run_blocking_job(*res->pool, std::move(open_job),
                                                         "micro-pack decrypt task panicked");
  if (!ran) co_return std::move(ran).error();
  Result<Opened> opened = std::move(*ran);
  if (!opened) co_return std::move(opened).error();

  const auto t1 = Clock::now();
  // The pieces only point into the opened chunks, which therefore have to stay in place until the
  // spool write has finished.
  std::vector<std::span<const std::uint8_t>> pieces;
  for (const auto& c : opened->chunks) pieces.emplace_back(c.content);
  auto write = [&] { return spool->spool_micro_pack(job.pack_id, pieces); };
  auto slices = co_await res->pool->run(std::move(write));
  if (!slices) co_return std::move(slices).error();
  MicroPackFetchResult out;
  for (std::size_t i = 0; i < opened->chunks.size(); ++i) {
    // Matches by position: the pieces were listed in the order of the chunks, and the slices are
    // read back in that same order.
    out.slices[opened->chunks[i].chunk_id] = (*slices)[i];
    out.bytes += opened->chunks[i].content.size();
  }
  out.chunks = opened->chunks.size();
  out.decrypt_ms = opened->ms;
  // Measured from before the write was handed to the pool, so unlike decrypt_ms it includes the
  // wait for a thread.
  out.spool_ms = elapsed_ms(t1);
  // The result holds no plaintext, only slices and counts, so the reservation stays in this frame
  // and is not passed on.
  co_await pace(*res, body_len, start);
  co_return out;
}

}  // namespace tarnbeck::shuttle
