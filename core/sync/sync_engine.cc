#include "core/sync/sync_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <tuple>

#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/sync_ops.h"
#include "core/sync/shuttle/object_download.h"

namespace tarnbeck::sync {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "tarnbeck::sync::engine";
constexpr std::uint32_t kDefaultPairConcurrency = 2;

asio::awaitable<void> real_sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The next message within |window|; none when the window passes or the queue is closed.
asio::awaitable<std::optional<SyncTrigger>> receive_within(std::shared_ptr<SyncTriggerQueue> q,
                                                           std::chrono::milliseconds window) {
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto next = q->receive();
  auto first = co_await select(std::move(tick), std::move(next));
  if (first.index() == 1 && std::get<1>(first)) co_return std::move(*std::get<1>(first));
  co_return std::nullopt;
}

// Sleeps the plan's delay, then offers the retry, waiting for room; a closed queue drops it.
asio::awaitable<void> spawn_connectivity_retry(SyncEngine::Sleep sleep,
                                               std::shared_ptr<SyncTriggerQueue> to,
                                               std::string pair_id, std::uint64_t generation,
                                               std::uint32_t delay_secs) {
  const std::chrono::steady_clock::duration delay = std::chrono::seconds(delay_secs);
  auto wait = sleep(delay);
  co_await std::move(wait);
  SyncTrigger retry = ConnectivityRetry{std::move(pair_id), generation};
  co_await to->async_send(std::move(retry), asio::as_tuple(asio::use_awaitable));
}

// Closes the runs' done channel when a run's frame goes away without a result (the agent
// stopping mid-run): the loop waiting on the channel is then released instead of staying parked
// on it, which would keep the loop's frame (and the channel it owns) alive for good.
class CloseUnlessDone {
 public:
  explicit CloseUnlessDone(std::shared_ptr<Channel<PairRunResult>> done) : done_(std::move(done)) {}
  CloseUnlessDone(const CloseUnlessDone&) = delete;
  CloseUnlessDone& operator=(const CloseUnlessDone&) = delete;
  ~CloseUnlessDone() {
    if (!sent_) done_->close();
  }

  void send(PairRunResult result) {
    sent_ = true;
    done_->try_send(std::move(result));
  }

