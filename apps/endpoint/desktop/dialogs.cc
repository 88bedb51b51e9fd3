#include "apps/endpoint/desktop/dialogs.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/root_owned.h"

namespace tarnbeck::desktop {

namespace {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::vector<std::string> box_args(const char* kind, const std::string& text,
                                  const char* icon = nullptr) {
  std::vector<std::string> args = {kind, std::string("--title=") + kDialogTitle, "--no-markup",
                                   "--text=" + text};
  if (icon != nullptr) args.push_back(std::string("--icon-name=") + icon);
  return args;
}

// The exit status of |program|, or -1 when it could not be started.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.wait = true;
  auto status = platform::spawn_process(program, args, options);
  return status ? *status : -1;
}

}  // namespace

std::vector<std::string> ask_yes_no_args(const std::string& message) {
  return box_args("--question", message);
}

std::vector<std::string> confirm_warning_args(const std::string& message) {
  return box_args("--question", one_line(message), "dialog-warning");
}

std::vector<std::string> show_info_args(const std::string& message) {
  return box_args("--info", one_line(message));
}

bool ask_yes_no(const DialogTools& tools, const std::string& message) {
  return ask_question(tools, message) == BoxAnswer::kYes;
}

BoxAnswer ask_question(const DialogTools& tools, const std::string& message) {
  const int status = run_and_wait(tools.zenity, ask_yes_no_args(message));
  if (status == 0) return BoxAnswer::kYes;
  return status < 0 ? BoxAnswer::kNotShown : BoxAnswer::kNo;
}

bool confirm_warning(const DialogTools& tools, const std::string& message) {
  return run_and_wait(tools.zenity, confirm_warning_args(message)) == 0;
}

void show_info(const DialogTools& tools, const std::string& message) {
  (void)run_and_wait(tools.zenity, show_info_args(message));
}

bool run_elevated(const DialogTools& tools, const std::filesystem::path& program,
                  const std::vector<std::string>& args) {
  if (!program.is_absolute()) return false;
  // What runs is the path that was checked, never a link to it that its owner could re-point.
  const std::optional<std::filesystem::path> checked = platform::root_only_program(program);
  if (!checked) return false;
  std::vector<std::string> argv = {checked->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_and_wait(tools.pkexec, argv) == 0;
}

}  // namespace tarnbeck::desktop
