// OVERVIEW: uninstalling the system from the tray. After the user confirms in a warning box,
// the shared folder's bookmark is removed and the command-line program's "uninstall --yes" runs
// with root rights; on failure a box tells how to finish from a terminal. Blocks for the whole
// dialogue: run it on a thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/desktop/dialogs.h"
#include "core/config/locations.h"

namespace tarnbeck::desktop {

inline constexpr char kUninstallConfirmText[] =
    "Remove TarnBeck from this machine?\n\nThe TarnBeck folder and any files you've received "
    "are kept.";
inline constexpr char kUninstallCliMissingText[] =
    "TarnBeck's background service couldn't be removed automatically (command-line helper not "
    "found). Run `tarnbeck uninstall` from a terminal to finish.";
inline constexpr char kUninstallFailedText[] =
    "Uninstall didn't complete. You can finish from a terminal with: tarnbeck uninstall";

// The steps the flow takes, so tests can watch them.
struct UninstallSteps {
  std::function<bool(const std::string&)> confirm_warning;
  std::function<void(const std::string&)> show_info;
  std::function<void()> undecorate_shared_folder;
  std::function<std::optional<std::filesystem::path>()> find_cli;
  std::function<bool(const std::filesystem::path&, const std::vector<std::string>&)> run_elevated;

  // The real ones: zenity and pkexec of |tools|, the folder and search of |ctx|'s process.
  static UninstallSteps real(DialogTools tools, config::LocationContext ctx);
};

// True only when the uninstall ran and succeeded; false when not confirmed, when no
// command-line program was found and when the uninstall failed.
bool uninstall_from_tray(const UninstallSteps& steps);

}  // namespace tarnbeck::desktop
