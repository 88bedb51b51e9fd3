// The desktop program's install directory, shared by the agent (which looks for the program
// there during its first pairing) and the command line (which installs it there).
#pragma once

#include <filesystem>
#include <optional>

#include "core/config/env.h"

namespace tarnbeck::config {

// $XDG_DATA_HOME/TarnBeck when that is an absolute path, else <HOME>/.local/share/TarnBeck;
// none when neither is known.
std::optional<std::filesystem::path> desktop_install_dir(const EnvLookup& env);

}  // namespace tarnbeck::config
