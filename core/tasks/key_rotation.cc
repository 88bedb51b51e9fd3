#include "core/tasks/key_rotation.h"

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/crypto/endpoint_keys.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = detail::kHandlerTarget;

// What the file part found: a refusal (already logged), or the state to write and whether it
// holds a new pending key (else it clears a pending key made redundant by the pin).
struct Checked {
  bool accepted = false;
  bool new_key = false;
  crypto::EpkPinState next;
};

// Holds the configuration lock for the lifetime of the operation.
struct LockRelease {
  crypto::EpkConfigAccess* config;
  ~LockRelease() { config->unlock(); }
};

// Reads the configuration and checks the rotation against the pinned key. Runs on a pool
// thread with the lock held by the caller.
Checked check_rotation(crypto::EpkConfigAccess& config, const EpkRotation& rotation,
                       std::uint64_t now_ms) {
  auto state = config.load();
  if (!state) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to load config for rotation: {}", state.error().to_string());
    return {};
  }
  if (!state->epk_pinned_key) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation received but no pinned key exists — ignoring");
    return {};
  }
  const std::string pinned = *state->epk_pinned_key;
  auto verified = crypto::verify_epk_rotation(pinned, rotation.new_public_key, rotation.timestamp,
                                              rotation.rotation_signature, now_ms);
  if (!verified) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation signature verification failed: {}",
                crypto::epk_error_text(verified.error()));
    return {};
  }
  const std::string computed = crypto::key_fingerprint(rotation.new_public_key).value_or("");
  if (computed != rotation.new_fingerprint) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation fingerprint mismatch: got {}, computed {}",
                rotation.new_fingerprint, computed);
    return {};
  }
  Checked out{true, rotation.new_public_key != pinned, *state};
  out.next.epk_pending_heartbeat_managed = false;
  if (out.new_key) {
    out.next.epk_pending_key = rotation.new_public_key;
    out.next.epk_pending_fingerprint = rotation.new_fingerprint;
  } else {
    out.next.epk_pending_key.reset();
    out.next.epk_pending_fingerprint.reset();
  }
  return out;
}

// The error of a pool job that failed or threw.
template <class T>
std::optional<std::string> job_error(const Result<Result<T>>& ran) {
  if (!ran) return ran.error().to_string();
  if (!*ran) return ran->error().to_string();
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> apply_epk_rotation(crypto::EpkConfigAccess* config, BlockingPool& pool,
                                         const EpkGateState& gate, EpkRotation rotation,
                                         crypto::EpkClock clock) {
  if (!config) {
    EP_LOG_WARN(kTarget, "[EPK] Cannot process rotation: config_path not set");
    co_return;
  }
  auto lock_job = [config] { return config->lock(); };
  Result<Result<void>> locked =
      co_await run_blocking_job(pool, std::move(lock_job), "", "epk rotation lock");
  if (std::optional<std::string> failed = job_error(locked)) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to lock config for rotation: {}", *failed);
    co_return;
  }
  LockRelease release{config};
  const std::uint64_t now_ms = clock();
  auto check_job = [config, &rotation, now_ms] {
    return check_rotation(*config, rotation, now_ms);
  };
  Result<Checked> checked =
      co_await run_blocking_job(pool, std::move(check_job), "", "epk rotation check");
  if (!checked) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to load config for rotation: {}",
                checked.error().to_string());
    co_return;
  }
  if (!checked->accepted) co_return;
  const bool new_key = checked->new_key;
  // A verified rotation to a new key blocks work before its pending key is written, and stays
  // blocking when that write fails: the pin no longer matches what the cloud signs with.
  if (new_key) {
    co_await gate.set_epk_required(true);
    co_await gate.set_epk_pending_accept(true);
  }
  auto save_job = [config, next = std::move(checked->next)] { return config->save(next); };
  Result<Result<void>> saved =
      co_await run_blocking_job(pool, std::move(save_job), "", "epk rotation save");
  if (std::optional<std::string> failed = job_error(saved)) {
    if (new_key) {
      EP_LOG_WARN(kTarget, "[EPK] Failed to save pending rotated key: {}", *failed);
    } else {
      EP_LOG_WARN(kTarget, "[EPK] Failed to clear redundant rotated key: {}", *failed);
    }
    co_return;
  }
  if (new_key) {
    EP_LOG_INFO(kTarget,
                "[EPK] Key rotation verified and stored pending local accept (new fingerprint: {})",
                rotation.new_fingerprint);
    co_return;
  }
  co_await gate.set_epk_required(true);
  co_await gate.set_epk_pending_accept(false);
  EP_LOG_INFO(kTarget, "[EPK] Key rotation matches the current pin (fingerprint: {})",
              rotation.new_fingerprint);
}

}  // namespace tarnbeck::tasks
