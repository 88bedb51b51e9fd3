// OVERVIEW: finding the command-line program "tarnbeck" that the desktop program starts to
// install the agent's service and to uninstall. Candidates, in order; the first that names an
// existing regular file (links followed) wins:
//   1. beside the desktop program D: D/bin/tarnbeck, then D/tarnbeck;
//   2. the user's configuration root: <root>/tarnbeck/bin/tarnbeck;
//   3. the first absolute directory of $PATH that holds an executable regular file "tarnbeck"
//      (searched in-process; empty and relative entries are skipped);
//   4. /opt/homebrew/bin/tarnbeck, /usr/local/bin/tarnbeck, /usr/bin/tarnbeck;
//   5. <home>/.local/bin/tarnbeck.
// Nothing is cached, nothing is started and nothing is logged. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnbeck::desktop {

struct CliSearch {
  std::optional<std::filesystem::path> executable;   // the running desktop program
  std::optional<std::filesystem::path> config_root;  // $XDG_CONFIG_HOME or ~/.config
  std::optional<std::string> search_path;            // $PATH
  std::vector<std::filesystem::path> fixed = {"/opt/homebrew/bin/tarnbeck",
                                              "/usr/local/bin/tarnbeck", "/usr/bin/tarnbeck"};
  std::optional<std::filesystem::path> home;

  // The real process's facts.
  static CliSearch from_process();
};

std::optional<std::filesystem::path> find_cli(const CliSearch& search);
std::optional<std::filesystem::path> find_cli();

// True when |program| lies in the desktop program's own directory D or in D/bin (compared
// component by component); false when either path has no directory.
bool is_shipped_cli(const std::filesystem::path& program,
                    const std::optional<std::filesystem::path>& desktop_executable);

}  // namespace tarnbeck::desktop
