#include "apps/endpoint/agent/pipe/config_access_lock.h"

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "core/base/log.h"
#include "platform/files.h"

namespace tarnbeck::agent::pipe {

Result<void> restrict_config_dir_access(const std::filesystem::path& dir) {
  return ::tarnbeck::platform::set_mode(dir, 0700);
}

Result<void> restrict_config_file_access(const std::filesystem::path& file) {
  return ::tarnbeck::platform::set_mode(file, 0600);
}

void lock_config_access(bool machine_mode, const std::filesystem::path& config_dir) {
  if (!machine_mode) return;
  if (Result<void> r = restrict_config_dir_access(config_dir); !r) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] DACL lock on {} failed: {}", config_dir.string(),
                r.error().to_string());
  }
  const std::filesystem::path file = config_dir / "config.toml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  if (Result<void> r = restrict_config_file_access(file); !r) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] DACL lock on config.toml failed: {}",
                r.error().to_string());
  }
}

}  // namespace tarnbeck::agent::pipe
