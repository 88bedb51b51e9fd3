/*
 * Decides what a heartbeat's key does to the stored pin, and formats the time of a first pin. The
 * store is locked, its state loaded into a local copy, and the copy changed and saved under that
 * same lock. The pinned key is written only while none is set; later heartbeats touch just the
 * pending members and the removal mark.
 */
#include "core/crypto/epk_heartbeat.h"

#include "core/base/log.h"
#include "core/base/rfc3339.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::crypto {
namespace {

constexpr char kTarget[] = "tarnbeck_core::config::sync";

// Releases a lock that the caller already holds. The constructor does not take it, because lock()
// can fail and that error must be logged first. A copy would unlock twice, so copying is deleted.
class LockScope {
 public:
  explicit LockScope(EpkConfigAccess& c) : c_(c) {}
  ~LockScope() { c_.unlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  EpkConfigAccess& c_;
};

}  // namespace

std::string epk_pinned_at_text(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder keeps the sign of a time before 1970: -750'000'000 ns becomes 250'000'000, the
  // fraction counted forward from the second before.
  long long frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  // The tests run from coarse to fine, so the first match is the shortest: 120'000'000 gets 3
  // digits, 120'500'000 gets 6, and 1 keeps all 9.
  FractionDigits digits = FractionDigits::kNanos;
  if (frac == 0) {
    digits = FractionDigits::kSeconds;
  } else if (frac % 1'000'000 == 0) {
    digits = FractionDigits::kMillis;
  } else if (frac % 1'000 == 0) {
    digits = FractionDigits::kMicros;
  }
  return format_rfc3339(t, digits, UtcSuffix::kPlusZero);
}

EpkHeartbeatOutcome apply_epk_from_heartbeat(EpkConfigAccess& config,
                                             const std::optional<std::string>& offered,
                                             std::chrono::system_clock::time_point now) {
  using K = EpkHeartbeatOutcomeKind;
  if (auto locked = config.lock(); !locked) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to lock config: {}", locked.error().to_string());
    return {};
  }
  // Built only after lock() succeeded, so each return below unlocks once and a refused lock is
  // never released.
  LockScope scope(config);
  auto loaded = config.load();
  if (!loaded) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to load config: {}", loaded.error().to_string());
    return {};
  }
  EpkPinState state = std::move(*loaded);

  if (state.epk_pinned_key) {
    const std::string& pinned = *state.epk_pinned_key;
    if (offered && *offered != pinned) {
      // A pending key may be replaced only if a heartbeat put it there. One with the flag false
      // was reviewed on the device and must survive.
      if (!state.epk_pending_key || state.epk_pending_heartbeat_managed) {
        // A repeat of the same pending key leaves before the save, so regular heartbeats neither
        // rewrite the file nor repeat the warning.
        if (state.epk_pending_key && *state.epk_pending_key == *offered) return {};
        // Empty when the offered text is not canonical base64. The key is stored all the same, and
        // the outcome carries an empty fingerprint.
        const std::optional<std::string> fp = key_fingerprint(*offered);
        state.epk_pending_key = *offered;
        state.epk_pending_fingerprint = fp;
        state.epk_pending_heartbeat_managed = true;
        if (auto saved = config.save(state); !saved) {
          EP_LOG_WARN(kTarget, "[EPK] Failed to save config: {}", saved.error().to_string());
          return {};
        }
        EP_LOG_WARN(kTarget,
                    "[EPK] Key changed — cloud sent a different key (pending: {}). Pinned key "
                    "unchanged. Accept it locally on the device to apply.",
                    fp.value_or(""));
        return {K::kPendingKey, fp.value_or("")};
      }
      if (*state.epk_pending_key != *offered) {
        EP_LOG_WARN(kTarget,
                    "[EPK] Preserving locally-reviewed pending key while heartbeat offered a "
                    "conflicting key");
      }
      return {};
    }
    if (offered) {  // the pinned key again
      if (state.epk_pending_key && state.epk_pending_heartbeat_managed) {
        state.epk_pending_key.reset();
        state.epk_pending_fingerprint.reset();
        state.epk_pending_heartbeat_managed = false;
        if (auto saved = config.save(state); !saved) {
          EP_LOG_WARN(kTarget, "[EPK] Failed to clear pending config: {}",
                      saved.error().to_string());
          return {};
        }
        return {K::kPendingCleared, ""};
      }
      return {};
    }
    // No key offered while one is pinned: the cloud cannot unpin it.
    if (!state.epk_removal_pending) {
      state.epk_removal_pending = true;
      // A failed save does not return here: the pin holds either way, so the removal is still
      // reported as ignored.
      if (auto saved = config.save(state); !saved) {
        EP_LOG_WARN(kTarget, "[EPK] Failed to persist removal-pending state: {}",
                    saved.error().to_string());
      }
    }
    EP_LOG_WARN(kTarget,
                "[EPK] Cloud attempted to clear EPK but key is pinned. Ignoring removal. Use "
                "local reset to unpin.");
    return {K::kRemovalIgnored, ""};
  }

  if (!offered) return {};
  // Trust on first use.
  const std::optional<std::string> fp = key_fingerprint(*offered);
  state.epk_pinned_key = *offered;
  state.epk_public_key = *offered;
  state.epk_pinned_fingerprint = fp;
  state.epk_fingerprint = fp;
  state.epk_pinned_at = epk_pinned_at_text(now);
  // Leftovers from before the pin go in the same save, so a new pin is never stored beside an old
  // pending key.
  state.epk_pending_key.reset();
  state.epk_pending_fingerprint.reset();
  state.epk_pending_heartbeat_managed = false;
  state.epk_removal_pending = false;
  if (auto saved = config.save(state); !saved) {
    EP_LOG_WARN(kTarget, "[EPK] Failed to save config: {}", saved.error().to_string());
    return {};
  }
  EP_LOG_INFO(kTarget, "[EPK] TOFU: pinned first key (fingerprint: {})", fp.value_or(""));
  return {K::kPinned, fp.value_or("")};
}

}  // namespace tarnbeck::crypto