 private:
  std::shared_ptr<Channel<PairRunResult>> done_;
  bool sent_ = false;
};

asio::awaitable<void> run_job(std::shared_ptr<const PairRunContext> ctx, SyncJob job,
                              std::shared_ptr<Channel<PairRunResult>> done) {
  CloseUnlessDone guard(std::move(done));
  auto run = run_sync_pair(std::move(ctx), std::move(job));
  PairRunResult result = co_await std::move(run);
  guard.send(std::move(result));
}

std::optional<std::string> failure_text_of(const SyncRunResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const auto& outcome = std::get<SyncRunOutcome>(result);
  if (outcome.errors_total > 0) return summarize_run_failures(outcome);
  return std::nullopt;
}

std::uint32_t clamp_u32(std::uint64_t v) {
  return v > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t pair_concurrency_from(const config::EnvLookup& env) {
  const auto text = config::env_text(env, "TARNBECK_SYNC_PAIR_CONCURRENCY");
  if (!text || text->empty()) return kDefaultPairConcurrency;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPairConcurrency;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultPairConcurrency;
  if (value < 1 || value > 4) return kDefaultPairConcurrency;
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string> resource_lock_keys(const SyncPairConfig& pair) {
  std::vector<std::string> keys{"local:" + pair.source_share_id,
                                "remote:" + pair.target_endpoint_id + ":" + pair.target_share_id};
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<BacklogEntry> take_in_batch(const std::vector<SyncTrigger>& batch,
                                        const std::vector<SyncPairConfig>& pairs,
                                        const PairRetryState& retries) {
  std::vector<BacklogEntry> backlog;
  for (const SyncTrigger& trigger : batch) {
    std::vector<std::string> named;
    if (const auto* retry = std::get_if<ConnectivityRetry>(&trigger)) {
      if (!retries.is_current_retry(retry->pair_id, retry->generation)) {
        EP_LOG_DEBUG(kLog,
                     "[SyncEngine] Ignoring stale connectivity retry for pair {} generation {}",
                     retry->pair_id, retry->generation);
        continue;
      }
      named.push_back(retry->pair_id);
    } else if (std::holds_alternative<FileChanged>(trigger)) {
      named = pairs_named_by(trigger, pairs);
    } else if (const auto* s = std::get_if<Scheduled>(&trigger)) {
      named.push_back(s->pair_id);
    } else if (const auto* m = std::get_if<Manual>(&trigger)) {
      named.push_back(m->pair_id);
    }
    const std::string_view name = trigger_name(trigger);
    for (auto& id : named) {
      auto it = std::find_if(backlog.begin(), backlog.end(),
                             [&](const BacklogEntry& e) { return e.pair_id == id; });
      if (it == backlog.end()) {
        backlog.push_back(BacklogEntry{std::move(id), std::string(name)});
      } else {
        it->trigger = std::string(merge_trigger_names(it->trigger, name));
      }
    }
  }
  return backlog;
}

std::optional<cloud::SyncRunReport> run_report_of(const PairRunResult& run, WallTime completed) {
  cloud::SyncRunReport report;
  report.sync_pair_id = run.job.pair.id;
  report.trigger = run.job.trigger;
  report.started_at = cloud::sync_report_time_text(run.started_at);
  report.completed_at = cloud::sync_report_time_text(completed);
  report.run_id = run.run_id;
  report.request_generation = run_request_generation(run.job.pair);
  if (const auto* text = std::get_if<std::string>(&run.result)) {
    report.status = "failed";
    report.error_message = *text;
    return report;
  }
  const auto& outcome = std::get<SyncRunOutcome>(run.result);
  report.files_transferred = clamp_u32(outcome.files_transferred);
  report.files_deleted = clamp_u32(outcome.files_deleted);
  report.bytes_transferred = outcome.bytes_transferred;
  if (outcome.errors_total > 0) {
    report.status = "failed";
    report.error_message = summarize_run_failures(outcome);
    return report;
  }
  if (run.job.trigger == "file_changed" && outcome.files_transferred == 0 &&
      outcome.files_deleted == 0 && outcome.bytes_transferred == 0) {
    return std::nullopt;
  }
  report.status = "completed";
  return report;
}

// ---------------------------------------------------------------- the engine

SyncEngine::SyncEngine(std::shared_ptr<SyncTriggerQueue> triggers,
                       std::shared_ptr<SyncPairList> pairs, std::shared_ptr<cloud::HttpClient> http,
                       config::EnvLookup env)
    : triggers_(std::move(triggers)), pairs_(std::move(pairs)), env_(std::move(env)) {
  context_.object_http = std::move(http);
  context_.env = env_;
  sleep_ = [](std::chrono::steady_clock::duration d) { return real_sleep(d); };
}

Result<std::shared_ptr<SyncEngine>> SyncEngine::create_sync_engine(
    std::shared_ptr<SyncTriggerQueue> triggers, std::shared_ptr<SyncPairList> pairs,
    config::EnvLookup env) {
  const config::EnvLookup lookup = env ? env : config::process_env();
  auto http = shuttle::shuttle_object_client(lookup);
  if (!http) return Error(Errc::kInternal, "failed to build sync HTTP client");
  return std::make_shared<SyncEngine>(std::move(triggers), std::move(pairs), std::move(*http),
                                      lookup);
}

SyncEngine& SyncEngine::with_endpoint_id(std::string id) {
  context_.endpoint_id = std::move(id);
  return *this;
}
SyncEngine& SyncEngine::with_api_client(cloud::ApiClient api) {
  context_.api = std::move(api);
  return *this;
}
SyncEngine& SyncEngine::with_trigger_sender(std::shared_ptr<SyncTriggerQueue> sender) {
  trigger_sender_ = std::move(sender);
  return *this;
}
SyncEngine& SyncEngine::with_activity_reporter(std::shared_ptr<SyncActivityReporter> reporter) {
  context_.activity = std::move(reporter);
  return *this;
}
SyncEngine& SyncEngine::with_x25519_static(crypto::Key32 secret) {
  context_.x25519_secret = secret;
  return *this;
}
SyncEngine& SyncEngine::with_handler_shared_state(std::shared_ptr<const tasks::EpkGateState> gate) {
  context_.gate = std::move(gate);
  return *this;
}
SyncEngine& SyncEngine::with_blocking_pool(std::shared_ptr<BlockingPool> pool) {
  context_.pool = std::move(pool);
  return *this;
}
SyncEngine& SyncEngine::with_config_dir(std::filesystem::path dir) {
  context_.config_dir = std::move(dir);
  return *this;
}
SyncEngine& SyncEngine::with_direct_run(DirectRunFn run) {
  context_.direct_run = std::move(run);
  return *this;
}
SyncEngine& SyncEngine::with_sleep(Sleep sleep) {
  sleep_ = std::move(sleep);
  return *this;
}

// The loop's steps, with access to the engine's state.
struct EngineLoop {
  using Registry = std::map<std::string, std::shared_ptr<Semaphore>, std::less<>>;

  static asio::awaitable<std::vector<SyncJob>> build_jobs(SyncEngine& e,
                                                          std::vector<BacklogEntry> backlog) {
    std::vector<SyncJob> jobs;
    Registry registry;
    auto guard = co_await e.pairs_->lock.read();
    if (!guard) co_return jobs;
    for (auto& entry : backlog) {
      const SyncPairConfig* pair = find_pair(e.pairs_->pairs, entry.pair_id);
      const bool retry = entry.trigger == "connectivity_retry";
      if (!pair || (retry && !is_retry_eligible(*pair))) {
        if (retry) {
          e.retries_.clear_pair_retry(entry.pair_id);
          e.repeats_.forget_repeated_failure(entry.pair_id);
        }
        continue;
      }
      SyncJob job;
      job.pair = *pair;
      job.trigger = std::move(entry.trigger);
      for (const auto& key : resource_lock_keys(*pair)) {
        auto& lock = registry[key];
        if (!lock) lock = std::make_shared<Semaphore>(1);
        job.locks.push_back(lock);
      }
      job.link_first = e.retries_.pair_retry_class(pair->id) == FailureClass::kConnectivity;
      jobs.push_back(std::move(job));
    }
    co_return jobs;
  }

  static asio::awaitable<void> report_pair_run(const SyncEngine& e, cloud::SyncRunReport report) {
    if (!e.context_.api) co_return;
    auto call = cloud::report_sync_run(*e.context_.api, report);
    auto sent = co_await std::move(call);
    if (!sent) {
      EP_LOG_WARN(kLog, "[SyncEngine] Failed to report sync run: {}",
                  cloud::describe_api_error(sent.error()));
    }
  }

  static asio::awaitable<void> handle_result(SyncEngine& e, PairRunResult run) {
    const std::string& pair_id = run.job.pair.id;
    const std::optional<std::string> failure = failure_text_of(run.result);
    const WallTime now = e.context_.now();
    const SyncRunReporter reporter(run.activity_id, e.context_.activity);
    reporter.emit_run_finished(failure ? SyncRunPhase::kFailed : SyncRunPhase::kCompleted, failure,
                               now);

    RepeatKind kind = RepeatKind::kNew;
    std::uint32_t count = 1;
    if (classify_run_result(run.result) == FailureClass::kConnectivity && failure) {
      std::tie(kind, count) = e.repeats_.track_repeated_failure(pair_id, *failure);
    } else {
      e.repeats_.forget_repeated_failure(pair_id);
    }
    std::optional<RetryPlan> plan;
    if (is_retry_eligible(run.job.pair) && e.trigger_sender_) {
      plan = e.retries_.record_pair_failure(pair_id, run.result);
    } else {
      e.retries_.clear_pair_retry(pair_id);
    }

    if (const auto* text = std::get_if<std::string>(&run.result)) {
      log_run_failure(fmt::format("[SyncEngine] Sync failed for pair {}: {}", pair_id, *text), kind,
                      count);
    } else if (failure) {
      log_run_failure(fmt::format("[SyncEngine] Sync for pair {} finished with failures: {}",
                                  pair_id, *failure),
                      kind, count);
    }
    std::optional<cloud::SyncRunReport> report_body = run_report_of(run, e.context_.now());
    if (!failure) {
      if (report_body) {
        EP_LOG_INFO(kLog, "[SyncEngine] Sync completed for pair {}", pair_id);
      } else {
        EP_LOG_INFO(kLog,
                    "[SyncEngine] No changes for file_changed trigger on pair {}; skipping run "
                    "report",
                    pair_id);
      }
    }
    if (report_body) co_await report_pair_run(e, std::move(*report_body));

    if (!plan || !e.trigger_sender_) co_return;
    switch (plan->failure_class) {
      case FailureClass::kBlocked:
        EP_LOG_WARN(kLog,
                    "[SyncEngine] Pair {} is blocked until someone acts on the reported error; "
                    "recovery probe {} in {}s",
                    pair_id, plan->count, plan->delay_secs);
        break;
      case FailureClass::kConnectivity:
        if (kind == RepeatKind::kRepeated) {
          EP_LOG_DEBUG(kLog,
                       "[SyncEngine] Pair {} still failing the same way; retry generation {} in "
                       "{}s",
                       pair_id, plan->generation, plan->delay_secs);
        } else {
          EP_LOG_WARN(kLog,
                      "[SyncEngine] Pair {} hit a retryable connectivity failure; retry "
                      "generation {} in {}s",
                      pair_id, plan->generation, plan->delay_secs);
        }
        break;
      case FailureClass::kTransient:
        EP_LOG_WARN(kLog, "[SyncEngine] Pair {} hit a transient failure; retry attempt {} in {}s",
                    pair_id, plan->count, plan->delay_secs);
        break;
      case FailureClass::kClean:
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    spawn_detached(ex,
                   spawn_connectivity_retry(e.sleep_, e.trigger_sender_, pair_id, plan->generation,
                                            plan->delay_secs),
                   "sync retry");
  }

  static asio::awaitable<void> run_jobs(std::shared_ptr<SyncEngine> e, std::vector<SyncJob> jobs,
                                        std::uint32_t concurrency) {
    const auto ex = co_await asio::this_coro::executor;
    const std::shared_ptr<const PairRunContext> ctx(e, &e->context_);
    auto done = std::make_shared<Channel<PairRunResult>>(std::max<std::size_t>(jobs.size(), 1));
    std::deque<SyncJob> waiting(std::make_move_iterator(jobs.begin()),
                                std::make_move_iterator(jobs.end()));
    std::size_t running = 0;
    while (!waiting.empty() || running > 0) {
      while (!waiting.empty() && running < concurrency) {
        SyncJob job = std::move(waiting.front());
        waiting.pop_front();
        spawn_detached(ex, run_job(ctx, std::move(job), done), "sync pair run");
        ++running;
      }
      auto finished = co_await done->receive();
      if (!finished) co_return;  // a run ended without a result: the agent is stopping
      --running;
      co_await handle_result(*e, std::move(*finished));
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<SyncEngine> e) {
    EP_LOG_INFO(kLog, "[SyncEngine] Started");
    for (;;) {
      auto first = co_await e->triggers_->receive();
      if (!first) {
        EP_LOG_INFO(kLog, "[SyncEngine] Stopped");
        co_return;
      }
      const auto window =
          std::holds_alternative<Manual>(*first) ? kManualBatchWindow : kBatchWindow;
      std::vector<SyncTrigger> batch;
      batch.push_back(std::move(*first));
      while (batch.size() < kMaxBatchMessages) {
        auto next = co_await receive_within(e->triggers_, window);
        if (!next) break;
        batch.push_back(std::move(*next));
      }

      std::vector<BacklogEntry> backlog;
      {
        auto guard = co_await e->pairs_->lock.read();
        if (!guard) continue;
        backlog = take_in_batch(batch, e->pairs_->pairs, e->retries_);
      }
      if (backlog.size() >= 2) {
        EP_LOG_INFO(kLog, "[SyncEngine] Coalesced trigger backlog into {} run(s)", backlog.size());
      }
      std::vector<SyncJob> jobs = co_await build_jobs(*e, std::move(backlog));
      const std::uint32_t concurrency = pair_concurrency_from(e->env_);
      if (jobs.size() >= 2) {
        EP_LOG_INFO(kLog, "[SyncEngine] Executing {} pair(s) with concurrency {}", jobs.size(),
                    concurrency);
      }
      co_await run_jobs(e, std::move(jobs), concurrency);
    }
  }
};

asio::awaitable<void> run_sync_engine(std::shared_ptr<SyncEngine> engine) {
  co_await EngineLoop::run(std::move(engine));
}

}  // namespace tarnbeck::sync
