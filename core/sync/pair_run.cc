/*
 * Carries one sync job from waiting for its locks to a finished PairRunResult. run_sync_pair
 * reserves a manifest version where the shuttle method needs one, names and announces the run, and
 * then lets run_pair_method check authorisation and choose between the shuttle sender and the
 * direct run. The version must be reserved first because the activity id contains it. Failures
 * travel as text in the result, while an outcome, even a default one, means success. Work on the
 * chunk index is sent to the blocking pool, so the coroutine does not block its own thread on it.
 */
#include "core/sync/pair_run.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "core/base/async/blocking_job.h"
#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/crypto/key_agreement.h"
#include "core/sync/direct/peer_link.h"
#include "core/sync/engine/task_auth.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/send_params.h"
#include "core/sync/shuttle/shuttle_sender.h"
#include "core/sync/shuttle/source_root_guard.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sync {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPairRunLog = "tarnbeck::sync::engine";
// Both the reservation and start_shuttle_sync return these texts. In a run started by
// run_sync_pair the reservation meets the condition first, so the sender path is not reached.
constexpr std::string_view kNoEndpointIdText =
    "shuttle sync requires SyncEngine::with_endpoint_id(...) — not configured";
constexpr std::string_view kNoSourceEndpointText =
    "shuttle sync requires pair.source_endpoint_id — not populated by daemon";

bool has_capability(const std::vector<std::string>& capabilities, std::string_view wanted) {
  for (const auto& c : capabilities) {
    if (c == wanted) return true;
  }
  return false;
}

std::uint64_t unix_millis_now(const PairRunContext& ctx) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, and casting -1 would yield
  // 18446744073709551615. Zero is used instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The chunk index's work (run_blocking_result below) runs on the blocking pool: opening it
// creates its folder and its file, and every statement may sit in SQLite's busy wait while
// another holder writes. A job that throws fails the step with "{what}: {text}".
asio::awaitable<Result<std::shared_ptr<shuttle::ChunkIndex>>> open_index(
    const PairRunContext& ctx) {
  // The job runs on a pool thread, so it holds copies of what it needs and no reference to the
  // context.
  auto open = [locations = ctx.locations,
               endpoint_id = ctx.endpoint_id]() -> Result<std::shared_ptr<shuttle::ChunkIndex>> {
    auto path = shuttle::chunk_index_path(locations, endpoint_id);
    if (!path) return std::move(path).error();
    return shuttle::ChunkIndex::open_chunk_index(*path);
  };
  co_return co_await run_blocking_result(*ctx.pool, std::move(open),
                                         "chunk index open task failed");
}

RunStarted run_started_of(const PairRunContext& ctx, const SyncPairConfig& pair) {
  RunStarted s;
  s.sync_pair_id = pair.id;
  s.method = run_method(pair);
  s.direction = run_direction(pair);
  // The role is target only when both ids are known and differ. If the pair names no source, or
  // this endpoint has no id, the run is announced as source.
  const bool other_source = pair.source_endpoint_id && !ctx.endpoint_id.empty() &&
                            *pair.source_endpoint_id != ctx.endpoint_id;
  s.local_role = other_source ? SyncLocalRole::kTarget : SyncLocalRole::kSource;
  s.source_endpoint_id = pair.source_endpoint_id;
  s.target_endpoint_id = pair.target_endpoint_id;
  // The share's id stands in for a missing name, so the announcement still identifies the share.
  s.source_share_name = pair.source_share_name ? *pair.source_share_name : pair.source_share_id;
  s.target_share_name = pair.target_share_name ? *pair.target_share_name : pair.target_share_id;
  s.target_endpoint_name = pair.target_endpoint_name;
  return s;
}

