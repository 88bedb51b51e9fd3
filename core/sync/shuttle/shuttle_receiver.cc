/*
 * Brings a destination folder to the state of one published manifest. run_shuttle_receiver() owns
 * the spool's lifetime and awaits receive(), which probes the folder, downloads and decrypts the
 * manifest, compares it with the folder, presigns what is needed, spools packs and repeated
 * chunks, assembles files, and then deletes and dates directories. The first step that fails ends
 * the run with its error. The caller's counters are updated on the way, so they show partial
 * progress after a failure too. The applied manifest is only returned, and storing it is left to
 * the caller.
 */
#include "core/sync/shuttle/shuttle_receiver.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/config/env.h"
#include "core/config/rate_limiter.h"
#include "core/crypto/sealing.h"
#include "core/sync/engine/activity_records.h"
#include "core/sync/files/large_deletion.h"
#include "core/sync/files/path_probe.h"
#include "core/sync/files/sync_path.h"
#include "core/sync/shuttle/applied_manifest.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/chunk_fetch.h"
#include "core/sync/shuttle/download_presign.h"
#include "core/sync/shuttle/file_assembly.h"
#include "core/sync/shuttle/object_download.h"
#include "core/sync/shuttle/receive_deletions.h"
#include "core/sync/shuttle/receive_paths.h"
#include "core/sync/shuttle/receive_plan.h"
#include "core/sync/shuttle/receive_spool.h"
#include "core/sync/shuttle/receive_window.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Where each chunk spooled by the micro-pack fetches and the repeated-chunk prefetch lies.
using SpooledChunkMap = std::map<std::string, CachedSlice>;

// Measured on the steady clock, so a change of the system time can't make the difference negative.
// The cast cuts off fractions: 1.9 ms gives 1.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Adds n but stops at UINT64_MAX instead of wrapping. With seen at UINT64_MAX - 5 and n = 10 the
// room left is smaller than n, so the maximum is stored. A failed exchange puts the counter's
// current value into seen, and the sum is worked out again from that.
void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t seen = counter.load();
  for (;;) {
    const std::uint64_t next = seen > UINT64_MAX - n ? UINT64_MAX : seen + n;
    if (counter.compare_exchange_weak(seen, next)) return;
  }
}

// The run's live activity: events go out only with both a reporter and a run key.
class LiveRun {
 public:
  explicit LiveRun(const ShuttleReceiveContext& ctx) {
    if (ctx.activity && ctx.run_key) run_.emplace(*ctx.run_key, ctx.activity);
  }
  void set_run_phase(sync::SyncRunPhase p) const {
    if (run_) run_->emit_phase(p, std::chrono::system_clock::now());
  }
  // Remembers each file's position in the announced list, because later updates name a file by
  // that index. A deletion's key gets a \x01 suffix to keep it apart from a receive of the same
  // path: a receive of a.txt at 0 and a deletion of b.txt at 1 give the keys "a.txt" and
  // "b.txt\x01".
  void emit_planned_files(std::vector<sync::SyncPlannedFile> files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      rows_.emplace(files[i].relative_path +
                        (files[i].direction == sync::SyncFileDirection::kDelete ? "\x01" : ""),
                    i);
    }
    // The list is moved away here, so the rows have to be filled before this line.
    if (run_) run_->emit_files_planned(std::move(files), std::chrono::system_clock::now());
  }
  void report_file_activity(const std::string& path, bool deletion, sync::SyncFileState state,
                            std::uint64_t bytes) const {
    if (!run_) return;
    auto it = rows_.find(path + (deletion ? "\x01" : ""));
    // Paths left out of the announced plan have no row, and their updates are dropped without an
    // error.
    if (it == rows_.end()) return;
    run_->emit_file_update(it->second, state, bytes, 0, std::nullopt,
                           std::chrono::system_clock::now());
  }

 private:
  std::optional<sync::SyncRunReporter> run_;
  std::map<std::string, std::size_t> rows_;
};

// Takes the key by value so that it lives in the coroutine's frame while the presign is awaited.
asio::awaitable<Result<std::string>> refresh_manifest_url(const cloud::ApiClient* api,
                                                          std::string key) {
  co_return co_await presign_object_download(
      *api, key, fmt::format("re-presign download for manifest {}", key),
      "presign_download_key returned no data for manifest");
}

