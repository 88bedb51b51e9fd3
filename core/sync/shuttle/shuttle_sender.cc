/*
 * Builds a manifest of a source folder, uploads the chunks the cloud does not yet have, and
 * publishes the manifest under a given version. run_shuttle_sender owns one SendRun, which first
 * plans against the cached manifest and returns early when nothing has changed. Otherwise a
 * chunker on the blocking pool feeds jobs through a bounded channel to the run's coroutine, which
 * drops known chunks, groups small ones into packs and starts upload tasks. Those tasks send
 * reports back through a second channel, and the same coroutine folds them into the counters
 * whenever it waits. Publishing comes last, after uploads, presign batcher and chunker have all
 * ended; on a failure they are stopped and joined before SendRun goes away.
 */
#include "core/sync/shuttle/shuttle_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/semaphore.h"
#include "core/base/async/task.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/config/rate_limiter.h"
#include "core/sync/engine/activity_records.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/chunk_upload.h"
#include "core/sync/shuttle/coalesce_batch.h"
#include "core/sync/shuttle/garbage_collection.h"
#include "core/sync/shuttle/manifest_publish.h"
#include "core/sync/shuttle/micro_pack.h"
#include "core/sync/shuttle/micro_pack_upload.h"
#include "core/sync/shuttle/pack_presign_batcher.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "core/sync/shuttle/shuttle_upload_tasks.h"
#include "core/sync/shuttle/source_scan.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sealed bytes at which a micro-pack is closed, 16 MiB. It is a target and not a hard cap: a
// single eligible chunk larger than this still goes into an empty pack, which is then closed at
// once.
constexpr std::uint64_t kPackTarget = 16'777'216;
// The longest pause between two jobs of one batch. It is counted anew after each job received, so
// it does not bound the time a whole batch takes to collect.
constexpr std::chrono::milliseconds kBatchIdle{250};
constexpr std::chrono::milliseconds kProgressEvery{250};
// The role under which the index caches this endpoint's manifest. The plan reads its base and an
// unchanged run writes it back under this same role, so both must keep using one name.
constexpr std::string_view kPublishedRole = "published";

// Adds and stops at the largest value instead of wrapping. With max - 5 and 10, a is above max -
// 10, so the result is max; the test itself cannot overflow because it subtracts.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Subtracts and stops at zero, so a clock that moved back or overlapping timings give 0 and not a
// huge unsigned number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Drops fractions of a millisecond, so 1.9 ms becomes 1, and turns a negative duration into 0
// before the cast to unsigned.
std::uint64_t ms_of(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}
std::uint64_t ms_since_shuttle_sender(Clock::time_point t) { return ms_of(Clock::now() - t); }

// Counts references and not distinct chunks: a file that uses one chunk three times adds 3. The
// skipped counter starts from this figure, so it is in references as well.
std::uint64_t chunk_refs(const CasManifest& m) {
  std::uint64_t n = 0;
  for (const auto& [path, file] : m.files) n = sat_add(n, file.chunks.size());
  return n;
}

// The run's activity emitters: silent unless the run has both a sink and a run id.
class SendActivity {
 public:
  explicit SendActivity(const ShuttleSendParams& p) {
    if (p.activity && p.run_id) run_.emplace(*p.run_id, p.activity);
  }
  // Each file is known to later updates by its position in this list. The list passed to
  // mark_send_files must therefore be the same one in the same order, or progress lands on the
  // wrong rows.
  void announce_send_plan(const std::vector<sync::SyncPlannedFile>& files) const {
    if (!run_) return;
    const auto now = std::chrono::system_clock::now();
    run_->emit_files_planned(files, now);
    run_->emit_phase(sync::SyncRunPhase::kTransferring, now);
    for (std::size_t i = 0; i < files.size(); ++i) {
      run_->emit_file_update(i, sync::SyncFileState::kTransferring, 0, 0, std::nullopt, now);
    }
  }
  // Byte counts are filled in only for completed files, which show their full size; every other
  // state reports 0 bytes.
  void mark_send_files(const std::vector<sync::SyncPlannedFile>& files,
                       sync::SyncFileState state) const {
    if (!run_) return;
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::uint64_t bytes = state == sync::SyncFileState::kCompleted ? files[i].size : 0;
      run_->emit_file_update(i, state, bytes, 0, std::nullopt, now);
    }
  }
  // The first call goes through because no time is stored yet. A call less than 250 ms after the
  // last emission is dropped and not queued, so the closing figure has to be sent with
  // report_send_progress_now.
  void report_send_progress(std::uint64_t bytes) {
    const auto now = Clock::now();
    if (last_ && now - *last_ < kProgressEvery) return;
    report_send_progress_now(bytes);
  }
  // Skips the rate check but still stores the time, so a throttled report that follows within 250
  // ms is dropped.
  void report_send_progress_now(std::uint64_t bytes) {
    last_ = Clock::now();
    if (run_) run_->emit_bytes_transferred(bytes, std::chrono::system_clock::now());
  }

 private:
  std::optional<sync::SyncRunReporter> run_;
  std::optional<Clock::time_point> last_;
};

// Turns the files to chunk into the rows of the live view. A file for which planned_file_with_size
// does not give its first alternative is left out, so the list can be shorter than the plan, and
// the planned byte total covers only what is listed.
std::vector<sync::SyncPlannedFile> planned_files(const std::vector<PendingFile>& files) {
  std::vector<sync::SyncPlannedFile> out;
  for (const auto& f : files) {
    auto planned = sync::planned_file_with_size(f.rel_path, f.size, sync::SyncFileDirection::kSend);
    if (planned.index() == 0) out.push_back(std::get<0>(std::move(planned)));
  }
  // The sort must come before the unique step, which removes only neighbours with equal paths.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.relative_path == b.relative_path; }),
      out.end());
  return out;
}

// Walks the source and may block for long, so it is called on the pool and not on the run's
// executor. A null base asks for a plan that carries nothing over from an earlier manifest.
Result<ShuttleEntries> plan_blocking(const std::filesystem::path& root, const std::string& endpoint,
                                     std::uint64_t version, const CasManifest* base,
                                     const std::shared_ptr<const platform::AccountAccess>& reader) {
  return collect_shuttle_entries(root, endpoint, version, base, reader);
}

