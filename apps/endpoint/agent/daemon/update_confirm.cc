/*
 * Reads the update record and confirms the update when the record calls for it; the heartbeat
 * entry first finds the slot root and then runs the same check.
 */
#include "apps/endpoint/agent/daemon/update_confirm.h"

#include "core/base/log.h"
#include "core/updater/slots.h"

namespace tarnbeck::agent {

namespace {
constexpr char kUpdateConfirmLog[] = "tarnbeck_agent::updater";
}  // namespace

bool confirm_update_if_activating(const std::filesystem::path& root) {
  const updater::UpdateState state = updater::load_update_state(root);
  // Both conditions must hold; otherwise confirm_update is not called and false means there was
  // nothing to do.
  if (state.state != updater::UpdateStatus::kActivating || !state.rollback_from) return false;
  if (Result<void> r = updater::confirm_update(root); !r) {
    EP_LOG_WARN(kUpdateConfirmLog, "[Updater] Failed to mark healthy: {}", r.error().message);
    return false;
  }
  return true;
}

void confirm_update_after_heartbeat() {
  Result<std::filesystem::path> root = updater::update_slots_dir();
  if (!root) {
    EP_LOG_WARN(kUpdateConfirmLog, "[Updater] Failed to mark healthy: {}", root.error().message);
    return;
  }
  (void)confirm_update_if_activating(*root);
}

}  // namespace tarnbeck::agent