asio::awaitable<SyncRunResult> start_shuttle_sync(const PairRunContext& ctx,
                                                  const SyncPairConfig& pair,
                                                  const SyncRunReporter& reporter,
                                                  std::optional<std::uint64_t> version) {
  // Announced before the checks, so a run refused by one of them has already reported its scanning
  // phase. The checks on settings come before the path probe and the index, which need the
  // blocking pool.
  reporter.emit_phase(SyncRunPhase::kScanning, ctx.now());
  if (ctx.endpoint_id.empty()) co_return std::string(kNoEndpointIdText);
  if (!pair.source_endpoint_id) co_return std::string(kNoSourceEndpointText);
  // The target of a shuttle pair applies published manifests when signalled, never here.
  if (*pair.source_endpoint_id != ctx.endpoint_id) co_return SyncRunOutcome{};
  if (!ctx.x25519_secret) {
    co_return std::string(
        "shuttle sync requires SyncEngine::with_x25519_static(...) — not configured");
  }
  if (!pair.target_x25519_public_key) {
    co_return std::string("shuttle sync requires target_x25519_public_key from heartbeat");
  }
  // The pair id is the salt, so the same two endpoints get a different key for each pair they
  // share. Changing how the id is passed here would change the key, and the other side could no
  // longer derive the same one.
  const std::span<const std::uint8_t> salt_bytes(
      reinterpret_cast<const std::uint8_t*>(pair.id.data()), pair.id.size());
  const auto key = crypto::derive_shuttle_pair_key(*ctx.x25519_secret,
                                                   *pair.target_x25519_public_key, salt_bytes);
  if (!key) co_return std::string("failed to derive shuttle pair key from target public key");
  if (!ctx.api) co_return std::string("shuttle sync requires an api_client");
  if (!pair.source_local_path || pair.source_local_path->empty()) {
    co_return std::string("Source local path not resolved");
  }
  const fs::path root = *pair.source_local_path;
  std::string code = "source_unavailable";
  std::string label = "Source";
  auto probed = co_await probe_path_availability(ctx.pool, root, std::move(code), std::move(label));
  // The probe answers with a text when it failed; otherwise its facts are looked at below, with a
  // separate message for a missing path and for one that is not a directory.
  if (auto* text = std::get_if<std::string>(&probed)) co_return std::move(*text);
  const auto& availability = std::get<PathAvailability>(probed);
  if (!availability.exists) co_return fmt::format("Source path does not exist: {}", root.string());
  if (!availability.is_dir) {
    co_return fmt::format("Source path is not a directory: {}", root.string());
  }
  EP_LOG_INFO(kPairRunLog, "[SyncEngine] Starting shuttle sync for pair {} ({})", pair.id,
              root.string());

  auto opened = co_await open_index(ctx);
  if (!opened) co_return opened.error().to_string();
  // Jobs for the pool copy this shared pointer, so the index stays open for a job still running
  // even if this coroutine is already gone.
  std::shared_ptr<shuttle::ChunkIndex> index = *opened;

  // The mount guard reads nothing of the source: an unmounted volume never reaches the sender.
  auto test = [mount_test = ctx.mount_test, root] {
    return mount_test ? mount_test(root) : platform::MountState::kUndetermined;
  };
  // A test that fails on its worker tells nothing: the guard then neither refuses nor records.
  Result<platform::MountState> tested =
      co_await run_blocking_job(*ctx.pool, std::move(test), "", "source mount test");
  const platform::MountState now_state = tested ? *tested : platform::MountState::kUndetermined;
  auto guard = [index, pair_id = pair.id, endpoint_id = ctx.endpoint_id, root = root.string(),
                now_state]() -> Result<std::optional<std::string>> {
    return shuttle::guard_source_root(*index, pair_id, endpoint_id, root, now_state, "Source");
  };
  auto guarded =
      co_await run_blocking_result(*ctx.pool, std::move(guard), "source root guard task failed");
  // Three answers are possible: an error when the guard itself failed, a text when it refuses this
  // source root, and nothing when the run may go on. The first two end the run before the sender
  // sees the source.
  if (!guarded) co_return guarded.error().to_string();
  if (*guarded) co_return std::move(**guarded);
  // On the source endpoint reserve_shuttle_manifest_version yields a version or an error, so an
  // empty one means the caller did not reserve before starting.
  if (!version) {
    co_return std::string("shuttle sync source did not reserve a manifest version before starting");
  }

  shuttle::ShuttleSendParams params;
  params.pair_id = pair.id;
  params.endpoint_id = ctx.endpoint_id;
  params.source_root = root;
  if (pair.source_reader) {
    params.reader = std::make_shared<const platform::AccountAccess>(*pair.source_reader);
  }
  params.pair_key = *key;
  // api, object_http, index and pool are borrowed pointers. They stay valid because this frame
  // holds the index, its caller holds the context, and both wait until the sender is done.
  params.api = &*ctx.api;
  params.object_http = ctx.object_http.get();
  params.index = index.get();
  params.pool = ctx.pool.get();
  params.config_dir = ctx.config_dir;
  params.env = ctx.env;
  // Optional: when set, it also names the scope in the chunk index that is cleared below after a
  // failed or a published run.
  params.payload_prefix = shuttle::generation_scope_for(pair.target_sync_capabilities, pair.id,
                                                        ctx.endpoint_id, *version);
  params.run_id = reporter.activity_id();
  params.activity = ctx.activity;
  std::optional<std::uint64_t> mbps;
  if (pair.max_bandwidth_mbps) mbps = *pair.max_bandwidth_mbps;
  params.bandwidth_limit = shuttle::mbps_to_bytes_per_sec(mbps);
  params.micro_packs_allowed = peer_supports_micro_packs(pair.target_sync_capabilities);
  // Compression needs two capabilities. A target that announces "shuttle-zstd-chunks-v1" without
  // "shuttle-generation-payload-v1" gets uncompressed chunks.
  params.compressed_chunks_allowed =
      peer_supports_zstd_chunks(pair.target_sync_capabilities) &&
      peer_supports_generation_payloads(pair.target_sync_capabilities);

  reporter.emit_phase(SyncRunPhase::kTransferring, ctx.now());
  auto sent = co_await shuttle::run_shuttle_sender(params, *version);
  if (!sent) {
    if (params.payload_prefix) {
      auto clear = [index, scope = *params.payload_prefix] {
        return index->clear_pair_chunks(scope);
      };
      auto cleared = co_await run_blocking_result(*ctx.pool, std::move(clear),
                                                  "generation scope clear task failed");
      // A failed clear is only logged here, so that the run reports the sender's error, the actual
      // cause, and not the trouble of tidying up after it.
      if (!cleared) {
        EP_LOG_WARN(kPairRunLog, "[SyncEngine] failed to clear abandoned generation scope {}: {}",
                    *params.payload_prefix, cleared.error().to_string());
      }
    }
    co_return sent.error().to_string();
  }
  if (!sent->published) {
    EP_LOG_INFO(kPairRunLog,
                "[SyncEngine] Shuttle manifest unchanged for pair {}; no publish needed", pair.id);
    // An unchanged manifest is a success with nothing transferred; the record of the last
    // published manifest is left as it was.
    co_return SyncRunOutcome{};
  }
  auto record = [index, pair_id = pair.id, endpoint_id = ctx.endpoint_id, version = sent->version,
                 fingerprint = sent->fingerprint] {
    return index->record_published_manifest(pair_id, endpoint_id, version, fingerprint);
  };
  // Recorded only after the sender reports a publish, with the version and fingerprint it
  // returned. A failure here ends the run before the scope is cleared.
  auto recorded = co_await run_blocking_result(*ctx.pool, std::move(record),
                                               "published manifest record task failed");
  if (!recorded) co_return recorded.error().to_string();
  if (params.payload_prefix) {
    auto clear = [index, scope = *params.payload_prefix] {
      return index->clear_pair_chunks(scope);
    };
    auto cleared = co_await run_blocking_result(*ctx.pool, std::move(clear),
                                                "generation scope clear task failed");
    // Unlike after a failed send, a failed clear becomes the run's result here. The manifest is
    // published and recorded by then.
    if (!cleared) co_return cleared.error().to_string();
  }
  EP_LOG_INFO(kPairRunLog,
              "[SyncEngine] Shuttle send complete for pair {} — v{}, {} files, {} chunks uploaded "
              "({} skipped)",
              pair.id, sent->version, sent->files, sent->uploaded, sent->skipped);
  SyncRunOutcome outcome;
  outcome.bytes_transferred = sent->bytes;
  outcome.files_transferred = sent->files;
  co_return outcome;
}

}  // namespace