// The job captures references to this coroutine's parameters. That holds only because the
// coroutine stays suspended until the job has ended, and because the caller keeps root, endpoint
// and base alive for the whole await.
asio::awaitable<Result<ShuttleEntries>> plan_on_pool(
    BlockingPool& pool, const std::filesystem::path& root, const std::string& endpoint,
    std::uint64_t version, const CasManifest* base,
    std::shared_ptr<const platform::AccountAccess> reader) {
  auto job = [&root, &endpoint, version, base, &reader] {
    return plan_blocking(root, endpoint, version, base, reader);
  };
  // Two results are nested here: the outer one fails when the job itself did not run to its end,
  // the inner one carries the planner's own error. They get different texts so a log tells them
  // apart.
  Result<Result<ShuttleEntries>> plan = co_await run_blocking_job(pool, std::move(job), "");
  if (!plan) {
    co_return Error(Errc::kInternal,
                    fmt::format("manifest plan task panicked: {}", plan.error().message));
  }
  if (!*plan) co_return std::move(*plan).error().wrap("plan manifest for source folder");
  co_return std::move(**plan);
}

// The one-pass chunker on the blocking pool, as a task of the run.
asio::awaitable<Result<SourceScanResult>> chunker_task(BlockingPool* pool,
                                                       std::shared_ptr<SourceScanInputs> inputs) {
  // The shared pointer keeps the inputs alive on the pool's thread whatever happens to the
  // awaiting coroutine. The inputs are handed over as an rvalue, so the job must run only once.
  auto job = [inputs] { return scan_and_chunk_source(std::move(*inputs)); };
  Result<Result<SourceScanResult>> result = co_await run_blocking_job(*pool, std::move(job), "");
  if (!result) {
    co_return Error(Errc::kInternal,
                    fmt::format("one-pass chunker task panicked: {}", result.error().message));
  }
  co_return std::move(*result);
}

// Takes everything by value so that the spawned task owns its arguments and does not depend on the
// frame that started it.
asio::awaitable<void> batcher_task(std::shared_ptr<PackPresignChannel> requests,
                                   cloud::ApiClient client, std::string pair_id,
                                   std::optional<std::string> prefix,
                                   std::shared_ptr<LatencySamples> samples) {
  co_await run_presign_batcher(std::move(requests), std::move(client), std::move(pair_id),
                               std::move(prefix), std::move(samples));
}

// The two halves belong together: closing the channel tells the batcher that no more requests will
// come, and the handle is then joined.
struct PresignBatcher {
  std::shared_ptr<PackPresignChannel> requests;
  TaskHandle<void> task;
};

// Starts the run's micro-pack presign batcher behind a request channel of |capacity|.
PresignBatcher spawn_presign_batcher(const asio::any_io_executor& ex, cloud::ApiClient client,
                                     std::string pair_id, std::optional<std::string> prefix,
                                     std::shared_ptr<LatencySamples> samples,
                                     std::size_t capacity) {
  PresignBatcher out;
  out.requests = std::make_shared<PackPresignChannel>(capacity);
  auto batcher = batcher_task(out.requests, std::move(client), std::move(pair_id),
                              std::move(prefix), std::move(samples));
  out.task = spawn_task(ex, std::move(batcher), "micro-pack presign batcher");
  return out;
}

// The pack being filled. The total counts each payload plus its seal overhead, which is what the
// pack target is compared with, and it must be reset whenever the entries are moved out.
struct OpenPack {
  std::vector<MicroPackEntry> entries;
  std::uint64_t sealed_total = 0;
};

// The state of the data plane, owned by the run's coroutine.
class SendRun {
 public:
  // Only a reference to the parameters is kept, so they must outlive the run. The environment
  // lookup is owned.
  SendRun(const ShuttleSendParams& params, std::uint64_t version, config::EnvLookup env)
      : p_(params), version_(version), env_(std::move(env)), activity_(params) {}

  asio::awaitable<Result<ShuttleSendOutcome>> run();

 private:
  // What planning found. Fresh means the last publication is younger than the index's time to
  // live; from_base means that the cached manifest was in fact used, which needs both freshness
  // and a readable cache entry.
  struct PlanState {
    ShuttleEntries plan;
    bool fresh = false;
    bool from_base = false;
  };

  asio::awaitable<Result<PlanState>> plan();
  asio::awaitable<Result<ShuttleSendOutcome>> unchanged(const CasManifest& manifest,
                                                        std::string fingerprint,
                                                        std::uint64_t chunks);
  asio::awaitable<Result<ShuttleSendOutcome>> data_plane(ShuttleEntries plan);

  // Upload plumbing.
  asio::awaitable<Result<void>> classify(ChunkJob job, std::vector<ChunkUploadJob>& standalone,
                                         std::vector<BufferReservation>& held);
  void close_open_pack();
  Result<void> dispatch_closed_packs();
  void start_task(asio::awaitable<void> task);
  Result<void> fold(UploadReport report);
  asio::awaitable<Result<std::optional<std::vector<ChunkJob>>>> next_batch_or_completion();
  // Presigns |ids| in one request, folding the outcomes of finished uploads while it waits.
  asio::awaitable<Result<std::map<std::string, std::string>>> next_presign_or_completion(
      std::vector<std::string> ids);
  asio::awaitable<Result<void>> drain();
  asio::awaitable<void> stop_everything();

  void log_short_metrics(std::uint64_t files, std::uint64_t chunks, std::uint64_t packs,
                         std::uint64_t concurrency, std::uint64_t buffer_bytes) const;
  void log_full_metrics(std::uint64_t chunks, std::uint64_t packs,
                        const SourceScanResult& scan) const;

  const ShuttleSendParams& p_;
  std::uint64_t version_;
  config::EnvLookup env_;
  SendActivity activity_;
  asio::any_io_executor ex_;

  Clock::time_point run_start_ = Clock::now();
  std::uint64_t manifest_ms_ = 0;
  std::vector<sync::SyncPlannedFile> planned_;

  // Counters.
  std::uint64_t files_ = 0;
  std::uint64_t uploaded_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t packs_uploaded_ = 0;
  std::uint64_t planned_bytes_ = 0;

  // Times.
  Clock::time_point plane_start_;
  // Set by the first upload task started, so it measures the time until uploading began and not
  // until a PUT was answered.
  std::optional<std::uint64_t> first_put_ms_;
  std::uint64_t chunk_queue_wait_ms_ = 0;
  std::uint64_t coalesce_ms_ = 0;
  std::uint64_t schedule_ms_ = 0;
  std::uint64_t presign_wait_ms_ = 0;
  std::uint64_t chunk_upload_ms_ = 0;
  PublishTimes publish_times_;
  PresignStats presign_stats_;
  std::uint64_t presign_count_ = 0;
  std::size_t batch_limit_ = 1;

