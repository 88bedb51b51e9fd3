// OVERVIEW: the process entry of `tarnbeck` and the texts that name its build.
//
// Before any parsing, configuration or thread, the entry looks at the raw arguments:
//   tarnbeck --build-id [anything]     prints the build id and ends with 0, touching nothing else;
//   tarnbeck service ... run ...       with "--machine" anywhere, puts TARNBECK_MACHINE_MODE=1 and
//                                      TARNBECK_DAEMON_LOG_FILE=<machine dir>/agent.log in the
//                                      process environment; with "--windows-service" anywhere,
//                                      fails: no service dispatcher exists on this system (the
//                                      systemd unit runs `service run --machine`);
//   anything else                      goes to the router, whose result is the exit code.
// Arguments are compared whole, byte for byte.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/error.h"

namespace tarnbeck::cli {

// What the entry does with the raw arguments (argument 0 included).
struct EntryPlan {
  enum class Action { kPrintBuildId, kServiceDispatcherError, kRoute };
  Action action = Action::kRoute;
  bool set_machine_mode = false;
  // `service run --with-web`: TARNBECK_WITH_WEB=1 for the supervisor and the agent it starts.
  bool set_with_web = false;
  bool operator==(const EntryPlan&) const = default;
};
EntryPlan plan_entry(const std::vector<std::string>& args);

inline constexpr char kServiceDispatcherError[] =
    "Error: connect to the Windows service dispatcher — `--windows-service` is only valid when "
    "launched by the Service Control Manager (use `tarnbeck service run` to run in a console)";

// Runs the program; returns the process exit code.
int program_main(int argc, char** argv);

// The readable form of a version "x.y.z.YYYYMMDDhhmm": "x.y.z (YYYY-MM-DD hh:mm UTC)"; any
// other version is returned unchanged.
std::string version_string(std::string_view version);

// Three lines without a final line break: "tarnbeck v<version_string>", "  build:   <build id>",
// "  commit:  <first 12 characters of the commit>".
std::string version_text();

// "Cannot read directory '<path>': <message>".
Error read_dir_error(const std::filesystem::path& path, const std::error_code& error);
// "Failed to list shares on '<endpoint>'".
Error list_shares_error(std::string_view endpoint);
// The first object of |values| whose "name" is the text |name|; none when there is none.
std::optional<nlohmann::json> find_by_name(const nlohmann::json& values, std::string_view name);

}  // namespace tarnbeck::cli
