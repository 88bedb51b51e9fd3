/*
 * Turns the configuration file into pinning state and back; a caller holds lock() across load()
 * and save(), which do not check lock_ themselves.
 */
#include "core/tasks/config_epk_access.h"

namespace tarnbeck::tasks {

Result<void> ConfigEpkAccess::lock() {
  EP_ASSIGN_OR_RETURN(config::ConfigLock held, store_.lock_config_file());
  lock_.emplace(std::move(held));
  return ok();
}

void ConfigEpkAccess::unlock() { lock_.reset(); }

Result<crypto::EpkPinState> ConfigEpkAccess::load() {
  EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, store_.read_config_file());
  return crypto::epk_pin_state_of(cfg);
}

Result<void> ConfigEpkAccess::save(const crypto::EpkPinState& state) {
  // Read afresh so that the file's other settings survive the write.
  EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, store_.read_config_file());
  crypto::store_epk_pin_state(state, cfg);
  return store_.write_config_file(cfg);
}

}  // namespace tarnbeck::tasks
