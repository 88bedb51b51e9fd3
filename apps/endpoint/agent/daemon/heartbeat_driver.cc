#include "apps/endpoint/agent/daemon/heartbeat_driver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "apps/endpoint/agent/daemon/connectivity.h"
#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "apps/endpoint/agent/daemon/heartbeat_answer.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "apps/endpoint/agent/daemon/update_confirm.h"
#include "core/base/log.h"
#include "core/config/config_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kHeartbeatDriverLog[] = "tarnbeck_agent::daemon";
constexpr std::chrono::seconds kQuickRetryDelay{3};
constexpr std::chrono::seconds kSlowRetryDelay{60};
constexpr std::uint32_t kQuickRetries = 3;

std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

asio::awaitable<HeartbeatResult> HeartbeatDriver::once() {
  HeartbeatInputs in;
  in.endpoint_id = session_.config().endpoint_id;
  in.config_path = session_.config().config_path;
  in.peer_id = data_.peer_id_text();
  in.ed25519_public_key = data_.ed25519_text();
  in.x25519_public_key = data_.x25519_text();
  in.listen_addrs = co_await data_.listen_addr_texts();
  if (signaling_) in.signaling_connected = co_await signaling_->connected();
  const cloud::ApiClient client = session_.clients().heartbeat_client;
  co_return co_await send_heartbeat(client, std::move(in), *data_.blocking_pool());
}

asio::awaitable<void> HeartbeatDriver::clear_credentials() {
  auto clear = [path = session_.config().config_path, id = session_.config().endpoint_id] {
    clear_endpoint_credentials(path, id);  // logs its own failures
  };
  co_await data_.blocking_pool()->run(std::move(clear));
}

