#include "apps/endpoint/cli/service/service_body.h"

#include <fmt/format.h>

#include <fstream>

#include "apps/endpoint/cli/supervisor/supervisor.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/log.h"
#include "platform/files.h"
#include "platform/owned_directory.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

std::string service_fatal_line(const Error& error) {
  return fmt::format("[service] fatal: {}\n", error.to_string());
}

Result<void> run_machine_service(const config::LocationContext& ctx, std::string_view api_url) {
  const fs::path dir = config::machine_config_dir(ctx);
  const fs::path log = supervisor_log_path(dir);
  Result<void> result = ok();
  if (auto made = platform::make_directory_no_follow(dir, 0700); !made) {
    result = std::move(made).error().wrap(fmt::format("create {}", dir.string()));
  } else {
    // The log tells what the agent does and with which files: for its owner only. Without the
    // file the service runs without a log; nothing to report it to.
    (void)platform::ensure_private_file(log);
    (void)install_log_output(LogOutput{log, LogColor::kNever, true});
    set_log_filter(log_filter_from_env("TARNBECK_LOG", "tarnbeck=info"));
    result = run_supervisor(ctx, api_url);
    flush_log();
  }
  if (!result) {
    std::ofstream out(log, std::ios::app);
    if (out) out << service_fatal_line(result.error());
  }
  return result;
}

}  // namespace tarnbeck::cli
