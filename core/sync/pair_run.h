// OVERVIEW: one run of one sync pair, as the engine loop (sync_engine.h) starts it for every job
// of a batch: take the job's locks, reserve a manifest version when this endpoint publishes a
// shuttle pair, name and announce the run, check the pair's task authorisation, then go by the
// pair's method: a direct pair through the installed direct run, a shuttle pair through the
// shuttle start here (identities, pair key, source probe, mount guard, the shuttle sender, and
// the record of what it published). The method "r2" is retired and always fails.
//
// run_sync_pair is a coroutine on the agent's runtime; one call per job. The context is shared
// read-only by every run of the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/semaphore.h"
#include "core/base/clock.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/config/locations.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/engine/failure_class.h"
#include "core/sync/engine/sync_pair.h"
#include "core/tasks/epk_gate.h"
#include "platform/mount_table.h"

namespace tarnbeck::sync {

inline constexpr std::string_view kRetiredMethodText =
    "[sync_method_retired] this sync pair uses the retired 'r2' relay mode; recreate it as "
    "'shuttle' (push) or 'p2p'";
inline constexpr std::string_view kNoDirectRunText =
    "direct sync is not available on this agent: no direct pair run is installed";

// One pair's run as the engine built it from a batch.
struct SyncJob {
  SyncPairConfig pair;  // a copy; later list changes never reach a started run
  std::string trigger;  // the trigger name the run carries into its logs and report
  // The pair's locks in key order; the run holds all of them until it returns.
  std::vector<std::shared_ptr<Semaphore>> locks;
  bool link_first = false;  // the last failure was a connectivity one: link the peer first
};

struct PairRunResult {
  SyncJob job;
  std::string activity_id;  // names the run in its activity events
  std::string run_id;       // sent with the run report
  WallTime started_at;      // when the run held its locks
  SyncRunResult result;     // the text that ended the run, or its outcome
};

// What the engine hands the direct run of a pair.
struct DirectRunCall {
  SyncPairConfig pair;
  bool link_first = false;
  std::string activity_id;
  std::shared_ptr<SyncActivityReporter> activity;  // may be null: nothing reported
  // The engine's mount test; the direct run records and checks the root's mount state with it.
  // Endpoint id and locations name the chunk index of the shuttle's own guard.
  std::function<platform::MountState(const std::filesystem::path&)> mount_test;
  std::string endpoint_id;
  config::LocationContext locations;
};
using DirectRunFn = std::function<boost::asio::awaitable<SyncRunResult>(DirectRunCall)>;

// The engine's parts that pair runs read; the daemon installs them before the engine starts.
struct PairRunContext {
  std::string endpoint_id;                     // empty until configured
  std::optional<crypto::Key32> x25519_secret;  // this endpoint's static agreement secret
  std::optional<cloud::ApiClient> api;
  std::shared_ptr<const tasks::EpkGateState> gate;  // null: every run fails closed
  std::shared_ptr<SyncActivityReporter> activity;   // null: no activity events
  std::shared_ptr<cloud::HttpClient> object_http;   // presigned object-store requests
  std::shared_ptr<BlockingPool> pool;  // file and chunk index work; required by shuttle pairs
  config::LocationContext locations = config::LocationContext::from_process();
  std::filesystem::path config_dir;  // holds the shuttle's pack spool
  config::EnvLookup env;             // the process environment when empty
  std::function<platform::MountState(const std::filesystem::path&)> mount_test =
      platform::mount_state_of;
  DirectRunFn direct_run;  // empty: direct pairs fail with kNoDirectRunText
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
};

// Runs |job| to its end; never throws for a failure of the run (it becomes the result's text).
boost::asio::awaitable<PairRunResult> run_sync_pair(std::shared_ptr<const PairRunContext> ctx,
                                                    SyncJob job);

// None for a pair this endpoint does not publish (not "shuttle", or another source); else
// max(now in Unix ms, last published + 1). Errors as texts: the with_endpoint_id and
// source_endpoint_id refusals, the chunk index's. The index is opened and read on |ctx.pool|.
boost::asio::awaitable<std::variant<std::optional<std::uint64_t>, std::string>>
reserve_shuttle_manifest_version(const PairRunContext& ctx, SyncPairConfig pair);

bool peer_supports_micro_packs(const std::vector<std::string>& capabilities);
bool peer_supports_zstd_chunks(const std::vector<std::string>& capabilities);
bool peer_supports_generation_payloads(const std::vector<std::string>& capabilities);

}  // namespace tarnbeck::sync
