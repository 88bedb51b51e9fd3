#include "core/config/config_location.h"

#include <fmt/format.h>

#include "core/config/config_store.h"
#include "platform/files.h"

namespace tarnbeck::config {

namespace fs = std::filesystem;

Result<void> check_config_location(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto usable = [&]() -> Result<void> {
    EP_ASSIGN_OR_RETURN(ConfigLock lock, lock_config_file(path));
    auto probe = platform::write_unique_file(dir, path.filename().string() + ".check-", {});
    if (!probe) return std::move(probe).error();
    std::error_code ec;
    fs::remove(*probe, ec);
    return ok();
  }();
  if (!usable) {
    return std::move(usable).error().wrap(
        fmt::format("The configuration directory {} cannot be created or written", dir.string()));
  }
  return ok();
}

}  // namespace tarnbeck::config