// The chunk body for the file assembly: the spooled copy when there is one, else a fetch.
asio::awaitable<Result<ChunkBody>> chunk_fetch_task(std::shared_ptr<const FetchResources> res,
                                                    std::shared_ptr<const SpooledChunkMap> spooled,
                                                    std::string chunk_id) {
  // The spool is asked first because pack chunks and repeated chunks were fetched before file
  // assembly began. A chunk found there costs no further request.
  if (auto it = spooled->find(chunk_id); it != spooled->end()) co_return ChunkBody{it->second};
  auto fetched = co_await fetch_shuttle_chunk(res, chunk_id);
  if (!fetched) co_return std::move(fetched).error();
  co_return ChunkBody{std::move(*fetched)};
}

// The destination's bounded probe: a folder on a hung mount fails the run within the probe's
// time-out, and while that read stays stuck every later run fails at once.
asio::awaitable<Result<void>> check_destination(std::shared_ptr<BlockingPool> pool, fs::path root,
                                                std::chrono::milliseconds timeout) {
  std::string code = "dest_unavailable";
  std::string label = "Destination";
  auto probed = co_await sync::probe_path_availability(std::move(pool), root, std::move(code),
                                                       std::move(label), timeout);
  // The probe answers with either a failure text or the path's availability, and the text is
  // passed on unchanged as the error.
  if (auto* text = std::get_if<std::string>(&probed)) {
    co_return Error(Errc::kUnavailable, std::move(*text));
  }
  // A missing root must stop the run here. receive() later calls create_directories() on the root,
  // which could otherwise make a new folder where a volume ought to be mounted.
  if (!std::get<sync::PathAvailability>(probed).is_dir) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("[code:dest_unavailable] Destination path {} is missing or not a "
                                "directory — check that the share's folder exists and its volume "
                                "is mounted.",
                                root.string()));
  }
  co_return ok();
}

// The run's chunk spool, let go on the blocking pool: dropping it removes its folder and the
// chunks cached in it, which is file work. release() waits for that, so the folder is gone by
// the time the run reports its end; a run that unwinds without it (aborted, or its executor
// gone) only queues the removal.
class SpoolHold {
 public:
  explicit SpoolHold(std::shared_ptr<BlockingPool> pool) : pool_(std::move(pool)) {}
  SpoolHold(const SpoolHold&) = delete;
  SpoolHold& operator=(const SpoolHold&) = delete;
  // A destructor can't await, so the pointer is moved into a detached job. The job is mutable
  // because it resets its own captured copy, which puts the removal on a pool thread if that was
  // the last reference.
  ~SpoolHold() {
    if (spool_) pool_->post_detached([spool = std::move(spool_)]() mutable { spool.reset(); });
  }

  // The spool is shared with the fetch tasks, so its folder goes when the last reference is
  // dropped, not necessarily when this one is.
  void hold(std::shared_ptr<const ChunkSpool> spool) { spool_ = std::move(spool); }

  asio::awaitable<void> release() {
    // Nothing to do when the run needed no spool, or when it was already released.
    if (!spool_) co_return;
    // Runs while this frame waits; an await refused (the run aborted) leaves it to the
    // destructor.
    auto drop = [this] { spool_.reset(); };
    co_await pool_->run(std::move(drop));
  }

