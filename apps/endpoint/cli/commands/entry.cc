#include "apps/endpoint/cli/commands/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "apps/endpoint/cli/commands/router.h"
#include "core/base/version.h"
#include "core/config/locations.h"
#include "platform/process.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::cli {

namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  return std::ranges::find(args, word) != args.end();
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

EntryPlan plan_entry(const std::vector<std::string>& args) {
  EntryPlan plan;
  if (args.size() >= 2 && args[1] == "--build-id") {
    plan.action = EntryPlan::Action::kPrintBuildId;
    return plan;
  }
  // `run --foreground --with-web` runs the supervisor in this process, as `service run` does.
  if (args.size() >= 2 && args[1] == "run" &&
      (has_arg(args, "--foreground") || has_arg(args, "-f"))) {
    plan.set_with_web = has_arg(args, "--with-web");
  }
  if (args.size() >= 3 && args[1] == "service" && has_arg(args, "run")) {
    plan.set_machine_mode = has_arg(args, "--machine");
    plan.set_with_web = has_arg(args, "--with-web");
    if (has_arg(args, "--windows-service")) {
      plan.action = EntryPlan::Action::kServiceDispatcherError;
    }
  }
  return plan;
}

int program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const EntryPlan plan = plan_entry(args);
  if (plan.action == EntryPlan::Action::kPrintBuildId) {
    std::fputs(fmt::format("{}\n", build_id()).c_str(), stdout);
    return 0;
  }
  // Before any thread exists: the web port's socket the service manager passed (the service's
  // socket unit) is the supervisor's to hold, and no child takes the variables for its own.
  platform::adopt_service_manager_sockets();
  // Before any thread exists: the supervisor, the agent it starts and every other child see
  // machine mode.
  if (plan.set_machine_mode) {
    platform::set_process_env("TARNBECK_MACHINE_MODE", "1");
    platform::set_process_env("TARNBECK_DAEMON_LOG_FILE",
                              (config::machine_config_dir() / "agent.log").string());
  }
  if (plan.set_with_web) platform::set_process_env("TARNBECK_WITH_WEB", "1");
  if (plan.action == EntryPlan::Action::kServiceDispatcherError) {
    std::fputs(kServiceDispatcherError, stderr);
    std::fputs("\n", stderr);
    return 1;
  }
  return exit_code_for_error(RouterInputs::from_process(argc, argv));
}

std::string version_string(std::string_view version) {
  const auto dot = version.rfind('.');
  if (dot == std::string_view::npos) return std::string(version);
  const std::string_view stamp = version.substr(dot + 1);
  if (stamp.size() != 12 || !all_digits(stamp)) return std::string(version);
  return fmt::format("{} ({}-{}-{} {}:{} UTC)", version.substr(0, dot), stamp.substr(0, 4),
                     stamp.substr(4, 2), stamp.substr(6, 2), stamp.substr(8, 2),
                     stamp.substr(10, 2));
}

std::string version_text() {
  return fmt::format("tarnbeck v{}\n  build:   {}\n  commit:  {}", version_string(agent_version()),
                     build_id(), source_commit().substr(0, 12));
}

Error read_dir_error(const std::filesystem::path& path, const std::error_code& error) {
  return Error(Errc::kIo,
               fmt::format("Cannot read directory '{}': {}", path.string(), error.message()),
               error);
}

Error list_shares_error(std::string_view endpoint) {
  return Error(Errc::kUnavailable, fmt::format("Failed to list shares on '{}'", endpoint));
}

std::optional<nlohmann::json> find_by_name(const nlohmann::json& values, std::string_view name) {
  if (!values.is_array()) return std::nullopt;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    auto it = value.find("name");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == name) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace tarnbeck::cli