bool peer_supports_micro_packs(const std::vector<std::string>& capabilities) {
  // Capabilities are compared as whole strings, so a peer announcing only a later "-v2" does not
  // count as supporting this one.
  return has_capability(capabilities, "shuttle-micro-pack-v1");
}
bool peer_supports_zstd_chunks(const std::vector<std::string>& capabilities) {
  return has_capability(capabilities, "shuttle-zstd-chunks-v1");
}
bool peer_supports_generation_payloads(const std::vector<std::string>& capabilities) {
  return has_capability(capabilities, "shuttle-generation-payload-v1");
}

asio::awaitable<std::variant<std::optional<std::uint64_t>, std::string>>
reserve_shuttle_manifest_version(const PairRunContext& ctx, SyncPairConfig pair) {
  // Three answers: a text for a failure, an empty optional when no version is needed (another
  // method, or this endpoint is not the source), or the reserved number. A pair without any method
  // compares unequal and needs none. The pair is a copy, but the context is a reference the caller
  // must keep alive until this finishes.
  if (pair.sync_method != std::optional<std::string>("shuttle")) {
    co_return std::optional<std::uint64_t>();
  }
  if (ctx.endpoint_id.empty()) co_return std::string(kNoEndpointIdText);
  if (!pair.source_endpoint_id) co_return std::string(kNoSourceEndpointText);
  if (*pair.source_endpoint_id != ctx.endpoint_id) co_return std::optional<std::uint64_t>();
  auto index = co_await open_index(ctx);
  if (!index) co_return index.error().to_string();
  // The time is read here, when the job is built, and not on the pool thread, so a wait for a free
  // worker does not shift it.
  auto reserve = [index = *index, pair_id = pair.id, endpoint_id = ctx.endpoint_id,
                  now_ms = unix_millis_now(ctx)] {
    return index->chunk_index_helper(pair_id, endpoint_id, now_ms);
  };
  auto next =
      co_await run_blocking_result(*ctx.pool, std::move(reserve), "manifest version task failed");
  if (!next) co_return next.error().to_string();
  co_return std::optional<std::uint64_t>(*next);
}

