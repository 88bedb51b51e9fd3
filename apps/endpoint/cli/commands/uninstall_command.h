// OVERVIEW: `tarnbeck uninstall [--yes] [--purge]`: removes TarnBeck from this machine in one
// pass. It shows the plan and asks (unless --yes), unpairs the endpoint with the cloud while the
// endpoint token still exists, stops the supervisor, the desktop program and the agents of this
// installation, removes the systemd service (when installed, which also switches to the machine
// directory), the desktop program's folder and the configuration directory, and finally removes
// the command-line program through the package manager that installed it (--purge) or says how.
//
// Only processes of this installation are ended: supervisors whose /proc/<pid>/exe is this very
// program running `service run` (never merely the id written in "supervisor.lock") for this
// configuration directory, agents started from its slots, and the desktop program installed for
// this user.
// Removing a folder never follows a symbolic link standing in its place.
//
// The plan, the question, "Cancelled." and the trace lines go to standard error, the rest to
// standard output. Only a failed read of the answer is an error; a partial removal ends in
// success with its summary.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// How this copy of the program was installed, from its path.
struct InstallKind {
  enum class Kind { kHomebrew, kSynology, kSystemPackage, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string formula;  // Homebrew only
  bool operator==(const InstallKind&) const = default;
};

// Homebrew ("/homebrew/", "/Cellar/", "/.linuxbrew/"; formula "tarnbeck-staging" under
// "/Cellar/tarnbeck-staging/", "tarnbeck" under "/Cellar/tarnbeck/", else TARNBECK_BREW_FORMULA
// when not blank, else "tarnbeck"), Synology ("/var/packages/TarnBeck/"), a system package
// (starts with "/usr/bin/" or "/usr/local/bin/"), else unknown (also without a path).
InstallKind detect_install_kind(const std::optional<std::filesystem::path>& program,
                                const config::EnvLookup& env);

// The plan line under --purge.
std::string purge_plan_line(const InstallKind& kind);
// "To finish, remove the tarnbeck CLI itself:" with the kind's lines, after an empty line.
std::string removal_hint(const InstallKind& kind,
                         const std::optional<std::filesystem::path>& program);

// True for the answers that go ahead: "y", "Y", "yes", "YES" with blanks around allowed.
bool confirms_uninstall(std::string_view answer);

// True when the arguments hold the words "service" and "run" next to each other (any letter
// case, only blanks between them, as whole words).
bool runs_supervisor(const std::vector<std::string>& args);

// The configuration directory to wipe: the machine directory in machine mode, else the user's
// configuration root joined with "tarnbeck"; none when that root is unknown. TARNBECK_CONFIG_DIR
// is not looked at.
std::optional<std::filesystem::path> default_config_dir(const config::LocationContext& ctx);

// Removes |path|: a directory with its content, a file, or a link (the link itself); nothing
// there is success. Errors: "Failed to remove {path}" with the system's error beneath.
Result<void> remove_path(const std::filesystem::path& path);

// The same, with the system's error alone.
Result<void> remove_dir_or_file(const std::filesystem::path& path);

// Removes the desktop program's install directory |dir| with its content: true when it was
// there, false when it was not (or is unknown). Errors: remove_dir_or_file's.
Result<bool> remove_desktop_install_dir(const std::optional<std::filesystem::path>& dir);

// Ends (SIGKILL) every other process whose program is |self|, which runs `service run` and
// holds |config_dir|'s "supervisor.lock" open, then every agent started from the slots of
// |config_dir| (its program, or the path it was started under, lies in "bin/"). Never fails.
void kill_supervisors_and_agents(const std::filesystem::path& self,
                                 const std::filesystem::path& config_dir);

// Asks the supervisor named in |config_dir|/supervisor.lock to stop (SIGTERM), only when that
// process runs |self| as `service run`. True when a signal was sent.
bool stop_supervisor_by_lock(const std::filesystem::path& config_dir,
                             const std::filesystem::path& self);

struct UninstallIo {
  TextSink out;
  TextSink err;
  // One line of standard input; none at its end. Errors: kIo.
  std::function<Result<std::optional<std::string>>()> read_line;
};

// The command. |yes| skips the question; |purge| also removes the program.
// Errors: "Failed to read confirmation" (the read's error beneath).
Result<void> run_uninstall(const config::LocationContext& ctx, bool yes, bool purge,
                           const UninstallIo& io);

}  // namespace tarnbeck::cli