  // Samples and budgets.
  LatencySamples put_samples_, build_samples_, spool_samples_, spool_wait_samples_;
  std::shared_ptr<LatencySamples> pack_presign_samples_ = std::make_shared<LatencySamples>();
  ShuttleByteBudget buffer_budget_;
  ShuttleByteBudget spool_budget_;
  std::uint32_t concurrency_ = 1;
  bool http1_only_ = true;
  std::shared_ptr<std::atomic<std::uint64_t>> buffer_peak_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Classification.
  std::unordered_set<std::string> seen_;
  // Chunks held by packs that the plan carries over. They need no upload, and the set stays empty
  // when micro-packs are not allowed.
  std::unordered_set<std::string> packed_;
  OpenPack open_;
  // Packs that are full but have no task yet. They wait here until dispatch_closed_packs, because
  // classify only sorts chunks and starts no uploads.
  std::vector<std::vector<MicroPackEntry>> closed_packs_;
  // Packs finished in this run, by pack id. They are merged into the manifest only once the
  // chunker has returned it, as the chunker owns the manifest until then.
  std::map<std::string, CasPack> new_packs_;

  // Tasks.
  std::optional<SpoolRunDir> spool_dir_;
  std::shared_ptr<Pipeline> pipe_;
  std::shared_ptr<Channel<ChunkJob>> jobs_;
  std::shared_ptr<PackPresignChannel> presign_requests_;
  TaskHandle<void> batcher_;
  TaskHandle<SourceScanResult> chunker_;
  TaskHandle<BatchPresign> presign_;  // the batch presign being awaited, if any
  // Tasks started and not yet folded, by task number. A report carries the same number, and
  // folding it is what removes the entry; an empty map means that every started upload has been
  // accounted for.
  std::map<std::uint64_t, TaskHandle<void>> in_flight_;
  // The number the next task will get. Callers build a task with this value and then call
  // start_task, which stores it under the same value and moves on, so nothing may start another
  // task in between.
  std::uint64_t next_task_ = 0;
};

// Chooses the base and makes the first plan. The two index reads differ on failure: an unreadable
// cached manifest only costs the base, while a failed read of the publication time ends the run.
asio::awaitable<Result<SendRun::PlanState>> SendRun::plan() {
  PlanState out;
  // A cached base that cannot be read or parsed is simply not used.
  std::optional<CasManifest> base;
  auto read_cached = [this] {
    return p_.index->cached_manifest(p_.pair_id, p_.endpoint_id, kPublishedRole);
  };
  if (auto cached = co_await p_.pool->run(std::move(read_cached)); cached && *cached) {
    if (auto parsed = parse_cas_manifest(**cached); parsed) {
      // A base that contains packs is dropped when this run may not use micro-packs, since its
      // packs would otherwise be carried into the new manifest.
      if (p_.micro_packs_allowed || parsed->packs.empty()) base = std::move(*parsed);
    }
  }
  auto read_published_at = [this] { return p_.index->published_at_ms(p_.pair_id, p_.endpoint_id); };
  auto published_at = co_await p_.pool->run(std::move(read_published_at));
  if (!published_at) co_return std::move(published_at).error();
  if (*published_at) {
    const std::int64_t now_ms =
        std::max<std::int64_t>(0, to_unix_millis(std::chrono::system_clock::now()));
    // A publication time ahead of the present clock gives an age of 0, so it counts as just
    // published.
    const std::uint64_t age =
        sat_sub(static_cast<std::uint64_t>(now_ms),
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, **published_at)));
    const std::uint64_t ttl_secs =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, index_ttl_secs()));
    // Caps the conversion to milliseconds instead of letting it wrap, which could turn a very long
    // time to live into a short one. A zero or negative setting gives 0, and since no age is below
    // 0 the run is then never fresh.
    const std::uint64_t ttl_ms = ttl_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : ttl_secs * 1000;
    // With a time to live of 60 s the limit is 60,000 ms: an age of 59,999 is fresh, and 60,000 is
    // not.
    out.fresh = age < ttl_ms;
  }
  out.from_base = out.fresh && base.has_value();
  // Points into the local base, which stays in this frame until the planner on the pool has
  // finished with it.
  const CasManifest* base_ptr = out.from_base ? &*base : nullptr;
  auto planned = co_await plan_on_pool(*p_.pool, p_.source_root, p_.endpoint_id, version_, base_ptr,
                                       p_.reader);
  if (!planned) co_return std::move(planned).error();
  out.plan = std::move(*planned);
  co_return out;
}

// Writes the same keys as the full metrics line, with zeros for the stages that did not run, so
// one parser can read both. The chunk count is passed twice because an unchanged run skips every
// reference it has.
void SendRun::log_short_metrics(std::uint64_t files, std::uint64_t chunks, std::uint64_t packs,
                                std::uint64_t concurrency, std::uint64_t buffer_bytes) const {
  EP_LOG_INFO(
      kShuttleLogTarget,
      "[ShuttleMetrics] role=sender pair={} v={} files={} chunks={} packs={} uploaded=0 "
      "packs_uploaded=0 skipped={} bytes=0 source_bytes_read=0 source_pipeline_ms=0 "
      "source_active_ms=0 source_buffer_wait_ms=0 source_queue_send_ms=0 first_put_ms=0 "
      "manifest_ms={} chunk_queue_wait_ms=0 chunk_batch_coalesce_ms=0 chunk_schedule_ms=0 "
      "chunk_presign_ms=0 chunk_presign_requests=0 chunk_presign_items=0 chunk_presign_api_ms=0 "
      "chunk_presign_p50_ms=0 chunk_presign_p95_ms=0 chunk_presign_max_ms=0 "
      "pack_build_requests=0 pack_build_bytes=0 pack_build_ms=0 pack_build_p50_ms=0 "
      "pack_build_p95_ms=0 pack_build_max_ms=0 pack_spool_requests=0 pack_spool_bytes=0 "
      "pack_spool_ms=0 pack_spool_p50_ms=0 pack_spool_p95_ms=0 pack_spool_max_ms=0 "
      "pack_spool_wait_ms=0 pack_spool_wait_p95_ms=0 pack_spool_budget_bytes=0 "
      "pack_spool_hwm_bytes=0 pack_presign_requests=0 pack_presign_bytes=0 pack_presign_ms=0 "
      "pack_presign_p50_ms=0 pack_presign_p95_ms=0 pack_presign_max_ms=0 chunk_put_requests=0 "
      "chunk_put_bytes=0 chunk_put_request_ms=0 chunk_put_p50_ms=0 chunk_put_p95_ms=0 "
      "chunk_put_max_ms=0 chunk_put_slowest_bytes=0 chunk_upload_ms=0 manifest_upload_ms=0 "
      "publish_ms=0 concurrency={} concurrency_hwm=0 buffer_budget_bytes={} buffer_hwm_bytes=0 "
      "http1_only={} one_pass=true total_ms={}",
      p_.pair_id, version_, files, chunks, packs, chunks, manifest_ms_, concurrency, buffer_bytes,
      http1_only_, ms_since_shuttle_sender(run_start_));
}

