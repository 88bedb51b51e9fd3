#include "core/tasks/key_rotation.h"

#include "core/base/log.h"
#include "core/crypto/endpoint_keys.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = detail::kHandlerTarget;

// What the file part decided, for the flag part that follows it. A verified rotation to a new
// key blocks work even when its pending key could not be written: the pin no longer matches
// what the cloud signs with.
enum class Decision { kStop, kClearedPending, kStoredPending, kPendingUnsaved };

// Holds the configuration lock for the lifetime of the operation.
struct LockRelease {
  crypto::EpkConfigAccess* config;
  ~LockRelease() { config->unlock(); }
};

// Everything that touches the file: read, verify, write. Runs on a pool thread with the lock
// held by the caller.
Decision store_rotation(crypto::EpkConfigAccess& config, const EpkRotation& rotation,
                        std::uint64_t now_ms) {
  auto state = config.load();
  if (!state) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to load config for rotation: {}", state.error().to_string());
    return Decision::kStop;
  }
  if (!state->epk_pinned_key) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation received but no pinned key exists — ignoring");
    return Decision::kStop;
  }
  const std::string pinned = *state->epk_pinned_key;
  auto verified = crypto::verify_epk_rotation(pinned, rotation.new_public_key, rotation.timestamp,
                                              rotation.rotation_signature, now_ms);
  if (!verified) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation signature verification failed: {}",
                crypto::epk_error_text(verified.error()));
    return Decision::kStop;
  }
  const std::string computed = crypto::key_fingerprint(rotation.new_public_key).value_or("");
  if (computed != rotation.new_fingerprint) {
    EP_LOG_WARN(kTarget, "[EPK] Rotation fingerprint mismatch: got {}, computed {}",
                rotation.new_fingerprint, computed);
    return Decision::kStop;
  }
  crypto::EpkPinState next = *state;
  next.epk_pending_heartbeat_managed = false;
  if (rotation.new_public_key == pinned) {
    next.epk_pending_key.reset();
    next.epk_pending_fingerprint.reset();
    if (auto saved = config.save(next); !saved) {
      EP_LOG_WARN(kTarget, "[EPK] Failed to clear redundant rotated key: {}",
                  saved.error().to_string());
      return Decision::kStop;
    }
    return Decision::kClearedPending;
  }
  next.epk_pending_key = rotation.new_public_key;
  next.epk_pending_fingerprint = rotation.new_fingerprint;
  if (auto saved = config.save(next); !saved) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to save pending rotated key: {}", saved.error().to_string());
    return Decision::kPendingUnsaved;
  }
  return Decision::kStoredPending;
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
  Result<void> locked = co_await pool.run(std::move(lock_job));
  if (!locked) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to lock config for rotation: {}",
                locked.error().to_string());
    co_return;
  }
  LockRelease release{config};
  const std::uint64_t now_ms = clock();
  auto store_job = [config, &rotation, now_ms] {
    return store_rotation(*config, rotation, now_ms);
  };
  const Decision decision = co_await pool.run(std::move(store_job));
  if (decision == Decision::kStop) co_return;
  co_await gate.set_epk_required(true);
  if (decision == Decision::kClearedPending) {
    co_await gate.set_epk_pending_accept(false);
    EP_LOG_INFO(kTarget, "[EPK] Key rotation matches the current pin (fingerprint: {})",
                rotation.new_fingerprint);
  } else {
    co_await gate.set_epk_pending_accept(true);
    if (decision == Decision::kPendingUnsaved) co_return;
    EP_LOG_INFO(kTarget,
                "[EPK] Key rotation verified and stored pending local accept (new fingerprint: {})",
                rotation.new_fingerprint);
  }
}

}  // namespace tarnbeck::tasks