namespace {

// The pair's method, after the run is named and announced.
asio::awaitable<SyncRunResult> run_pair_method(const PairRunContext& ctx, const SyncJob& job,
                                               const std::string& activity_id,
                                               const SyncRunReporter& reporter,
                                               std::optional<std::uint64_t> version) {
  const SyncPairConfig& pair = job.pair;
  // Authorisation comes before any look at the method, so a refused task gets the refusal text
  // whatever method it names. An empty answer lets the run go on.
  if (auto refused = co_await check_sync_task_auth(ctx.gate, pair)) co_return std::move(*refused);
  if (pair.sync_method == std::optional<std::string>("r2")) {
    co_return std::string(kRetiredMethodText);
  }
  if (pair.sync_method == std::optional<std::string>("shuttle")) {
    co_return co_await start_shuttle_sync(ctx, pair, reporter, version);
  }
  // Any method other than "r2" and "shuttle", and a pair with no method at all, ends up here.
  if (!ctx.direct_run) co_return std::string(kNoDirectRunText);
  DirectRunCall request;
  request.pair = pair;
  request.link_first = job.link_first;
  request.activity_id = activity_id;
  request.activity = ctx.activity;
  request.mount_test = ctx.mount_test;
  request.endpoint_id = ctx.endpoint_id;
  request.locations = ctx.locations;
  auto run = ctx.direct_run(std::move(request));
  // An Asio awaitable can be moved but not copied, hence the std::move. The request was handed
  // over by value, so the direct run has its own copy of the pair and the settings.
  co_return co_await std::move(run);
}

}  // namespace

asio::awaitable<PairRunResult> run_sync_pair(std::shared_ptr<const PairRunContext> ctx,
                                             SyncJob job) {
  // The permits stay in this vector until the coroutine ends, so the locks cover the reservation
  // as well as the run. They are taken one after another in the order of job.locks; jobs that
  // share several locks must list them in the same order, or two of them could wait for each
  // other.
  std::vector<Semaphore::Permit> held;
  for (const auto& lock : job.locks) {
    auto permit = co_await lock->acquire();
    if (permit) held.push_back(std::move(*permit));
  }
  PairRunResult out;
  // Read after the locks are held, so time spent queueing behind other jobs is not counted as part
  // of the run.
  out.started_at = ctx->now();
  auto reserved = co_await reserve_shuttle_manifest_version(*ctx, job.pair);
  // Null when the reservation returned a text. Otherwise it points into reserved, which must
  // therefore stay untouched until the run below has used it.
  const std::optional<std::uint64_t>* version =
      std::get_if<std::optional<std::uint64_t>>(&reserved);
  out.run_id = platform::random_uuid_v4();
  // Pair "p1" with version 7 gives "shuttle:p1:7". Runs without a version, including those whose
  // reservation failed, use their random run id.
  out.activity_id =
      version && *version ? fmt::format("shuttle:{}:{}", job.pair.id, **version) : out.run_id;
  const SyncRunReporter reporter(out.activity_id, ctx->activity);
  // Announced even when the reservation failed, so that failure also belongs to a run that was
  // seen to start.
  reporter.emit_run_started(run_started_of(*ctx, job.pair), out.started_at);

  if (auto* text = std::get_if<std::string>(&reserved)) {
    out.result = *text;
  } else {
    // A run that throws fails on its own: its text becomes the result, so the engine reports
    // it, closes its activity record and goes on with the other jobs. Only a cancellation (the
    // agent stopping) ends the run without a result.
    std::exception_ptr thrown;
    try {
      // In this branch reserved holds the optional, so the pointer is not null; the optional
      // itself may still be empty, as for a direct run.
      out.result = co_await run_pair_method(*ctx, job, out.activity_id, reporter, *version);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      Error error = error_from_exception(thrown);
      if (error.code == Errc::kCancelled) std::rethrow_exception(thrown);
      out.result = std::move(error.message);
    }
  }
  // Moved only now: the run worked on references into job, and moving it earlier would have
  // emptied the pair under it. The caller gets the job back with the result.
  out.job = std::move(job);
  co_return out;
}

}  // namespace tarnbeck::sync