asio::awaitable<std::optional<config::EndpointConfig>> HeartbeatDriver::newer_token_on_disk() {
  auto load = [path = session_.config().config_path] { return config::load_config(path); };
  Result<config::EndpointConfig> cfg = co_await data_.blocking_pool()->run(std::move(load));
  if (cfg && cfg->endpoint_token && !cfg->endpoint_token->empty() &&
      *cfg->endpoint_token != session_.config().endpoint_token) {
    co_return std::move(*cfg);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::optional<int>>> HeartbeatDriver::initial() {
  const DaemonConfig& config = session_.config();
  auto only_unauthorized = [](const HeartbeatResult& r) {
    return r.unauthorized && !r.endpoint_deleted && !r.binding_invalid && !r.api_incompatible;
  };
  HeartbeatResult result = co_await once();
  std::uint32_t startup_auth_streak = result.unauthorized ? 1 : 0;
  std::optional<DaemonClock::time_point> startup_first_auth_failure_at;
  if (result.unauthorized) startup_first_auth_failure_at = clock_.now();

  for (std::uint32_t quick_retries = 1; quick_retries <= kQuickRetries && only_unauthorized(result);
       ++quick_retries) {
    EP_LOG_WARN(kHeartbeatDriverLog,
                "[Daemon] Initial heartbeat returned 401 (attempt {}/4) — retrying in 3s in case "
                "the just-paired token hasn't propagated cloud-side yet",
                quick_retries);
    co_await clock_.wait(kQuickRetryDelay);
    result = co_await once();
    if (result.unauthorized) startup_auth_streak = saturating_inc(startup_auth_streak);
  }
  while (only_unauthorized(result)) {
    if (!startup_first_auth_failure_at) startup_first_auth_failure_at = clock_.now();
    std::string base_url = config.api_url;
    const bool health = co_await cross_check_auth_failure(std::move(base_url));
    const auto now = clock_.now();
    if (auth_failure_exit_due(startup_auth_streak, startup_first_auth_failure_at, now, health)) {
      EP_LOG_ERROR(kHeartbeatDriverLog,
                   "[UNPAIR-TRACE] [Daemon] Startup heartbeat was persistently rejected ({} "
                   "consecutive 401s across >= {}s, /api/health healthy). Exiting with code {}. "
                   "endpoint_id={}. Re-pair with `tarnbeck unpair --local-only && tarnbeck pair`.",
                   startup_auth_streak, kAuthFailureMinAge.count(), kExitCodeAuthFailed,
                   config.endpoint_id);
      co_return std::optional<int>(kExitCodeAuthFailed);
    }
    EP_LOG_WARN(
        kHeartbeatDriverLog,
        "[Daemon] Suppressing startup auth-failure exit: streak={}/{}, age={}s, "
        "health_ok={}. Retrying in {}s.",
        startup_auth_streak, kAuthFailureStreakThreshold,
        std::chrono::duration_cast<std::chrono::seconds>(now - *startup_first_auth_failure_at)
            .count(),
        health ? "true" : "false", kSlowRetryDelay.count());
    co_await clock_.wait(kSlowRetryDelay);
    result = co_await once();
    if (result.unauthorized) startup_auth_streak = saturating_inc(startup_auth_streak);
  }
  if (result.endpoint_deleted || result.binding_invalid) {
    const std::string reason =
        result.endpoint_deleted ? "endpoint deleted from cloud"
                                : "binding invalidated by cloud (org / user / membership change)";
    EP_LOG_ERROR(kHeartbeatDriverLog,
                 "[UNPAIR-TRACE] [Daemon] {} — clearing credentials and shutting down. "
                 "endpoint_id={}",
                 reason, config.endpoint_id);
    co_await clear_credentials();
    co_return Error(Errc::kPermission, reason);
  }
  if (result.api_incompatible) {
    EP_LOG_ERROR(kHeartbeatDriverLog,
                 "[Daemon] Cloud API is newer than this binary supports. Exiting with code {} to "
                 "trigger supervisor update.",
                 kExitCodeApiTooNew);
    co_return std::optional<int>(kExitCodeApiTooNew);
  }
  initial_ = std::move(result);
  co_return std::optional<int>();
}

asio::awaitable<void> HeartbeatDriver::record_initial_outcome() {
  auto guard = co_await connectivity_->lock.write();
  record_heartbeat_outcome(connectivity_->tracker, startup_heartbeat_outcome(initial_),
                           clock_.now());
}

void HeartbeatDriver::schedule_now() { heartbeat_timer_.expires_after(std::chrono::seconds(0)); }

asio::awaitable<void> HeartbeatDriver::wait_due() {
  auto [ec] = co_await heartbeat_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired, or cancelled by a new expiry time: either way the loop looks again
}

asio::awaitable<void> HeartbeatDriver::hot_swap_token(std::string token,
                                                      std::optional<std::string> endpoint_id) {
  session_.swap_token(std::move(token), std::move(endpoint_id));
  // Everything that holds a client uses the new token from now on, not the loop alone.
  data_.configure_receiver(session_.config(), session_.clients().api_client);
  // The next signaling connect carries the new token, and one that a rejection had stopped
  // starts reconnecting again.
  if (signaling_) signaling_->update_token(session_.config().endpoint_token);
  auth_failure_streak_ = 0;
  first_auth_failure_at_.reset();
  {
    auto guard = co_await connectivity_->lock.write();
    record_heartbeat_outcome(connectivity_->tracker, HeartbeatOutcome::kSuccess, clock_.now());
  }
  schedule_now();
}

asio::awaitable<TickEnd> HeartbeatDriver::tick() {
  auto locked = co_await heartbeat_lock_->write();
  if (!locked) co_return TickEnd::kContinue;
  RwLock::WriteGuard lock = std::move(*locked);
  HeartbeatResult result = co_await once();
  const DaemonConfig& config = session_.config();

  HeartbeatOutcome outcome = HeartbeatOutcome::kTransientFailure;
  if (result.endpoint_deleted || result.binding_invalid) {
    if (auto cfg = co_await newer_token_on_disk()) {
      EP_LOG_INFO(kHeartbeatDriverLog,
                  "[Daemon] {} but a newer token is on disk (re-pair race) — hot-swapping "
                  "instead of clearing.",
                  result.binding_invalid ? "BINDING_INVALID" : "endpoint_deleted");
      std::string token = *cfg->endpoint_token;
      std::optional<std::string> id = cfg->endpoint_id;
      co_await hot_swap_token(std::move(token), std::move(id));
      co_return TickEnd::kContinue;
    }
    EP_LOG_ERROR(kHeartbeatDriverLog,
                 "[UNPAIR-TRACE] [Daemon] {} — clearing credentials and shutting down. "
                 "endpoint_id={}",
                 result.binding_invalid
                     ? "binding invalidated by cloud (org / user / membership change)"
                     : "endpoint deleted from cloud",
                 config.endpoint_id);
    co_await clear_credentials();
    co_return TickEnd::kShutdown;
  }
  if (result.unauthorized) {
    if (auto cfg = co_await newer_token_on_disk()) {
      EP_LOG_INFO(kHeartbeatDriverLog,
                  "[Daemon] Token changed on disk (likely device-code re-login). "
                  "Hot-swapping token.");
      std::string token = *cfg->endpoint_token;
      std::optional<std::string> id = cfg->endpoint_id;
      co_await hot_swap_token(std::move(token), std::move(id));
      co_return TickEnd::kContinue;
    }
    auth_failure_streak_ = saturating_inc(auth_failure_streak_);
    if (!first_auth_failure_at_) first_auth_failure_at_ = clock_.now();
    EP_LOG_ERROR(kHeartbeatDriverLog,
                 "[Daemon] Heartbeat 401 ({}/{}). Re-login via web UI to recover.",
                 auth_failure_streak_, kAuthFailureStreakThreshold);
    outcome = HeartbeatOutcome::kAuthFailure;
    if (auth_failure_streak_ >= kAuthFailureStreakThreshold) {
      std::string base_url = config.api_url;
      const bool health = co_await cross_check_auth_failure(std::move(base_url));
      const auto now = clock_.now();
      if (auth_failure_exit_due(auth_failure_streak_, first_auth_failure_at_, now, health)) {
        EP_LOG_ERROR(kHeartbeatDriverLog,
                     "[UNPAIR-TRACE] [Daemon] Cloud persistently rejected this endpoint's token "
                     "({} consecutive 401s across >= {}s, /api/health healthy). Exiting with "
                     "code {}. endpoint_id={}. Re-pair with `tarnbeck unpair --local-only && "
                     "tarnbeck pair`.",
                     auth_failure_streak_, kAuthFailureMinAge.count(), kExitCodeAuthFailed,
                     config.endpoint_id);
        co_return TickEnd::kExitCodeAuthFailed;
      }
      EP_LOG_WARN(
          kHeartbeatDriverLog,
          "[Daemon] Suppressing auth-failure exit: streak={}/{}, age={}s, health_ok={}. "
          "Continuing with backoff.",
          auth_failure_streak_, kAuthFailureStreakThreshold,
          std::chrono::duration_cast<std::chrono::seconds>(now - *first_auth_failure_at_).count(),
          health ? "true" : "false");
    }
  } else if (result.succeeded) {
    auth_failure_streak_ = 0;
    first_auth_failure_at_.reset();
    outcome = HeartbeatOutcome::kSuccess;
  }

  std::uint32_t delay = 0;
  {
    auto guard = co_await connectivity_->lock.write();
    record_heartbeat_outcome(connectivity_->tracker, outcome, clock_.now());
    delay = heartbeat_delay(connectivity_->tracker);
  }
  heartbeat_timer_.expires_after(clock_.real(std::chrono::seconds(delay)));
  if (outcome != HeartbeatOutcome::kSuccess) {
    EP_LOG_DEBUG(kHeartbeatDriverLog, "[Daemon] Heartbeat outcome={} → next attempt in {}s",
                 outcome_name(outcome), delay);
  }
  HeartbeatAnswerTargets targets{session_.config().config_path,
                                 data_.node(),
                                 data_.blocking_pool(),
                                 update_hint_state_,
                                 cloud_tasks_,
                                 folder_watching_};
  co_await apply_heartbeat_answer(targets, result, lock);
  if (sync_) {
    p2p::TarnNode node = data_.node();
    co_await sync_->apply_heartbeat(result, std::move(node));
  }
  if (result.succeeded) {
    // A build the supervisor just activated has now proved itself.
    co_await data_.blocking_pool()->run(confirm_update_after_heartbeat);
  }
  if (cloud_transfers_ && result.succeeded) {
    for (const cloud::PendingTransfer& pending : result.pending_transfers) {
      co_await cloud_transfers_->on_pending_transfer(pending);
    }
  }
  if (signaling_) {
    const bool up = co_await signaling_->connected();
    log_signaling_health(up);
  }
  co_return TickEnd::kContinue;
}

}  // namespace tarnbeck::agent
