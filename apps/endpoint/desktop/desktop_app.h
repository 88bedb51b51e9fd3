// OVERVIEW: the desktop program's GTK side: one GtkApplication on the session bus (a later
// launch hands its arguments to the running copy and ends with 0), the main window with the
// web view, the tray icon and the application actions "show", "hide", "uninstall" and "quit"
// that the tray's items (and anyone on the session bus) activate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "apps/endpoint/desktop/startup_flow.h"

namespace tarnbeck::desktop {

inline constexpr char kApplicationId[] = "com.tarnbeck.Desktop";

// What start-up hands to the window set-up.
struct SetupContext {
  std::optional<std::filesystem::path> cli;
  StartupTimings timings;
  std::uint16_t port = 0;
  bool background = false;
};

// Runs the application's event loop until it is asked to exit; returns the exit code. Of
// |argv| only the program's name reaches the toolkit (and context.background as --background).
// REQUIRES: called once, on the main thread, after the log output is installed.
int run_desktop_app(SetupContext context, int argc, char** argv);

}  // namespace tarnbeck::desktop