// Needs the chunker's result, so it can run only after the chunker has been joined. The line is
// formatted in three parts, which are joined with single spaces into one log record.
void SendRun::log_full_metrics(std::uint64_t chunks, std::uint64_t packs,
                               const SourceScanResult& scan) const {
  const LatencySummary build = build_samples_.latency_summary();
  const LatencySummary spool = spool_samples_.latency_summary();
  const LatencySummary wait = spool_wait_samples_.latency_summary();
  const LatencySummary presign = pack_presign_samples_->latency_summary();
  const LatencySummary put = put_samples_.latency_summary();
  // Time spent really reading and chunking: the scan's whole time less its waits for buffer bytes
  // and for channel room. A scan of 900 ms with waits of 200 and 100 gives 600.
  const std::uint64_t active =
      sat_sub(sat_sub(scan.scan_ms, scan.budget_wait_ms), scan.queue_wait_ms);
  const std::string first_part = fmt::format(
      "[ShuttleMetrics] role=sender pair={} v={} files={} chunks={} packs={} uploaded={} "
      "packs_uploaded={} skipped={} bytes={} source_bytes_read={} source_pipeline_ms={} "
      "source_active_ms={} source_buffer_wait_ms={} source_queue_send_ms={} first_put_ms={} "
      "manifest_ms={} chunk_queue_wait_ms={} chunk_batch_coalesce_ms={} chunk_schedule_ms={} "
      "chunk_presign_ms={} chunk_presign_requests={} chunk_presign_items={} "
      "chunk_presign_api_ms={} chunk_presign_p50_ms={} chunk_presign_p95_ms={} "
      "chunk_presign_max_ms={}",
      p_.pair_id, version_, files_, chunks, packs, uploaded_, packs_uploaded_, skipped_, bytes_,
      scan.bytes_read, scan.scan_ms, active, scan.budget_wait_ms, scan.queue_wait_ms,
      first_put_ms_.value_or(0), manifest_ms_, chunk_queue_wait_ms_, coalesce_ms_, schedule_ms_,
      presign_wait_ms_, presign_stats_.latencies_ms.size(), presign_stats_.item_count,
      presign_stats_.presign_sum_ms(), presign_stats_.presign_percentile(50),
      presign_stats_.presign_percentile(95), presign_stats_.presign_max_ms());
  const std::string pack_part = fmt::format(
      "pack_build_requests={} pack_build_bytes={} pack_build_ms={} pack_build_p50_ms={} "
      "pack_build_p95_ms={} pack_build_max_ms={} pack_spool_requests={} pack_spool_bytes={} "
      "pack_spool_ms={} pack_spool_p50_ms={} pack_spool_p95_ms={} pack_spool_max_ms={} "
      "pack_spool_wait_ms={} pack_spool_wait_p95_ms={} pack_spool_budget_bytes={} "
      "pack_spool_hwm_bytes={} pack_presign_requests={} pack_presign_bytes={} pack_presign_ms={} "
      "pack_presign_p50_ms={} pack_presign_p95_ms={} pack_presign_max_ms={}",
      build.request_count, build.total_bytes, build.request_ms, build.p50_ms, build.p95_ms,
      build.max_ms, spool.request_count, spool.total_bytes, spool.request_ms, spool.p50_ms,
      spool.p95_ms, spool.max_ms, wait.request_ms, wait.p95_ms, spool_budget_.pair_bytes,
      pipe_ ? pipe_->spool_peak.load() : 0, presign.request_count, presign.total_bytes,
      presign.request_ms, presign.p50_ms, presign.p95_ms, presign.max_ms);
  const std::string put_part = fmt::format(
      "chunk_put_requests={} chunk_put_bytes={} chunk_put_request_ms={} chunk_put_p50_ms={} "
      "chunk_put_p95_ms={} chunk_put_max_ms={} chunk_put_slowest_bytes={} chunk_upload_ms={} "
      "manifest_upload_ms={} publish_ms={} concurrency={} concurrency_hwm={} "
      "buffer_budget_bytes={} buffer_hwm_bytes={} http1_only={} one_pass=true total_ms={}",
      put.request_count, put.total_bytes, put.request_ms, put.p50_ms, put.p95_ms, put.max_ms,
      put.slowest_bytes, chunk_upload_ms_, publish_times_.manifest_upload_ms,
      publish_times_.publish_ms, concurrency_, pipe_ ? pipe_->running_peak.load() : 0,
      buffer_budget_.pair_bytes, buffer_peak_->load(), http1_only_,
      ms_since_shuttle_sender(run_start_));
  EP_LOG_INFO(kShuttleLogTarget, "{} {} {}", first_part, pack_part, put_part);
}

// Ends a run that has nothing to publish. It refreshes the cached manifest, logs, and returns
// published=false, which tells the caller that no new version exists and that there is nothing to
// record.
asio::awaitable<Result<ShuttleSendOutcome>> SendRun::unchanged(const CasManifest& manifest,
                                                               std::string fingerprint,
                                                               std::uint64_t chunks) {
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] manifest unchanged pair={} ep={} fingerprint={} - skip publish",
              p_.pair_id, p_.endpoint_id, fingerprint.substr(0, 12));
  if (auto json = serialize_cas_manifest(manifest); json) {
    auto save = [this, &json] {
      return p_.index->cache_manifest(p_.pair_id, p_.endpoint_id, kPublishedRole, *json);
    };
    // The cache only speeds up the next plan, so a failed save is logged and the run still
    // succeeds.
    if (auto saved = co_await p_.pool->run(std::move(save)); !saved) {
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] manifest cache save failed: {}",
                  saved.error().to_string());
    }
  }
  // The budget and concurrency are worked out here only to be logged; no upload uses them.
  const ShuttleByteBudget budget = new_buffer_budget(env_);
  const std::uint32_t concurrency = shuttle_upload_concurrency(env_, budget.pair_bytes);
  log_short_metrics(manifest.files.size(), chunks, manifest.packs.size(), concurrency,
                    budget.pair_bytes);
  ShuttleSendOutcome out;
  out.fingerprint = std::move(fingerprint);
  out.version = version_;
  out.files = manifest.files.size();
  out.skipped = chunks;
  out.published = false;
  co_return out;
}

