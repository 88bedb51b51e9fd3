// OVERVIEW: "config.toml" as the key-pinning code reaches it (crypto::EpkConfigAccess): the
// exclusive configuration lock, and the pinning members loaded and saved under it. Used by the
// daemon for heartbeat answers and by the key rotation push.
// Not thread-safe: one instance per operation.
#pragma once

#include <filesystem>
#include <optional>

#include "core/config/config_store.h"
#include "core/crypto/epk_heartbeat.h"

namespace tarnbeck::tasks {

class ConfigEpkAccess : public crypto::EpkConfigAccess {
 public:
  explicit ConfigEpkAccess(std::filesystem::path config_path) : store_(std::move(config_path)) {}

  Result<void> lock() override;
  void unlock() override;
  Result<crypto::EpkPinState> load() override;
  Result<void> save(const crypto::EpkPinState& state) override;

 private:
  config::ConfigStore store_;
  std::optional<config::ConfigLock> lock_;
};

}  // namespace tarnbeck::tasks
