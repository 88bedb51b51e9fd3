/*
 * Builds the text shown when no command is given and finds out whether an agent program is on
 * disk. The two flags select one of four blocks, set between a fixed banner and a fixed closing
 * line. The text is returned, so printing it is up to the caller.
 */
#include "apps/endpoint/cli/commands/start_screen.h"

#include <fmt/format.h>

#include "core/updater/slots.h"

namespace tarnbeck::cli {

namespace {

// Four blanks, the command in a column of 26, the description.
std::string command_line(std::string_view command, std::string_view description) {
  // 26 is a least width: "tarnbeck run" has 12 characters and gets 14 blanks, but a command of 26
  // or more would touch its description.
  return fmt::format("    {:<26}{}\n", command, description);
}

}  // namespace

bool agent_installed(const std::optional<std::filesystem::path>& slots_root) {
  if (!slots_root) return false;
  std::error_code ec;
  // With an error code the lookup does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::exists(updater::slot_binary_path(*slots_root, updater::Slot::kA), ec) ||
         std::filesystem::exists(updater::slot_binary_path(*slots_root, updater::Slot::kB), ec);
}

std::string start_screen_text(std::string_view version, bool paired, bool installed) {
  std::string text = fmt::format("TarnBeck v{} \u2014 cross-region file transfer\n\n", version);
  const std::string run = command_line("tarnbeck run", "Open the Desktop app");
  const std::string pair = command_line("tarnbeck pair", "Pair this machine via device code");
  if (!paired && installed) {
    text += "  Agent is installed but this machine isn't paired:\n\n" + pair + run;
  } else if (!paired) {
    // 30 blanks are the indent of 4 plus the column of 26, which puts the note under the
    // description of `run`.
    text += "  Get started:\n\n" + run + std::string(30, ' ') +
            "(it starts the daemon and downloads the agent)\n\n"
            "  Or if you prefer the terminal:\n" +
            pair + run;
  } else if (installed) {
    text += "  Common commands:\n\n" + run +
            command_line("tarnbeck status", "Show daemon + API connection status") +
            command_line("tarnbeck doctor", "Full diagnostic dump for debugging") +
            command_line("tarnbeck cp <src> <dst>", "Transfer files between endpoints") +
            command_line("tarnbeck mv <src> <dst>", "Move files between endpoints") +
            command_line("tarnbeck sync list", "Manage durable share sync pairs") +
            command_line("tarnbeck ls <endpoint>", "List files on a remote endpoint");
  } else {
    text += "  This machine is paired. Open the Desktop app:\n\n" +
            command_line("tarnbeck run", "Opens Desktop and starts the daemon");
  }
  text += "\n  Use `tarnbeck help` for all available commands.\n";
  return text;
}

}  // namespace tarnbeck::cli