// Drives the run: plan, early exit if unchanged, then the data plane. An error during planning can
// return directly because no task has been started yet; from data_plane on, failures must pass
// through stop_everything.
asio::awaitable<Result<ShuttleSendOutcome>> SendRun::run() {
  ex_ = co_await asio::this_coro::executor;
  http1_only_ = sync_http1_only(env_);
  EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] sender start pair={} ep={} v={} root={}", p_.pair_id,
              p_.endpoint_id, version_, p_.source_root.string());
  const auto manifest_start = Clock::now();
  auto planned = co_await plan();
  if (!planned) co_return std::move(planned).error();
  PlanState state = std::move(*planned);

  // The list is taken from the first plan and kept even if the source is planned again below,
  // because the row numbers have already been announced.
  planned_ = planned_files(state.plan.to_chunk);
  activity_.announce_send_plan(planned_);
  manifest_ms_ = ms_since_shuttle_sender(manifest_start);

  if (state.plan.to_chunk.empty()) {
    // The plan carries the base's packs whole; slices of files that are gone must go first, or
    // a deleted small file would fail every later run's validation.
    normalize_cas_manifest(state.plan.manifest);
    if (auto valid = validate_cas_manifest(state.plan.manifest); !valid) {
      co_return std::move(valid).error().wrap("validate source manifest");
    }
    const std::uint64_t chunks = chunk_refs(state.plan.manifest);
    std::string fingerprint = cas_manifest_fingerprint(state.plan.manifest);
    auto read_stored = [this] {
      return p_.index->published_fingerprint(p_.pair_id, p_.endpoint_id);
    };
    auto stored = co_await p_.pool->run(std::move(read_stored));
    if (!stored) co_return std::move(stored).error();
    // All three must hold to skip publishing. A publication past its time to live is sent again
    // even when the fingerprint is identical, and a source never published has no stored
    // fingerprint to match.
    if (*stored && **stored == fingerprint && state.fresh) {
      auto done = unchanged(state.plan.manifest, std::move(fingerprint), chunks);
      co_return co_await std::move(done);
    }
  }

  // Every published generation under a payload prefix lists and uploads its chunks afresh.
  if (p_.payload_prefix && state.from_base) {
    auto again = co_await plan_on_pool(*p_.pool, p_.source_root, p_.endpoint_id, version_, nullptr,
                                       p_.reader);
    if (!again) co_return std::move(again).error();
    // The files announced stay the ones the live view lists: its rows, their sizes and the
    // planned bytes that cap the progress all come from that one list.
    state.plan = std::move(*again);
  }
  // Measured a second time so that the figure includes the index reads and a possible second plan.
  manifest_ms_ = ms_since_shuttle_sender(manifest_start);

  auto result = co_await data_plane(std::move(state.plan));
  // The tasks hold pointers to this object's samples and budgets, so they must have ended before
  // the caller destroys it. A successful data plane has already joined them itself.
  if (!result) co_await stop_everything();
  co_return result;
}

// Stores the handle under the number the task was built with. If the next number is 7, the task
// reports as 7, is kept under 7, and the counter moves to 8.
void SendRun::start_task(asio::awaitable<void> task) {
  const std::uint64_t id = next_task_++;
  in_flight_.emplace(id, spawn_task(ex_, std::move(task), "shuttle upload"));
  if (!first_put_ms_) first_put_ms_ = ms_since_shuttle_sender(plane_start_);
}

// Decides what becomes of one chunk: skipped, added to the open pack, or queued to go up alone.
// The sets in memory are asked before the index, which needs a trip to the pool. For a chunk that
// does not go up alone, the reservation ends with the job.
asio::awaitable<Result<void>> SendRun::classify(ChunkJob job,
                                                std::vector<ChunkUploadJob>& standalone,
                                                std::vector<BufferReservation>& held) {
  // A repeat is skipped even while its first copy is still uploading. That is enough because a
  // failed upload ends the run before anything is published.
  if (!seen_.insert(job.chunk_id).second) {
    skipped_ = sat_add(skipped_, 1);
    co_return ok();
  }
  if (p_.micro_packs_allowed && packed_.contains(job.chunk_id)) {
    skipped_ = sat_add(skipped_, 1);
    co_return ok();
  }
  auto check = [this, &job] { return p_.index->is_chunk_known(p_.index_scope(), job.chunk_id); };
  auto known = co_await p_.pool->run(std::move(check));
  if (!known) {
    co_return std::move(known).error().wrap("check uploaded chunk " + job.chunk_id.substr(0, 12));
  }
  if (*known) {
    skipped_ = sat_add(skipped_, 1);
    co_return ok();
  }
  if (job.micro_pack_eligible) {
    // A packed chunk gives its buffer bytes back at once: the pack's spool budget holds it now.
    const std::uint64_t sealed = sat_add(job.payload.size(), kSealOverhead);
    // Closes the pack before the chunk that would overfill it. With 16,000,000 bytes in the pack
    // and a chunk of 1,000,000, the sum is above 16,777,216, so the old pack closes and a new one
    // starts at 1,000,000. The size was taken before the payload is moved out below.
    if (!open_.entries.empty() && sat_add(open_.sealed_total, sealed) > kPackTarget) {
      close_open_pack();
    }
    open_.entries.push_back(MicroPackEntry{std::move(job.chunk_id), std::move(job.payload)});
    open_.sealed_total = sat_add(open_.sealed_total, sealed);
    if (open_.sealed_total >= kPackTarget) close_open_pack();
    co_return ok();
  }
  standalone.push_back(
      ChunkUploadJob{std::move(job.path), std::move(job.chunk_id), std::move(job.payload), {}});
  // Grows in step with the standalone list, so that entry i of each belongs to the same chunk. The
  // reservation travels on to the upload task, which keeps the bytes counted against the buffer
  // budget.
  held.push_back(std::move(job.reservation));
  co_return ok();
}

// Sets the open pack aside and starts an empty one. Calling it with nothing in the pack does
// nothing, so the end of the run can call it without a check and never produces an empty pack.
void SendRun::close_open_pack() {
  if (open_.entries.empty()) return;
  closed_packs_.push_back(std::move(open_.entries));
  open_ = OpenPack{};
}

// Starts one task for each closed pack. Packs need the spool directory, which exists only when
// micro-packs are allowed, so a pack without one is an internal error.
Result<void> SendRun::dispatch_closed_packs() {
  for (auto& entries : closed_packs_) {
    if (!spool_dir_) return Error(Errc::kInternal, "micro-pack spool was not initialized");
    auto task = pack_upload_task(pipe_, next_task_, std::move(entries));
    start_task(std::move(task));
  }
  closed_packs_.clear();
  return ok();
}

