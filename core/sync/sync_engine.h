// OVERVIEW: the folder-sync engine: the agent's one consumer of the sync trigger queue. It
// gathers triggers into batches (a 25 ms window, 2.5 s when a batch starts with a manual
// trigger, at most 256 messages), merges the triggers of each pair (the higher trigger priority
// wins), turns every named pair into one job, runs up to N jobs at once through run_sync_pair
// (pair_run.h; N from TARNBECK_SYNC_PAIR_CONCURRENCY, 1 to 4, default 2), and after each run
// emits its final activity event, logs it (repeats suppressed), updates the per-pair retry
// bookkeeping, reports it to the cloud and, after a failure, arms a delayed retry that comes
// back through the queue as "connectivity_retry".
//
//   auto engine = SyncEngine::create_sync_engine(triggers, pairs);
//   (*engine)->with_endpoint_id(id).with_api_client(api).with_trigger_sender(triggers)...;
//   co_await run_sync_engine(*engine);   // returns once the trigger queue is closed
//
// Jobs of one batch that share a lock key (the same local share, or the same remote share) run
// one after the other; a pair runs at most once per batch, so its runs never overlap.
// The engine task alone owns the retry bookkeeping; the pair list is shared with the daemon
// behind its read-write lock and read only while a batch is taken in and its jobs are built.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async/semaphore.h"
#include "core/base/result.h"
#include "core/cloud/records/sync_report.h"
#include "core/config/env.h"
#include "core/sync/engine/failure_class.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/pair_run.h"

namespace tarnbeck::sync {

struct EngineLoop;

inline constexpr std::size_t kMaxBatchMessages = 256;
inline constexpr std::chrono::milliseconds kBatchWindow{25};
inline constexpr std::chrono::milliseconds kManualBatchWindow{2500};

// TARNBECK_SYNC_PAIR_CONCURRENCY: decimal with an optional leading '+', 1 to 4; else 2.
std::uint32_t pair_concurrency_from(const config::EnvLookup& env);

// "local:<source share>" and "remote:<target endpoint>:<target share>", sorted by bytes.
std::vector<std::string> resource_lock_keys(const SyncPairConfig& pair);

struct BacklogEntry {
  std::string pair_id;
  std::string trigger;
  bool operator==(const BacklogEntry&) const = default;
};

// One entry per named pair in order of first appearance, each with the highest-priority
// trigger name among its messages. A connectivity retry that is not the pair's current one is
// dropped (debug line).
std::vector<BacklogEntry> take_in_batch(const std::vector<SyncTrigger>& batch,
                                        const std::vector<SyncPairConfig>& pairs,
                                        const PairRetryState& retries);

// The cloud's record of one finished run ("+00:00" times); none when nothing is reported (a
// clean "file_changed" run that moved nothing).
std::optional<cloud::SyncRunReport> run_report_of(const PairRunResult& run, WallTime completed);

class SyncEngine {
 public:
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

  // Errors: "failed to build sync HTTP client".
  static Result<std::shared_ptr<SyncEngine>> create_sync_engine(
      std::shared_ptr<SyncTriggerQueue> triggers, std::shared_ptr<SyncPairList> pairs,
      config::EnvLookup env = {});

  // Builders, each replacing what it sets; call before run_sync_engine.
  SyncEngine& with_endpoint_id(std::string id);
  SyncEngine& with_api_client(cloud::ApiClient api);
  SyncEngine& with_trigger_sender(std::shared_ptr<SyncTriggerQueue> sender);
  SyncEngine& with_activity_reporter(std::shared_ptr<SyncActivityReporter> reporter);
  SyncEngine& with_x25519_static(crypto::Key32 secret);
  SyncEngine& with_handler_shared_state(std::shared_ptr<const tasks::EpkGateState> gate);
  SyncEngine& with_blocking_pool(std::shared_ptr<BlockingPool> pool);
  SyncEngine& with_config_dir(std::filesystem::path dir);
  SyncEngine& with_direct_run(DirectRunFn run);
  // How retry delays are waited (the daemon's clock, sped up in tests); real time by default.
  SyncEngine& with_sleep(Sleep sleep);

  SyncEngine(std::shared_ptr<SyncTriggerQueue> triggers, std::shared_ptr<SyncPairList> pairs,
             std::shared_ptr<cloud::HttpClient> http, config::EnvLookup env);

 private:
  friend struct EngineLoop;

  std::shared_ptr<SyncTriggerQueue> triggers_;
  std::shared_ptr<SyncPairList> pairs_;
  std::shared_ptr<SyncTriggerQueue> trigger_sender_;
  PairRunContext context_;  // lent to the runs (aliasing the engine's own ownership)
  config::EnvLookup env_;
  Sleep sleep_;
  PairRetryState retries_;
  RepeatedFailures repeats_;
};

// The engine's loop: returns when the trigger queue is closed ("[SyncEngine] Stopped").
boost::asio::awaitable<void> run_sync_engine(std::shared_ptr<SyncEngine> engine);

}  // namespace tarnbeck::sync
