/*
 * Checks the tray's uninstall flow without dialogs, root rights or a real command-line program.
 * Each step is replaced by a function that adds a line to a journal and returns a preset answer.
 * One table compares both the returned flag and the whole journal, so a step that is missing,
 * extra or out of order fails its case.
 */
#include "apps/endpoint/desktop/uninstall.h"

#include <gtest/gtest.h>

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;

// Steps that write what happened, in order, to a journal.
struct Journal {
  // The defaults describe the run that succeeds, so a case lists the leading fields only up to the
  // last one it changes.
  bool confirm = true;
  std::optional<fs::path> cli = fs::path("/usr/bin/tarnbeck");
  bool elevated_ok = true;
  std::vector<std::string> lines = {};

  // The functions capture this, so the journal has to stay at the same address for as long as the
  // returned steps are in use.
  UninstallSteps steps() {
    UninstallSteps s;
    s.confirm_warning = [this](const std::string& m) {
      lines.push_back("confirm: " + m);
      return confirm;
    };
    s.show_info = [this](const std::string& m) { lines.push_back("info: " + m); };
    s.undecorate_shared_folder = [this] { lines.push_back("undecorate"); };
    s.find_cli = [this] {
      lines.push_back("find_cli");
      return cli;
    };
    s.run_elevated = [this](const fs::path& p, const std::vector<std::string>& a) {
      std::string line = "elevated: " + p.string();
      for (const auto& x : a) line += " " + x;
      lines.push_back(line);
      return elevated_ok;
    };
    return s;
  }
};

TEST(UninstallTest, Outcomes) {
  const std::string confirm = std::string("confirm: ") + kUninstallConfirmText;
  struct Case {
    const char* name;
    Journal journal;
    bool result;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"declined", Journal{false}, false, {confirm}},
      {"no cli",
       Journal{true, std::nullopt},
       false,
       {confirm, "undecorate", "find_cli", std::string("info: ") + kUninstallCliMissingText}},
      {"uninstall failed",
       Journal{true, fs::path("/usr/bin/tarnbeck"), false},
       false,
       {confirm, "undecorate", "find_cli", "elevated: /usr/bin/tarnbeck uninstall --yes",
        std::string("info: ") + kUninstallFailedText}},
      {"uninstalled",
       Journal{},
       true,
       {confirm, "undecorate", "find_cli", "elevated: /usr/bin/tarnbeck uninstall --yes"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstall_from_tray(c.journal.steps()), c.result);
    EXPECT_EQ(c.journal.lines, c.lines);
  }
}

}  // namespace
}  // namespace tarnbeck::desktop