// Applies one finished upload to the run's state. Only the run's coroutine calls it, so the
// counters and maps need no lock. The entry is removed first, so a failed task is not waited for
// again by number; its error then ends the run.
Result<void> SendRun::fold(UploadReport report) {
  in_flight_.erase(report.task);
  if (report.chunk) {
    auto& result = *report.chunk;
    if (!result) return std::move(result).error();
    if (result->outcome == ChunkUploadOutcome::kUploaded) {
      uploaded_ = sat_add(uploaded_, 1);
      bytes_ = sat_add(bytes_, result->payload_size);
      EP_LOG_DEBUG(kShuttleLogTarget, "[Shuttle] uploaded chunk {} ({} bytes)", result->chunk_id,
                   result->payload_size);
    } else {
      // A chunk task can also succeed without having uploaded anything, and then it counts as
      // skipped and adds no bytes.
      skipped_ = sat_add(skipped_, 1);
    }
  } else if (report.pack) {
    auto& result = *report.pack;
    if (!result) return std::move(result).error();
    // Two tasks must not finish the same pack, since the later one would replace the first one's
    // entry and the counters would count its chunks twice.
    if (new_packs_.contains(result->pack_id)) {
      return Error(Errc::kInternal,
                   fmt::format("duplicate completed micro-pack {}", result->pack_id));
    }
    new_packs_.emplace(result->pack_id, std::move(result->pack));
    // Chunks and packs are counted apart: a pack of 40 entries adds 40 to uploaded and 1 to packs
    // uploaded.
    uploaded_ = sat_add(uploaded_, result->entry_count);
    bytes_ = sat_add(bytes_, result->stored_bytes);
    packs_uploaded_ = sat_add(packs_uploaded_, 1);
  }
  // What is sent is counted in payload bytes, which need not match the source sizes, so the figure
  // is capped. With 1,000 bytes planned and 1,040 sent, the view shows 1,000.
  activity_.report_send_progress(std::min(bytes_, planned_bytes_));
  return ok();
}

// Waits for at least one job, then gathers more up to the batch limit. An empty optional means the
// chunker's channel is closed and used up. Reports are folded during both waits, because the
// report channel is bounded and upload tasks would otherwise stall while this coroutine waits for
// jobs.
asio::awaitable<Result<std::optional<std::vector<ChunkJob>>>> SendRun::next_batch_or_completion() {
  const auto wait_start = Clock::now();
  std::vector<ChunkJob> items;
  while (items.empty()) {
    auto job_wait = jobs_->async_receive(asio::as_tuple(asio::use_awaitable));
    auto report_wait = pipe_->reports->async_receive(asio::as_tuple(asio::use_awaitable));
    auto won = co_await select(std::move(job_wait), std::move(report_wait));
    if (won.index() == 1) {
      auto& [ec, report] = std::get<1>(won);
      if (ec) co_return Error(Errc::kInternal, "upload reports closed");
      if (auto r = fold(std::move(report)); !r) co_return std::move(r).error();
      continue;
    }
    auto& [ec, job] = std::get<0>(won);
    // A closed channel is the normal end of the source and not an error. If the chunker stopped
    // because it failed, that comes out when data_plane joins it.
    if (ec) co_return std::optional<std::vector<ChunkJob>>();
    items.push_back(std::move(job));
  }
  chunk_queue_wait_ms_ = sat_add(chunk_queue_wait_ms_, ms_since_shuttle_sender(wait_start));
  const auto collect_start = Clock::now();
  bool collecting = true;
  // With a limit of 1 this loop is never entered, and the first job goes out at once.
  while (collecting && items.size() < batch_limit_) {
    // Jobs already queued are taken without setting a timer.
    if (auto more = jobs_->try_receive()) {
      items.push_back(std::move(*more));
      continue;
    }
    // The window runs from the start of this wait; uploads that finish within it are folded
    // without starting it again.
    asio::steady_timer window(ex_, kBatchIdle);
    // Leaving this loop with a job starts a new window for the next one. Jobs arriving at 0, 200
    // and 400 ms share a batch, while one arriving at 700 ms comes after the window that ended at
    // 650 and starts another.
    for (;;) {
      auto wait = window.async_wait(asio::as_tuple(asio::use_awaitable));
      auto next = jobs_->async_receive(asio::as_tuple(asio::use_awaitable));
      auto report_wait = pipe_->reports->async_receive(asio::as_tuple(asio::use_awaitable));
      auto won = co_await select(std::move(wait), std::move(next), std::move(report_wait));
      if (won.index() == 2) {
        auto& [ec, report] = std::get<2>(won);
        if (ec) co_return Error(Errc::kInternal, "upload reports closed");
        if (auto r = fold(std::move(report)); !r) co_return std::move(r).error();
        continue;
      }
      if (won.index() == 0) {
        collecting = false;
        break;
      }
      auto& [ec, item] = std::get<1>(won);
      // What has been gathered is still returned; the next call finds the channel closed and
      // reports the end.
      if (ec) {  // closed and empty
        collecting = false;
        break;
      }
      items.push_back(std::move(item));
      break;
    }
  }
  coalesce_ms_ = sat_add(coalesce_ms_, ms_since_shuttle_sender(collect_start));
  co_return std::optional<std::vector<ChunkJob>>(std::move(items));
}

asio::awaitable<Result<std::map<std::string, std::string>>> SendRun::next_presign_or_completion(
    std::vector<std::string> ids) {
  auto op = batch_presign_task(pipe_, std::move(ids), ++presign_count_);
  // Kept in a member and not a local so that stop_everything can reach the request if a failed
  // upload ends the run during the wait.
  presign_ = spawn_task(ex_, std::move(op), "chunk batch presign");
  for (;;) {
    // Waits only for the end of the task and leaves its result in the handle. A report can
    // therefore win the race again and again without the answer being lost; the join below picks
    // it up.
    auto answered = presign_.async_wait_finished(asio::as_tuple(asio::use_awaitable));
    auto report_wait = pipe_->reports->async_receive(asio::as_tuple(asio::use_awaitable));
    auto won = co_await select(std::move(answered), std::move(report_wait));
    if (won.index() == 0) break;
    auto& [ec, report] = std::get<1>(won);
    if (ec) co_return Error(Errc::kInternal, "upload reports closed");
    // A failed upload ends the run here; stop_everything then stops the presign.
    if (auto r = fold(std::move(report)); !r) co_return std::move(r).error();
  }
  Result<BatchPresign> answer = co_await presign_.join();
  // Clears the handle so that stop_everything does not join a finished request a second time.
  presign_ = TaskHandle<BatchPresign>();
  if (!answer) co_return std::move(answer).error();
  presign_stats_.merge_presign_stats(std::move(answer->stats));
  co_return std::move(answer->urls);
}