 private:
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<const ChunkSpool> spool_;
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The destination's own manifest, built on the blocking pool; files |base| lists unchanged are
// taken over from it (collect_shuttle_entries).
asio::awaitable<Result<CasManifest>> build_local_manifest(BlockingPool& pool, fs::path root,
                                                          std::string endpoint_id,
                                                          const CasManifest* base) {
  // base is captured as a bare pointer, so the manifest behind it must stay in place until the job
  // ends. receive() keeps it in its own frame while it awaits this build.
  auto build_job = [root = std::move(root), endpoint = std::move(endpoint_id), base] {
    return build_cas_manifest(root, endpoint, 0, kDefaultChunking, base);
  };
  // Two results are nested: the outer one tells whether the job itself ran through, the inner one
  // whether the manifest could be built. Both have to be checked before the value is taken.
  Result<Result<CasManifest>> built = co_await run_blocking_job(pool, std::move(build_job), "");
  if (!built) {
    co_return Error(Errc::kInternal,
                    fmt::format("local manifest build task panicked: {}", built.error().message));
  }
  if (!*built) co_return std::move(*built).error().wrap("build local manifest for dest_root");
  co_return std::move(**built);
}

// Does the whole run; its steps depend on their order. Nothing in the destination is replaced or
// deleted until the manifest has proved to be the expected one and the collision checks have
// passed, and deletions wait until the files are complete. ctx, counters and spool_hold are
// references, so their owners must outlive this coroutine.
asio::awaitable<Result<ShuttleReceiveOutcome>> receive(std::string pair_id, std::string peer_id,
                                                       std::string manifest_key,
                                                       std::uint64_t version,
                                                       const ShuttleReceiveContext& ctx,
                                                       ShuttleReceiveCounters& counters,
                                                       bool delete_flag, SpoolHold& spool_hold) {
  const auto run_start = Clock::now();
  const fs::path& root = ctx.dest_root;
  EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] receiver start pair={} peer={} v={} dest={}", pair_id,
              peer_id, version, root.string());
  LiveRun live(ctx);

  // Probed before the first cloud request, so an unavailable folder ends the run without a presign
  // or a download.
  auto probe = check_destination(ctx.pool, root, ctx.probe_timeout);
  if (auto probed = co_await std::move(probe); !probed) co_return std::move(probed).error();
  const auto manifest_start = Clock::now();

  // The published manifest.
  auto url = co_await presign_object_download(
      *ctx.api, manifest_key, fmt::format("presign download for manifest {}", manifest_key),
      "presign_download_key returned no data for manifest");
  if (!url) co_return std::move(url).error();
  const cloud::ApiClient* api = ctx.api;
  // Captures the API pointer and the key by value, so the retry loop can call it again whenever it
  // needs a new URL for the same object.
  UrlRefresh refresh = [api, manifest_key] { return refresh_manifest_url(api, manifest_key); };
  GetOptions get_options;
  // Bounds the size of the downloaded body, which is held in memory whole before it is decrypted.
  get_options.max_body = kMaxManifestBytes;
  get_options.jitter = ctx.jitter;
  auto sealed = co_await get_object_with_retry(
      *ctx.http, fmt::format("manifest GET failed for {}", manifest_key), std::move(*url),
      std::move(refresh), get_options);
  if (!sealed) co_return std::move(sealed).error();
  auto plain = crypto::open_sealed_data(
      ctx.pair_key,
      std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
  if (!plain) {
    co_return Error(Errc::kCorrupt, fmt::format("decrypt manifest {}: {}", manifest_key,
                                                plain.error().to_string()));
  }
  std::string peer_json(plain->begin(), plain->end());
  // Checked before parsing, and the same text is used again at the end to build the applied
  // manifest.
  if (!is_valid_utf8(peer_json)) co_return Error(Errc::kCorrupt, "manifest plaintext not utf-8");
  auto parsed = parse_cas_manifest(peer_json);
  if (!parsed) co_return std::move(parsed).error().wrap("parse peer manifest");
  const CasManifest peer = std::move(*parsed);
  // The publisher named inside the decrypted manifest must be the one this run was started for.
  // Otherwise another endpoint's files would be applied, and checkpoints and the deletion base
  // would be looked up under the wrong peer.
  if (peer.endpoint_id != peer_id) {
    co_return Error(Errc::kPermission,
                    fmt::format("[code:manifest_identity_mismatch] Manifest endpoint {} does not "
                                "match publisher {}",
                                peer.endpoint_id, peer_id));
  }
  // A run for version 5 that receives a body saying version 4 ends here, before the sweep below
  // discards checkpoints on the strength of the version number.
  if (peer.version != version) {
    co_return Error(Errc::kCorrupt,
                    fmt::format("[code:manifest_version_mismatch] Manifest v{} does not match "
                                "published v{}",
                                peer.version, version));
  }

  // Checkpoints of other versions go, with their temporary files.
  auto sweep = [&]() -> Result<void> {
    // Checkpoints of the current version are kept, since file assembly can resume from them. Each
    // stale record carries the root it was made under, which is passed along with the current root
    // for the removal.
    auto stale = ctx.index->take_receive_checkpoint_paths(pair_id, peer_id, version);
    if (!stale) return std::move(stale).error();
    for (const auto& [recorded_root, tmp] : *stale) {
      remove_stale_temp_file(root, recorded_root, tmp);
    }
    return ok();
  };
  Result<void> swept = co_await ctx.pool->run(std::move(sweep));
  if (!swept) co_return std::move(swept).error();
  const std::uint64_t manifest_ms = ms_since(manifest_start);
  const auto local_start = Clock::now();

  auto load_base = [&] { return load_applied_manifest(*ctx.index, pair_id, peer_id); };
  auto base_loaded = co_await ctx.pool->run(std::move(load_base));
  if (!base_loaded) co_return std::move(base_loaded).error();
  const std::optional<CasManifest> base = std::move(*base_loaded);
  // Null when no manifest has been recorded as applied for this pair and peer. It points into this
  // frame and is used until the applied manifest is built, so base must not be moved or reset
  // before then.
  const CasManifest* base_ptr = base ? &*base : nullptr;
  auto built = co_await build_local_manifest(*ctx.pool, root, ctx.endpoint_id, base_ptr);
  if (!built) co_return std::move(built).error();
  const CasManifest local = std::move(*built);
  const std::uint64_t local_ms = ms_since(local_start);

  const auto diff_start = Clock::now();
  // Added and modified paths are looked up in peer further down, while deletions are judged
  // against local. Swapping the arguments would turn the direction of the sync around.
  const ManifestDiff diff = diff_manifests(peer, local);
  const std::uint64_t diff_ms = ms_since(diff_start);
  EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] diff: added={} modified={} deleted={} unchanged={}",
              diff.added.size(), diff.modified.size(), diff.deleted.size(), diff.unchanged);

  std::vector<std::string> all_paths;
  // Both sides go into one list, so an incoming Readme.txt is also caught when the destination
  // already holds README.txt, not just when the peer's own files collide.
  for (const auto& [p, e] : peer.files) all_paths.push_back(p);
  for (const auto& [p, e] : local.files) all_paths.push_back(p);
  const auto collisions = sync::find_case_collisions(all_paths, 5);
  if (!collisions.empty()) {
    std::vector<std::string> pairs;
    for (const auto& c : collisions) pairs.push_back(fmt::format("'{}' vs '{}'", c.first, c.other));
    co_return Error(Errc::kInvalidInput,
                    fmt::format("[code:name_collision] These paths collide on the destination's "
                                "case-insensitive filesystem: {}. Rename one of each pair (or "
                                "remove the duplicate) and sync again.",
                                join(pairs, ", ")));
  }
  // Checked before any transfer, as a path can't be replaced by a folder, or a folder by a file,
  // through plain assembly of files.
  const auto conflicts = path_type_conflicts(peer, local, 5);
  if (!conflicts.empty()) {
    co_return Error(Errc::kInvalidInput,
                    fmt::format("[code:path_type_conflict] These paths are a file on one side and "
                                "a folder on the other: {}. Remove or rename the destination "
                                "entry and sync again.",
                                join(conflicts, ", ")));
  }
  // Planned now so that the deletions can be announced with the received files, but carried out
  // only after the file window has succeeded.
  const std::vector<std::string> deletions = plan_deletions(diff, delete_flag, base_ptr);

  std::vector<sync::SyncPlannedFile> planned;
  for (const auto* list : {&diff.added, &diff.modified}) {
    for (const auto& p : *list) {
      auto it = peer.files.find(p);
      if (it == peer.files.end() || it->second.is_dir) continue;
      // A path that fails this validation is left out of the activity list only. The file itself
      // is still received below.
      if (!sync::is_valid_path(sync::validate_activity_path(p))) continue;
      planned.push_back({p, it->second.size, true, sync::SyncFileDirection::kReceive});
    }
  }
  for (const auto& p : deletions) {
    if (manifest_is_dir(local, p) || !sync::is_valid_path(sync::validate_activity_path(p)))
      continue;
    planned.push_back({p, 0, true, sync::SyncFileDirection::kDelete});
  }
  live.emit_planned_files(std::move(planned));
  live.set_run_phase(sync::SyncRunPhase::kTransferring);

  // Data plane: which chunks, where from.
  const auto uses = chunk_use_counts(peer, diff);
  std::vector<MicroPackJob> pack_jobs;
  std::set<std::string> covered;
  // Splits the needed chunks by source. If a pack holds a, b and c while the diff uses b and d,
  // the pack's job wants b alone, covered becomes {b}, and d ends up in standalone. A pack with
  // nothing wanted is not downloaded.
  for (const auto& [pack_id, pack] : peer.packs) {
    MicroPackJob job{pack_id, pack, {}};
    for (const auto& [hash, slice] : pack.chunks) {
      if (uses.contains(hash)) job.wanted.push_back(hash);
    }
    if (job.wanted.empty()) continue;
    covered.insert(job.wanted.begin(), job.wanted.end());
    pack_jobs.push_back(std::move(job));
  }
  std::vector<std::string> standalone;
  for (const auto& [hash, n] : uses) {
    if (!covered.contains(hash)) standalone.push_back(hash);
  }
  std::vector<std::string> pack_ids;
  for (const auto& j : pack_jobs) pack_ids.push_back(j.pack_id);

  // URLs for all the standalone chunks and packs are requested up front. The two sets of
  // statistics are merged so that the metrics line shows one total.
  const auto presign_start = Clock::now();
  auto chunk_urls = co_await presign_downloads(*ctx.api, DownloadKind::kChunks, pair_id,
                                               ctx.payload_prefix, standalone);
  if (!chunk_urls) co_return std::move(chunk_urls).error();
  auto pack_urls = co_await presign_downloads(*ctx.api, DownloadKind::kMicroPacks, pair_id,
                                              ctx.payload_prefix, pack_ids);
  if (!pack_urls) co_return std::move(pack_urls).error();
  PresignStats presign_stats = std::move(chunk_urls->stats);
  presign_stats.merge_presign_stats(std::move(pack_urls->stats));
  const std::uint64_t presign_ms = ms_since(presign_start);
  const auto apply_start = Clock::now();

  const config::EnvLookup env = config::process_env();
  auto res = std::make_shared<FetchResources>();
  res->http = ctx.http;
  res->api = ctx.api;
  // A bare pointer: the pool is kept alive by ctx, which has to outlast the fetch tasks.
  res->pool = ctx.pool.get();
  res->pair_key = ctx.pair_key;
  res->sync_pair_id = pair_id;
  res->payload_prefix = ctx.payload_prefix;
  res->budget = new_buffer_budget(env);
  const std::uint32_t concurrency = download_concurrency(env, res->budget.pair_bytes);
  // One semaphore is shared by the run's fetch tasks. File assembly has a window within each file
  // as well as one over the files, so the windows alone would not bound the total: with 4 files at
  // 4 chunks each, 16 fetches could be wanted against 4 slots.
  res->fetch_slots = std::make_shared<Semaphore>(concurrency);
  res->gauges = std::make_shared<FetchGauges>();
  res->gauges->fetch_capacity = concurrency;
  res->gauges->memory_capacity = res->budget.pair_bytes;
  res->get_samples = std::make_shared<LatencySamples>();
  res->rate_limiter = config::shuttle_rate_limiter(ctx.bandwidth_limit);
  res->chunk_urls = std::move(chunk_urls->urls);
  res->pack_urls = std::move(pack_urls->urls);
  res->chunk_sizes = chunk_size_map(peer);
  res->compressed = compressed_chunk_ids(peer);
  res->jitter = ctx.jitter;
  const auto ceiling = config::global_bandwidth_budget();
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] data plane role=receiver pair={} concurrency={} buffer_budget_bytes={} "
              "agent_buffer_budget_bytes={} buffer_scope=pair+agent "
              "pair_bandwidth_limit_bytes_per_sec={} machine_ceiling_bytes_per_sec={} "
              "http1_only={}",
              pair_id, concurrency, res->budget.pair_bytes, res->budget.agent_bytes,
              ctx.bandwidth_limit.value_or(0), whole_bytes_per_sec(ceiling), sync_http1_only(env));
  // Everything in res must be set before this point, because the tasks share it as const from here
  // on.
  const std::shared_ptr<const FetchResources> shared_res = res;

  // Chunks outside the packs that are used more than once. A chunk needed three times is
  // downloaded once into the spool and then read from there for each use.
  const std::vector<std::string> repeated = repeated_chunk_ids(standalone, uses);
  std::shared_ptr<const ChunkSpool> spool;
  auto spooled = std::make_shared<SpooledChunkMap>();
  std::uint64_t chunks_fetched = 0;
  std::uint64_t packs_fetched = 0;
  std::uint64_t pack_fetch_ms = 0, pack_decrypt_ms = 0, pack_spool_ms = 0;
  // Without packs or repeated chunks no spool folder is created, and file assembly fetches its
  // chunks directly.
  if (!pack_jobs.empty() || !repeated.empty()) {
    auto make_spool = [&]() -> Result<ChunkSpool> {
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec) {
        return Error(Errc::kIo, ec.message(), ec).wrap("create destination root " + root.string());
      }
      return ChunkSpool::create_chunk_staging_dir(root);
    };
    auto made = co_await ctx.pool->run(std::move(make_spool));
    if (!made) co_return std::move(made).error();
    spool = std::make_shared<const ChunkSpool>(std::move(*made));
    // Handed over before the first fetch starts, so that an error return from any step below still
    // leaves the spool with the caller to release.
    spool_hold.hold(spool);

    const auto pack_start = Clock::now();
    auto make_pack = [&](std::size_t i) {
      return fetch_micro_pack(shared_res, spool, pack_jobs[i]);
    };
    // The folds change a plain map and plain integers without a lock, so they rely on being called
    // one at a time. A chunk contained in two packs is wanted from both, and the slice folded last
    // is the one kept.
    auto fold_pack = [&](std::size_t, MicroPackFetchResult p) {
      for (auto& [id, slice] : p.slices) (*spooled)[id] = slice;
      chunks_fetched += p.chunks;
      add_saturating(counters.bytes, p.bytes);
      pack_decrypt_ms += p.decrypt_ms;
      pack_spool_ms += p.spool_ms;
      ++packs_fetched;
    };
    auto packs_op = run_receive_window<MicroPackFetchResult>(pack_jobs.size(), concurrency,
                                                             make_pack, fold_pack);
    if (auto packs = co_await std::move(packs_op); !packs) co_return std::move(packs).error();
    // Stays 0 when the spool was made for repeated chunks alone, so the metric doesn't show time
    // for packs that weren't there.
    if (!pack_jobs.empty()) pack_fetch_ms = ms_since(pack_start);

    // The index goes into the cache file's name, which keeps the names distinct within the spool:
    // the first repeated chunk goes to chunk-0.cache.
    auto make_prefetch = [&](std::size_t i) {
      return prefetch_repeated_chunk(shared_res, spool, repeated[i],
                                     fmt::format("chunk-{}.cache", i));
    };
    auto fold_prefetch = [&](std::size_t i, CachedSlice slice) {
      // The length is read before the slice is moved into the map.
      add_saturating(counters.bytes, slice.length);
      (*spooled)[repeated[i]] = std::move(slice);
      ++chunks_fetched;
    };
    auto pre_op =
        run_receive_window<CachedSlice>(repeated.size(), concurrency, make_prefetch, fold_prefetch);
    if (auto pre = co_await std::move(pre_op); !pre) co_return std::move(pre).error();
  }

  // Directories, then files.
  std::vector<std::pair<std::string, CasFile>> dirs;
  std::vector<FileJob> files;
  {
    // Opened at the first directory and reused for the others, so a run that creates no
    // directories doesn't open the root here.
    std::optional<platform::ConfinedDir> root_dir;
    for (const auto* list : {&diff.added, &diff.modified}) {
      for (const auto& p : *list) {
        auto it = peer.files.find(p);
        if (it == peer.files.end()) continue;
        if (!it->second.is_dir) {
          files.push_back(FileJob{p, it->second});
          continue;
        }
        // Refuses an entry whose name can't be mapped to a path under the root. The joined path
        // then serves only for error texts, as the directory is created relative to the opened
        // root.
        auto joined = manifest_entry_path(root, p, true);
        if (!joined) co_return std::move(joined).error();
        if (!root_dir) {
          auto opened = platform::ConfinedDir::open(root);
          if (!opened)
            co_return std::move(opened).error().wrap("create directory " + joined->string());
          root_dir = std::move(*opened);
        }
        // Directory entries may end in a slash, which is cut off for the creation: docs/sub/
        // becomes docs/sub. The entry stored in dirs keeps the manifest's spelling, because it is
        // compared with the manifest's keys later.
        std::string rel = p;
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        if (auto made = root_dir->open_or_make_dir(fs::path(rel)); !made) {
          co_return std::move(made).error().wrap("create directory " + joined->string());
        }
        dirs.emplace_back(p, it->second);
      }
    }
  }

  const auto files_start = Clock::now();
  AssemblyContext actx;
  actx.root = root;
  actx.index = ctx.index;
  actx.pair_id = pair_id;
  actx.peer_id = peer_id;
  actx.version = version;
  actx.window = concurrency;
  actx.pool = ctx.pool.get();
  // Both windows that fill the map have ended, so it no longer changes and the file tasks can read
  // it without a lock.
  std::shared_ptr<const SpooledChunkMap> spooled_view = spooled;
  actx.fetch = [shared_res, spooled_view](std::string id) {
    return chunk_fetch_task(shared_res, spooled_view, std::move(id));
  };
  // Refers to live in this frame, so the context must not be used after receive() ends. A missing
  // byte count is reported as 0.
  actx.progress = [&live](const std::string& path, std::optional<std::uint64_t> bytes) {
    live.report_file_activity(path, false, sync::SyncFileState::kTransferring, bytes.value_or(0));
  };
  std::uint64_t resumed_bytes = 0;
  {
    // Refers to actx and files in place; neither may be changed until the window has finished.
    auto make_file = [&](std::size_t i) { return assemble_received_file(actx, files[i]); };
    // Each file reports back as it completes through the counters.
    auto fold_file = [&](std::size_t, AssembledFile f) {
      // Adds what assembly fetched itself; spooled chunks were already counted by the folds above.
      // Resumed bytes are kept apart because they weren't downloaded in this run.
      chunks_fetched += f.chunks_fetched;
      add_saturating(counters.bytes, f.bytes_fetched);
      resumed_bytes += f.resumed_bytes;
      counters.files_written.fetch_add(1);
      live.report_file_activity(f.path, false, sync::SyncFileState::kCompleted, f.size);
    };
    auto files_op =
        run_receive_window<AssembledFile>(files.size(), concurrency, make_file, fold_file);
    // A failed file returns here, before any deletion. The destination may then hold some new
    // files, but it has lost none of those planned for removal.
    if (auto made = co_await std::move(files_op); !made) co_return std::move(made).error();
  }
  const std::uint64_t files_ms = ms_since(files_start);
  // Counted from the end of presigning, so it covers packs, prefetch, directories and files,
  // whereas files_ms covers the file window alone.
  const std::uint64_t download_ms = ms_since(apply_start);

  // Deletions, directory times, the applied manifest.
  if (!deletions.empty()) live.set_run_phase(sync::SyncRunPhase::kDeleting);
  const std::uint64_t planned_files = count_manifest_file_deletions(local, deletions);
  const std::uint64_t previous = count_synced_files(base_ptr);
  // A large deletion is noted in the log and does not stop the run.
  if (sync::is_large_deletion(planned_files, previous)) {
    EP_LOG_INFO(kShuttleLogTarget,
                "[Shuttle] Large deletion pair={} planned_files={} previously_synced_files={}",
                pair_id, planned_files, previous);
  }
  std::uint64_t deleted = 0;
  // deleted is filled by reference while this frame waits. It is added to the counters before the
  // result is checked, so if three files go and the fourth fails, the caller still sees the three.
  auto delete_planned = [&] { return apply_deletions(root, deletions, local, deleted); };
  auto preserved = co_await ctx.pool->run(std::move(delete_planned));
  add_saturating(counters.files_deleted, deleted);
  if (!preserved) co_return std::move(preserved).error();
  for (const auto& p : deletions) {
    if (!manifest_is_dir(local, p))
      live.report_file_activity(p, true, sync::SyncFileState::kCompleted, 0);
  }
  {
    // Adds the directories that didn't change to those created above, without listing any twice.
    // Writing or removing files inside a folder alters its modification time, so these need their
    // times set again, and that has to come after the last deletion.
    std::set<std::string> seen;
    for (const auto& [p, e] : dirs) seen.insert(p);
    for (const auto& [p, e] : peer.files) {
      if (e.is_dir && !seen.contains(p)) dirs.emplace_back(p, e);
    }
  }
  auto date_directories = [&] { return apply_directory_times(root, dirs); };
  Result<void> times = co_await ctx.pool->run(std::move(date_directories));
  if (!times) co_return std::move(times).error();
  // Built from the peer's original text together with the previous base and the paths the deletion
  // step preserved. It becomes the base for later deletions once the caller commits it.
  std::string applied = synthesize_applied_manifest(peer_json, peer, base_ptr, *preserved);

  const LatencySummary gets = res->get_samples->latency_summary();
  // Each counter is read once, so that both log lines and the outcome carry the same numbers. The
  // counters belong to the caller, and any value they held before the run is included.
  const std::uint64_t written = counters.files_written.load();
  const std::uint64_t files_deleted = counters.files_deleted.load();
  const std::uint64_t bytes = counters.bytes.load();
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] receiver apply complete; awaiting cloud acknowledgement pair={} v={} "
              "written={} deleted={} fetched={}",
              pair_id, version, written, files_deleted, chunks_fetched);
  EP_LOG_INFO(
      kShuttleLogTarget,
      "[ShuttleMetrics] role=receiver pair={} peer={} v={} written={} deleted={} chunks={} "
      "packs={} bytes={} resumed_bytes={} manifest_download_ms={} local_manifest_ms={} "
      "diff_ms={} chunk_presign_ms={} chunk_presign_requests={} chunk_presign_items={} "
      "chunk_presign_api_ms={} chunk_presign_p50_ms={} chunk_presign_p95_ms={} "
      "chunk_presign_max_ms={} chunk_get_requests={} chunk_get_bytes={} chunk_get_request_ms={} "
      "chunk_get_p50_ms={} chunk_get_p95_ms={} chunk_get_max_ms={} chunk_get_slowest_bytes={} "
      "chunk_download_ms={} pack_fetch_ms={} pack_decrypt_ms={} pack_spool_ms={} "
      "file_materialize_ms={} apply_ms={} concurrency={} concurrency_hwm={} "
      "buffer_budget_bytes={} buffer_hwm_bytes={} http1_only={} total_ms={}",
      pair_id, peer_id, version, written, files_deleted, chunks_fetched, packs_fetched, bytes,
      resumed_bytes, manifest_ms, local_ms, diff_ms, presign_ms, presign_stats.latencies_ms.size(),
      presign_stats.item_count, presign_stats.presign_sum_ms(),
      presign_stats.presign_percentile(50), presign_stats.presign_percentile(95),
      presign_stats.presign_max_ms(), gets.request_count, gets.total_bytes, gets.request_ms,
      gets.p50_ms, gets.p95_ms, gets.max_ms, gets.slowest_bytes, download_ms, pack_fetch_ms,
      pack_decrypt_ms, pack_spool_ms, files_ms, ms_since(apply_start), concurrency,
      res->gauges->peak_fetches.load(), res->budget.pair_bytes,
      res->gauges->peak_memory_bytes.load(), sync_http1_only(env), ms_since(run_start));

  ShuttleReceiveOutcome out;
  out.applied_manifest = std::move(applied);
  out.version = version;
  out.files_written = written;
  out.files_deleted = files_deleted;
  out.chunks_fetched = chunks_fetched;
  out.bytes = bytes;
  out.resumed_bytes = resumed_bytes;
  co_return out;
}

}  // namespace

// The hold is declared out here so that it outlives every early return in receive(). By the time
// release() is awaited, receive() has ended and its own references to the spool are gone. The
// outcome is kept aside meanwhile and returned unchanged, whether it is a success or an error.
asio::awaitable<Result<ShuttleReceiveOutcome>> run_shuttle_receiver(
    std::string pair_id, std::string peer_id, std::string manifest_key, std::uint64_t version,
    const ShuttleReceiveContext& ctx, ShuttleReceiveCounters& counters, bool delete_flag) {
  SpoolHold spool_hold(ctx.pool);
  auto run = receive(std::move(pair_id), std::move(peer_id), std::move(manifest_key), version, ctx,
                     counters, delete_flag, spool_hold);
  Result<ShuttleReceiveOutcome> outcome = co_await std::move(run);
  auto released = spool_hold.release();
  co_await std::move(released);
  co_return outcome;
}

}  // namespace tarnbeck::shuttle
