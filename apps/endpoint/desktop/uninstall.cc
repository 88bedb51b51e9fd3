#include "apps/endpoint/desktop/uninstall.h"

#include "apps/endpoint/desktop/find_cli.h"
#include "apps/endpoint/desktop/shared_folder.h"

namespace tarnbeck::desktop {

UninstallSteps UninstallSteps::real(DialogTools tools, config::LocationContext ctx) {
  UninstallSteps s;
  s.confirm_warning = [tools](const std::string& m) { return desktop::confirm_warning(tools, m); };
  s.show_info = [tools](const std::string& m) { desktop::show_info(tools, m); };
  s.undecorate_shared_folder = [ctx] { desktop::undecorate_shared_folder(ctx); };
  s.find_cli = [] { return desktop::find_cli(); };
  s.run_elevated = [tools](const std::filesystem::path& p, const std::vector<std::string>& a) {
    return desktop::run_elevated(tools, p, a);
  };
  return s;
}

bool uninstall_from_tray(const UninstallSteps& steps) {
  if (!steps.confirm_warning(kUninstallConfirmText)) return false;
  steps.undecorate_shared_folder();
  const auto cli = steps.find_cli();
  if (!cli) {
    steps.show_info(kUninstallCliMissingText);
    return false;
  }
  const bool ok = steps.run_elevated(*cli, {"uninstall", "--yes"});
  if (!ok) steps.show_info(kUninstallFailedText);
  return ok;
}

}  // namespace tarnbeck::desktop