// Waits for the uploads still running once no new ones will be started. It relies on each task
// sending one report with its own number, as that alone empties the map.
asio::awaitable<Result<void>> SendRun::drain() {
  while (!in_flight_.empty()) {
    auto [ec, report] = co_await pipe_->reports->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(Errc::kInternal, "upload reports closed");
    if (auto r = fold(std::move(report)); !r) co_return r;
  }
  co_return ok();
}

// Stops whatever has been started, from any stage of the data plane, which is why each part is
// checked first. Waiters are woken by closing what they wait on, and then the tasks are aborted
// and joined. Join results are dropped because the run already has its error.
asio::awaitable<void> SendRun::stop_everything() {
  // The chunker may wait for channel room or for budget bytes: both end now.
  if (jobs_) jobs_->close();
  if (buffer_budget_.pair_semaphore) buffer_budget_.pair_semaphore->close();
  if (pipe_) pipe_->reports->close();
  presign_.abort();
  // All tasks are aborted before the first is joined, so they wind down together and not one after
  // another.
  for (auto& [id, task] : in_flight_) task.abort();
  if (presign_.valid()) {
    auto done = co_await presign_.join();
    (void)done;
  }
  for (auto& [id, task] : in_flight_) {
    auto done = co_await task.join();
    (void)done;
  }
  in_flight_.clear();
  // Closed after the uploads have ended, since pack tasks send their presign requests through it.
  if (presign_requests_) presign_requests_->close();
  if (batcher_.valid()) {
    batcher_.abort();
    auto done = co_await batcher_.join();
    (void)done;
  }
  // The chunker is joined without an abort: it works on a pool thread and ends by itself once the
  // job channel and the budget semaphore are closed.
  if (chunker_.valid()) {
    auto done = co_await chunker_.join();
    (void)done;
  }
}

// Sets up budgets, batcher, chunker and pipeline, moves jobs to uploads until the source is used
// up, then drains, completes the manifest and publishes it. Any early return leaves tasks running,
// which run() then stops.
asio::awaitable<Result<ShuttleSendOutcome>> SendRun::data_plane(ShuttleEntries plan) {
  // Carried files plus files to chunk. With 10 carried files holding 30 chunk references and 2
  // files to read, files starts at 12 and skipped at 30. These reads must come before the manifest
  // is moved to the chunker.
  files_ = sat_add(plan.manifest.files.size(), plan.to_chunk.size());
  skipped_ = chunk_refs(plan.manifest);
  for (const auto& f : planned_) planned_bytes_ = sat_add(planned_bytes_, f.size);
  if (p_.micro_packs_allowed) {
    for (const auto& [id, pack] : plan.manifest.packs) {
      for (const auto& [chunk, slice] : pack.chunks) packed_.insert(chunk);
    }
  }

  buffer_budget_ = new_buffer_budget(env_);
  concurrency_ = shuttle_upload_concurrency(env_, buffer_budget_.pair_bytes);
  {
    PresignBatcher batcher =
        spawn_presign_batcher(ex_, *p_.api, p_.pair_id, p_.payload_prefix, pack_presign_samples_,
                              2 * static_cast<std::size_t>(concurrency_));
    presign_requests_ = std::move(batcher.requests);
    batcher_ = std::move(batcher.task);
  }
  spool_budget_ = new_pack_spool_budget(env_);
  if (p_.micro_packs_allowed) {
    auto dir = prepare_spool_run_dir(p_.config_dir, std::chrono::system_clock::now());
    if (!dir) co_return std::move(dir).error();
    spool_dir_.emplace(std::move(*dir));
  }
  auto limiter = config::shuttle_rate_limiter(p_.bandwidth_limit);
  const auto ceiling = config::global_bandwidth_budget();
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] data plane role=sender pair={} concurrency={} buffer_budget_bytes={} "
              "agent_buffer_budget_bytes={} pack_spool_budget_bytes={} "
              "agent_pack_spool_budget_bytes={} buffer_scope=pair+agent "
              "pair_bandwidth_limit_bytes_per_sec={} machine_ceiling_bytes_per_sec={} "
              "http1_only={}",
              p_.pair_id, concurrency_, buffer_budget_.pair_bytes, buffer_budget_.agent_bytes,
              spool_budget_.pair_bytes, spool_budget_.agent_bytes, p_.bandwidth_limit.value_or(0),
              whole_bytes_per_sec(ceiling), http1_only_);

  // Bounds how far the chunker can run ahead. With a concurrency of 8 there is room for 16 jobs,
  // and the chunker waits when they are not taken.
  const std::size_t channel_room = 2 * static_cast<std::size_t>(concurrency_);
  jobs_ = std::make_shared<Channel<ChunkJob>>(channel_room);
  {
    auto inputs = std::make_shared<SourceScanInputs>();
    inputs->files = plan.to_chunk;
    // The chunker owns the manifest from here on and hands back the completed one in its result,
    // so the plan's copy must not be read again.
    inputs->manifest = std::move(plan.manifest);
    inputs->buffer_budget = buffer_budget_;
    inputs->buffer_high_water = buffer_peak_;
    inputs->jobs = jobs_;
    inputs->params = p_.chunking;
    inputs->compression_allowed = p_.compressed_chunks_allowed;
    inputs->micro_packs_allowed = p_.micro_packs_allowed;
    auto chunker = chunker_task(p_.pool, std::move(inputs));
    chunker_ = spawn_task(ex_, std::move(chunker), "one-pass chunker");
  }

  pipe_ = std::make_shared<Pipeline>();
  pipe_->upload.http = p_.object_http;
  pipe_->upload.pool = p_.pool;
  pipe_->upload.api = p_.api;
  pipe_->upload.index = p_.index;
  pipe_->upload.pair_id = p_.pair_id;
  pipe_->upload.payload_prefix = p_.payload_prefix;
  pipe_->upload.pair_key = p_.pair_key;
  // Points to a member of this run, as do the other samples and the spool budget below. This is
  // what makes joining every task before the run is destroyed a must.
  pipe_->upload.put_samples = &put_samples_;
  pipe_->pack.upload = &pipe_->upload;
  if (spool_dir_) pipe_->pack.run_dir = spool_dir_->path();
  pipe_->pack.spool_pair_bytes = spool_budget_.pair_bytes;
  pipe_->pack.presign = presign_requests_;
  pipe_->pack.build_samples = &build_samples_;
  pipe_->pack.spool_samples = &spool_samples_;
  pipe_->pack.spool_budget = &spool_budget_;
  pipe_->pack.spool_wait_samples = &spool_wait_samples_;
  pipe_->pack.spool_high_water = &pipe_->spool_peak;
  pipe_->permits = std::make_unique<Semaphore>(concurrency_);
  pipe_->limiter = std::move(limiter);
  // The callbacks are stored inside the pipeline, so capturing the shared pointer would make the
  // pipeline own itself and never be freed.
  Pipeline* pipe = pipe_.get();  // the tasks keep the pipeline alive while they run
  pipe_->pack.upload_slot = [pipe] { return take_pack_upload_slot(*pipe); };
  pipe_->pack.throttle = [pipe](std::uint64_t bytes, Clock::time_point started) {
    return pace(*pipe, bytes, started);
  };
  // Room for every report of the tasks a run can have going at once is not needed: a task
  // whose report does not fit waits, and the run keeps receiving while it waits for work.
  pipe_->reports = std::make_shared<Channel<UploadReport>>(channel_room + 16);
  // Must be set before the first task starts, because start_task measures the first upload from
  // it.
  plane_start_ = Clock::now();

  batch_limit_ = chunk_batch_limit(concurrency_);
  while (true) {
    auto batch = co_await next_batch_or_completion();
    if (!batch) co_return std::move(batch).error();
    if (!*batch) break;
    std::vector<ChunkUploadJob> standalone;
    std::vector<BufferReservation> held;
    // Chunks are classified one after another, in the order received, so a repeat within the batch
    // is caught by the set of seen ids.
    for (auto& job : **batch) {
      auto classified = classify(std::move(job), standalone, held);
      if (auto r = co_await std::move(classified); !r) co_return std::move(r).error();
    }
    // A batch whose chunks were all skipped or packed needs no URLs and sends no presign request.
    if (!standalone.empty()) {
      std::vector<std::string> ids;
      ids.reserve(standalone.size());
      for (const auto& s : standalone) ids.push_back(s.chunk_id);
      const auto presign_start = Clock::now();
      auto urls = co_await next_presign_or_completion(std::move(ids));
      presign_wait_ms_ = sat_add(presign_wait_ms_, ms_since_shuttle_sender(presign_start));
      if (!urls) co_return std::move(urls).error();
      for (std::size_t i = 0; i < standalone.size(); ++i) {
        auto found = urls->find(standalone[i].chunk_id);
        // An id missing from the answer keeps its default url, and its task is started all the
        // same.
        if (found != urls->end()) standalone[i].url = found->second;
        auto task =
            chunk_upload_task(pipe_, next_task_, std::move(standalone[i]), std::move(held[i]));
        start_task(std::move(task));
      }
      // Takes the reports that are ready without waiting, which makes room in the channel and
      // brings out a failure before the next batch is begun.
      while (auto report = pipe_->reports->try_receive()) {
        if (auto r = fold(std::move(*report)); !r) co_return std::move(r).error();
      }
    }
    if (auto r = dispatch_closed_packs(); !r) co_return std::move(r).error();
  }
  // The last pack is seldom full, so it must be closed by hand here or its chunks would never be
  // uploaded.
  close_open_pack();
  if (auto r = dispatch_closed_packs(); !r) co_return std::move(r).error();
  schedule_ms_ = ms_since_shuttle_sender(plane_start_);
  // Comes before the request channel is closed, because pack tasks still running may yet have to
  // ask the batcher for a URL.
  if (auto r = co_await drain(); !r) co_return std::move(r).error();

  presign_requests_->close();
  if (auto b = co_await batcher_.join(); !b) {
    co_return Error(Errc::kInternal,
                    fmt::format("micro-pack presign batcher panicked: {}", b.error().to_string()));
  }
  // An error while reading the source is returned here, after the uploads already started have
  // finished; nothing has been published by then.
  auto scanned = co_await chunker_.join();
  if (!scanned) co_return std::move(scanned).error();
  SourceScanResult scan = std::move(*scanned);

  CasManifest& manifest = scan.manifest;
  // The new packs have to be in the manifest before it is normalized, validated and given its
  // fingerprint.
  for (auto& [id, pack] : new_packs_) manifest.packs[id] = std::move(pack);
  normalize_cas_manifest(manifest);
  chunk_upload_ms_ = ms_since_shuttle_sender(plane_start_);
  if (auto valid = validate_cas_manifest(manifest); !valid) {
    co_return std::move(valid).error().wrap("validate source manifest");
  }
  const std::uint64_t chunks = chunk_refs(manifest);
  std::string fingerprint = cas_manifest_fingerprint(manifest);
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] manifest built: {} entries, {} chunks (unique={}, packs={})", files_,
              chunks, referenced_chunk_ids(manifest).size(), manifest.packs.size());
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] chunks done: uploaded={} packs={} skipped={} (total_chunks={})", uploaded_,
              packs_uploaded_, skipped_, chunks);

  // Published only after every upload has ended well, so a receiver that sees this version does
  // not look for chunks still on their way.
  auto published = co_await publish_manifest(manifest, pipe_->upload, p_.endpoint_id, version_);
  if (!published) co_return std::move(published).error();
  publish_times_ = *published;
  // Follows publishing because the version published before may name chunks that the new manifest
  // no longer uses. Under a payload prefix no collection is done.
  if (!p_.payload_prefix) {
    co_await collect_garbage(manifest, pipe_->upload, p_.endpoint_id);
  }

  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] sender complete pair={} v={} files={} uploaded={} skipped={}", p_.pair_id,
              version_, files_, uploaded_, skipped_);
  log_full_metrics(chunks, manifest.packs.size(), scan);
  activity_.mark_send_files(planned_, sync::SyncFileState::kCompleted);
  // Sends the planned total past the throttle. Skipped chunks add nothing to the bytes sent, so a
  // run that planned 1,000,000 and sent 200,000 would otherwise end its progress at 200,000.
  activity_.report_send_progress_now(planned_bytes_);
  ShuttleSendOutcome out;
  out.fingerprint = std::move(fingerprint);
  out.version = version_;
  out.files = files_;
  out.uploaded = uploaded_;
  out.skipped = skipped_;
  out.bytes = bytes_;
  out.published = true;
  co_return out;
}

}  // namespace

// The entry point. The parameters are held by reference until the outcome is returned, so the
// caller must keep them alive while it awaits. Without an environment lookup of its own, the run
// uses the process environment.
asio::awaitable<Result<ShuttleSendOutcome>> run_shuttle_sender(const ShuttleSendParams& params,
                                                               std::uint64_t version) {
  config::EnvLookup env = params.env ? params.env : config::process_env();
  // Lives in this coroutine's frame through the whole await, so the run's members stay at one
  // address for the tasks that point to them.
  auto run = std::make_unique<SendRun>(params, version, std::move(env));
  auto task = run->run();
  auto outcome = co_await std::move(task);
  co_return outcome;
}

}  // namespace tarnbeck::shuttle
